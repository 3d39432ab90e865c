// Development cameras: a JSON file of cameras (flag --dev-cameras) that the core adds through its
// own camera API once the server serves, with a memory of failed cameras in "<file>.state.json"
// so that a camera refusing a login is not retried (and its account not locked) until its entry
// changes. The file must lie outside any git work tree, so passwords are not committed by accident.
//
// Everything here but `loadDevCameras` is pure file handling; the loader is one task of the core.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace krv {

inline constexpr size_t kDevFileMax = 65536;
inline constexpr size_t kDevStateMax = 1 << 20;
inline constexpr std::string_view kDevPassPlaceholder = "ВСТАВЬТЕ_ПАРОЛЬ";

inline const ErrorId errDevStateRead{"state-файл не прочитан"};
inline const ErrorId errDevStateParse{"state-файл не разобран"};
inline const ErrorId errDevStateWrite{"state-файл не записан"};

struct devCamera {
  std::string Name;
  std::string IP;  // trimmed
  int Port = 554;  // 554 when the file says 0
  std::string User;
  std::string Pass;
  bool Enabled = true;
  long long Retry = 0;
};

struct devSetup {
  std::vector<devCamera> cams;
  std::string statePath;
};

// The canonical address of an entry: dotted decimal when it is IPv4 (also v4-mapped), else the
// trimmed text marked not valid.
struct canonAddr {
  std::string text;
  bool valid = false;
};
canonAddr canonIP(std::string_view s);

std::string devLabel(size_t index, const devCamera& c);
std::string devFingerprint(const devCamera& c);

// "" → no development mode; "default" → $LOCALAPPDATA/korvane-host/dev-cameras.json.
Result<std::string> resolveDevCamerasPath(std::string_view flag);

struct devFile {
  std::vector<devCamera> cams;
  std::string resolved;
};
Result<devFile> readDevCameras(const std::string& path);
Result<std::vector<devCamera>> parseDevCameras(std::string_view bytes);
// The work-tree folder holding the file, or "" when none.
Result<std::string> devGitRoot(const std::string& resolvedFile, const std::string& stopAt = {});

struct devState {
  std::string path;
  std::vector<devCamera> cams;
  std::vector<std::string> fps;
  std::map<std::string, std::string> reasons;  // fingerprint → "auth" | "noanswer" | "interrupted"

  Status save() const;
};
Result<devState> loadDevState(const std::string& statePath, const std::vector<devCamera>& cams);

// The text a reason word stands for in log lines.
std::string_view devReasonText(std::string_view word);

struct devResult {
  int code = 0;
  std::string msg;
  std::string name;
  bool transport = false;
};

struct devSummary {
  int Added = 0, Failed = 0, AuthFailed = 0, Skipped = 0;
};

// What the loader needs of the running core.
struct devLoaderEnv {
  // The current go2rtc failed to start, or its last restart failed.
  std::function<bool()> go2rtcFailed;
  // The current go2rtc has a launch error or does not answer its ping.
  std::function<bool(const Context&)> go2rtcUnhealthy;
  // A fresh session value for an empty identity, and the server's port (cookie name).
  std::function<std::string()> mintSession;
  int port = 0;
  // One POST of the camera to "<base>/api/cameras"; replaceable in tests.
  std::function<devResult(const Context&, const std::string& base, const std::string& cookie,
                          const devCamera&)>
      attempt;
};

// One attempt over HTTP with a client that has no proxy and follows no redirects.
devResult devAttempt(const Context& ctx, const std::string& base, const std::string& cookie, const devCamera& cam);

devSummary loadDevCameras(const Context& ctx, const devLoaderEnv& env, const std::string& base,
                          const std::string& statePath, const std::vector<devCamera>& cams);

}  // namespace krv
