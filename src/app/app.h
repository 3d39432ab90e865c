// `app`: the core object on which every local API handler works. One is built per core run by
// `runCore` (app/core.h), which owns it and everything hung on it; handlers and tasks borrow it
// for the lifetime of the core.
//
// Fields written after start-up are guarded (`mu`, `addMu` and the locks of the objects they
// refer to) or atomic; all others are written only while the core starts, before the server
// serves its first request. Lock order: `addMu` before `mu`; code holding `mu` never takes
// `addMu`.
//
// A subsystem a mode does without is held by a forward-declared reference that stays empty;
// every reader treats an empty one as "absent".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "cameras/camstore.h"
#include "core/datahealth.h"
#include "server/session.h"

namespace krv {

class accountMgr;
class cloudSync;
class updater;
class funnelReporter;
class detectManager;
class signalBridge;
struct serviceState;

struct app {
  std::string port;  // the server's port as text
  std::string hostPort;  // the listener's actual address ("127.0.0.2:8080"); the guard allows it
  // The camera part of the core object: the go2rtc handle `g`, the table `cams` with its lock
  // `mu`, `pending`, `nextOrder`, `camsNotice`, the registration lock `addMu`, the camera store,
  // the data-health flags `dataState`, `retryCtx` and `retrying` (cameras/camstore.h).
  camTable t;
  std::shared_ptr<accountMgr> acct;
  std::shared_ptr<krv::cloudSync> cloudSync;
  std::unique_ptr<sessionStore> sess;
  bool installNewer = false;
  std::shared_ptr<serviceState> svc;  // service mode only
  std::shared_ptr<updater> upd;       // absent when updates are off
  std::atomic<int64_t> localViews{0};
  std::shared_ptr<funnelReporter> funnel;
  std::string funnelMode;             // "app" or "service"
  std::shared_ptr<detectManager> detect;  // absent in development mode
  std::shared_ptr<signalBridge> bridge;   // the signalling bridge; absent without an account

  std::string installID;

  // Live views of this host: the local ones through the stream proxy plus the remote ones the
  // signalling bridge carries. The updater applies only at zero.
  int64_t activeViews();

  // True when data of a newer program version is present.
  bool dataNewer() const;
  // Records one usage event (count: none, or passed on where the step allows one); does nothing
  // without a usage reporter.
  void recordUsage(const std::string& step, const std::string& outcome, const std::string& detail = {},
                   std::optional<int64_t> count = std::nullopt);
};

}  // namespace krv
