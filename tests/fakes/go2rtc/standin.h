// C++ test helper around the go2rtc stand-in (tests/fakes/go2rtc/go2rtc): launcher options
// (`opts`) that point at it, and for every test its own configuration root, request log (which
// it reads) and a free loopback address for the tests of a TCP API; the API is on go2rtc's Unix
// socket unless a test passes that address.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cameras/go2rtc.h"
#include "core/files.h"
#include "core/json.h"
#include "core/settings.h"
#include "support/scoped_override.h"
#include "support/tmp_dir.h"

namespace krv::testing {

class standIn {
 public:
  explicit standIn(const std::string& modes = "") {
    root = tmp_.path;
    logPath = root + "/requests.jsonl";
    modeFile = root + "/modes";
    ::setenv("KRV_FAKE_GO2RTC_LOG", logPath.c_str(), 1);
    ::setenv("KRV_FAKE_GO2RTC_MODEFILE", modeFile.c_str(), 1);
    ::setenv("KRV_SOURCE_DIR", KRV_SOURCE_DIR, 1);
    setModes(modes);
    opts.cfgRoot = root + "/cfg";
    opts.ops.binDir = [] { return std::string(KRV_SOURCE_DIR) + "/tests/fakes/go2rtc"; };
    std::filesystem::create_directory(opts.cfgRoot);
  }
  ~standIn() {
    ::unsetenv("KRV_FAKE_GO2RTC_LOG");
    ::unsetenv("KRV_FAKE_GO2RTC_MODEFILE");
  }
  // Modes of the next launches (see the stand-in's header).
  void setModes(const std::string& modes) { (void)writeFileAtomic(modeFile, modes); }

  // Request lines of the log (event "request"), optionally only those of one process.
  std::vector<Json> requests(int pid = 0) const {
    std::vector<Json> out;
    auto text = readFile(logPath);
    if (!text) return out;
    size_t pos = 0;
    while (pos < text->size()) {
      size_t e = text->find('\n', pos);
      if (e == std::string::npos) e = text->size();
      auto j = parseJson(std::string_view(*text).substr(pos, e - pos));
      pos = e + 1;
      if (!j || (*j)["event"] != "request") continue;
      if (pid && (*j)["pid"] != pid) continue;
      out.push_back(*j);
    }
    return out;
  }
  // "PATCH name=cam-1" / "DELETE src=cam-1" lines of the stream calls of one process.
  std::vector<std::string> streamCalls(int pid = 0) const {
    std::vector<std::string> out;
    for (auto& r : requests(pid)) {
      if (r["path"] != "/api/streams") continue;
      std::string m = r["method"];
      if (m == "PATCH") out.push_back("PATCH " + r["query"]["name"][0].get<std::string>());
      if (m == "DELETE") out.push_back("DELETE " + r["query"]["src"][0].get<std::string>());
    }
    return out;
  }

  std::string root, logPath, modeFile;
  go2rtcOpts opts;
  // A free loopback address for the tests of an API on TCP (`--go2rtc-addr`).
  std::string tcpAddr = *freeLoopbackAddr();

 private:
  krvtest::tmpDir tmp_{"standin"};
  // go2rtc's API on its Unix socket (no address given), no WebRTC port and no STUN server while
  // the stand-in lives; the process's settings as they were afterwards.
  krvtest::ScopedOverride addr_{go2rtcListenAddr, std::string()};
  krvtest::ScopedOverride webrtcPort_{webrtcPort, 0};
  krvtest::ScopedOverride stunURL_{stunURL, std::string()};
};

}  // namespace krv::testing
