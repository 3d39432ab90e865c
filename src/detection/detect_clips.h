// What detection needs of clip recording, behind one small interface, and an idle form
// (`idleClipManager`) for a detection manager built without clip recording: the host always
// wires the clip manager (app/detect_link), tests and benchmarks often leave it out. The idle
// form never records, so it answers every question as a clip manager without recorders does,
// and refuses the folder operations with `errClipsUnwired` (the detection API answers 500
// "DETECTION_FAILED"), never a made-up success.
//
// The detection manager owns its clip manager and calls it from runner tasks (onOpen, onClose,
// abort), request tasks (state, usage, viewClip, checkDir, applyDir) and under its `mu`
// (reconcile). Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cameras/camstore.h"
#include "clipstore/clip_dir.h"
#include "clipstore/clip_fs.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "detection/detect_settings.h"
#include "detection/detect_store.h"

namespace krv {

inline const ErrorId errClipNotFound{"клип не найден"};
inline const ErrorId errClipRecording{"клип ещё записывается"};
// The detection manager has no clip recording wired to it (only the idle form answers).
inline const ErrorId errClipsUnwired{"запись клипов не подключена к детекции"};

inline constexpr int kClipCameras = 8;

struct clipState {
  std::string status, reason, codec;
  // While ready: the stream's init holds an audio track.
  bool sound = false;
  // The audio codec the camera sends ("PCMA") that the clips are recorded without, because the
  // stream holds no audio track (go2rtc's stream.mp4 drops G.711) while clip audio is on; empty
  // otherwise.
  std::string audioLost = {};
  bool operator==(const clipState&) const = default;
};

class clipManager {
 public:
  virtual ~clipManager() = default;
  virtual void start(const Context& ctx) = 0;
  virtual void stop() = 0;
  virtual void reconcile(const std::string& camera) = 0;
  virtual std::vector<std::string> recorderNames() const = 0;
  virtual int64_t recordersReady() const = 0;
  virtual int64_t reconnects() const = 0;
  virtual clipState state(const std::string& camera) const = 0;
  // The "clips" block of the detection status.
  virtual OrderedJson usage() const = 0;
  virtual std::shared_ptr<const clipInfo> viewClip(const std::string& id, std::shared_ptr<const clipInfo> stored) const = 0;
  // The clip result to store in a new event, or none.
  virtual std::shared_ptr<const clipInfo> onOpen(const detectEvent& ev) = 0;
  virtual void onClose(const std::string& id, WallTime end) = 0;
  virtual void abort(const std::string& id) = 0;
  // Wakes the retention sweep; never waits.
  virtual void wake() = 0;
  virtual Result<clipDirCheckReply> checkDir(const std::string& path) = 0;
  virtual Status applyDir(const std::string& path) = 0;
};

// The clip manager that never started. `cameras` gives the camera list in its order.
std::shared_ptr<clipManager> newIdleClipManager(std::shared_ptr<detectSettings> settings,
                                                std::function<std::vector<camRecord>()> cameras,
                                                std::string dataDir);

}  // namespace krv
