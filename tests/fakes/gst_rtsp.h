// Starts tests/fakes/rtsp_gst_server.py (GStreamer's RTSP server with a test pattern on a main
// and a sub path, Basic or Digest authentication) and stops it on destruction.
//
//   krvtest::GstRtsp cam({.auth = "digest", .user = "admin", .password = "pw"});
//   if (!cam.ok()) GTEST_SKIP() << cam.why();
//   ... rtsp://127.0.0.1:cam.port()/11 (main) and /12 (sub)
//
// The server reads its stdin; closing it (or the kill when the child is stopped) ends it.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "ready_child.h"

namespace krvtest {

struct GstRtspOpts {
  std::string auth = "none";  // "none", "basic", "digest"
  std::string user = "admin";
  std::string password = "secret";
  std::string realm;
  std::string main = "/11";
  std::string sub = "/12";
  std::string address = "127.0.0.1";
  int port = 0;
};

class GstRtsp {
 public:
  explicit GstRtsp(const GstRtspOpts& o) {
    std::string script = std::string(KRV_SOURCE_DIR) + "/tests/fakes/rtsp_gst_server.py";
    if (::access("/usr/bin/python3", X_OK) != 0) {
      why_ = "/usr/bin/python3 is missing";
      return;
    }
    std::vector<std::string> args = {"/usr/bin/python3", script, "--auth", o.auth, "--user", o.user,
                                     "--password", o.password, "--main", o.main, "--sub", o.sub,
                                     "--address", o.address, "--port", std::to_string(o.port)};
    if (!o.realm.empty()) {
      args.push_back("--realm");
      args.push_back(o.realm);
    }
    auto got = child_.start(std::move(args), false);
    if (!got) {
      why_ = "python3 did not start";
      return;
    }
    if (got->rfind("READY ", 0) == 0) port_ = std::stoi(got->substr(6));
    else why_ = "GStreamer RTSP server did not start: " + *got;
  }
  GstRtsp(const GstRtsp&) = delete;
  GstRtsp& operator=(const GstRtsp&) = delete;
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& why() const { return why_; }

 private:
  ReadyChild child_{std::chrono::seconds(1)};
  int port_ = 0;
  std::string why_;
};

}  // namespace krvtest
