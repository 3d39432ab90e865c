// Shared pieces of the data-session tests: a bridge's hooks over a stub camera table.
#pragma once

#include <dirent.h>

#include <string>

#include "remote/hub.h"

namespace krvtest {

// Hooks of a bridge that is never dialled: go2rtc alive, one synced camera (cloud id -> name).
inline krv::bridgeHooks stubHooks(std::string cloudID, std::string name) {
  krv::bridgeHooks hk;
  hk.go2rtcAlive = [] { return true; };
  hk.go2rtcCur = [] { return std::nullopt; };
  hk.localKey = [cloudID, name](std::string_view id) -> std::optional<std::string> {
    if (id == cloudID) return name;
    return std::nullopt;
  };
  hk.cameraHasSub = [](std::string_view) { return std::nullopt; };
  hk.session = [] { return std::pair<std::string, uint64_t>{"tok", 1}; };
  hk.refreshAccess = [](const krv::Context&, uint64_t, const std::string&) -> krv::Status { return {}; };
  hk.onRevoked = [](uint64_t) {};
  hk.markUnsupported = [] {};
  return hk;
}

// Entries of a /proc/self folder ("fd", "task").
inline int procCount(const char* what) {
  std::string p = std::string("/proc/self/") + what;
  DIR* d = ::opendir(p.c_str());
  if (!d) return -1;
  int n = 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the folder's own fd while reading "fd"; harmless for "task" comparisons
}

}  // namespace krvtest
