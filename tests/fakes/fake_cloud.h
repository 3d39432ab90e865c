// Starts tests/fakes/cloud/cloud.mjs (the fake cloud, under node) on 127.0.0.1 and stops it on
// destruction; `control` drives it through /__fake/.
//
//   krvtest::FakeCloud fc;
//   ASSERT_TRUE(fc.ok()) << fc.why();
//   fc.control("script", R"({"path":"/api/v1/ping","status":302})");
//   auto log = fc.log();   // every request, raw
#pragma once

#include <string>
#include <vector>

#include "core/httpclient.h"
#include "core/json.h"
#include "ready_child.h"

namespace krvtest {

class FakeCloud {
 public:
  FakeCloud() {
    std::string script = std::string(KRV_SOURCE_DIR) + "/tests/fakes/cloud/cloud.mjs";
    auto got = child_.start({"node", script}, true);
    if (!got) {
      why_ = "node did not start";
      return;
    }
    if (got->rfind("LISTEN ", 0) == 0) port_ = std::stoi(got->substr(7));
    else why_ = "fake cloud did not start: " + *got;
  }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& why() const { return why_; }

  // One control call; the reply's JSON (null on failure).
  krv::Json control(const std::string& what, const std::string& body = "{}") const {
    krv::HttpClient c;
    krv::httpReq r;
    r.method = what == "log" || what == "funnel" || what == "state" ? "GET" : "POST";
    r.url = url() + "/__fake/" + what;
    if (r.method == "POST") {
      r.body = body;
      r.headers.emplace_back("Content-Type", "application/json");
    }
    auto rep = c.send(krv::Context::background(), r);
    if (!rep) return nullptr;
    return krv::Json::parse(rep->body, nullptr, false);
  }
  krv::Json log() const { return control("log"); }
  // The logged requests for one path.
  std::vector<krv::Json> requests(const std::string& path) const {
    std::vector<krv::Json> out;
    for (auto& e : log())
      if (e["path"] == path) out.push_back(e);
    return out;
  }

 private:
  ReadyChild child_{std::chrono::seconds(2)};
  int port_ = 0;
  std::string why_;
};

}  // namespace krvtest
