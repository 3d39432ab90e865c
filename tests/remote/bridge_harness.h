// A signalling bridge over stubs (camera table, `localKey`, cloud client, go2rtc handle) against
// the fake cloud's hub, with the loop's waits recorded and its clock movable.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "fakes/fake_cloud.h"
#include "remote/hub.h"

namespace krvtest {

using namespace std::chrono_literals;

struct bridgeHarness {
  FakeCloud fc;
  std::mutex mu;
  std::vector<krv::Duration> waits;
  int refreshes = 0;
  std::vector<uint64_t> revoked;
  int unsupported = 0;
  std::string token = "tok-1";
  uint64_t gen = 7;
  std::atomic<bool> alive{true};
  std::optional<krv::streamServer> g2;
  std::map<std::string, std::string, std::less<>> keys;  // cloud id -> local name
  std::map<std::string, bool, std::less<>> cams;          // local name -> has sub stream
  std::atomic<int64_t> clockShift{0};                    // ns added to the real clock
  std::string apiBase;
  std::string version = "9.9.9";

  bridgeHarness() { apiBase = fc.url(); }

  krv::bridgeHooks hooks() {
    krv::bridgeHooks h;
    h.go2rtcAlive = [this] { return alive.load(); };
    h.go2rtcCur = [this] {
      std::lock_guard lk(mu);
      return g2;
    };
    h.localKey = [this](std::string_view id) -> std::optional<std::string> {
      std::lock_guard lk(mu);
      auto it = keys.find(id);
      if (it == keys.end()) return std::nullopt;
      return it->second;
    };
    h.cameraHasSub = [this](std::string_view name) -> std::optional<bool> {
      std::lock_guard lk(mu);
      auto it = cams.find(name);
      if (it == cams.end()) return std::nullopt;
      return it->second;
    };
    h.session = [this] {
      std::lock_guard lk(mu);
      return std::pair<std::string, uint64_t>{token, gen};
    };
    h.refreshAccess = [this](const krv::Context&, uint64_t, const std::string&) -> krv::Status {
      std::lock_guard lk(mu);
      ++refreshes;
      token = "tok-" + std::to_string(refreshes + 1);
      return {};
    };
    h.onRevoked = [this](uint64_t g) {
      std::lock_guard lk(mu);
      revoked.push_back(g);
    };
    h.markUnsupported = [this] {
      std::lock_guard lk(mu);
      ++unsupported;
    };
    return h;
  }

  krv::bridgeSeams seams() {
    krv::bridgeSeams s = krv::bridgeSeams::real();
    s.now = [this] { return krv::Clock::now() + krv::Duration(clockShift.load()); };
    s.wait = [this](const krv::Context& ctx, krv::Duration d) {
      {
        std::lock_guard lk(mu);
        waits.push_back(d);
      }
      return ctx.sleepFor(5ms);
    };
    return s;
  }

  std::shared_ptr<krv::signalBridge> make(int maxMain = 1) {
    krv::bridgeOpts o;
    o.apiBase = apiBase;
    o.maxMain = maxMain;
    o.version = version;
    return std::make_shared<krv::signalBridge>(hooks(), o, nullptr, seams());
  }

  std::vector<krv::Duration> waitsCopy() {
    std::lock_guard lk(mu);
    return waits;
  }

  krv::Json state() { return fc.control("hub/state"); }
  size_t upgrades() { return state()["upgrades"].size(); }
  // Texts the newest connection received from the host, parsed.
  std::vector<krv::Json> received() {
    std::vector<krv::Json> out;
    auto st = state();
    if (st["conns"].empty()) return out;
    for (auto& t : st["conns"].back()["recv"]) out.push_back(krv::Json::parse(t.get<std::string>(), nullptr, false));
    return out;
  }
  // Envelopes of type t (and sid, when given) the newest connection received.
  std::vector<krv::Json> got(const std::string& t, const std::string& sid = "") {
    std::vector<krv::Json> out;
    for (auto& e : received())
      if (e.value("t", "") == t && (sid.empty() || e.value("sid", "") == sid)) out.push_back(e);
    return out;
  }
  void send(const krv::Json& env) { fc.control("hub/send", krv::Json{{"env", env}}.dump()); }
  bool waitConnected(krv::signalBridge& b) {
    return eventually([&] { return b.connected() && !state()["conns"].empty() && !received().empty(); });
  }
};

// One serve on its own thread.
struct serving {
  krv::signalBridge& b;
  std::pair<krv::Context, krv::CancelFunc> ctx = krv::Context::withCancel(krv::Context::background());
  krv::signalBridge::served r;
  std::atomic<bool> done{false};
  std::jthread t;
  explicit serving(krv::signalBridge& br) : b(br) {
    t = std::jthread([this] {
      r = b.serve(ctx.first);
      done = true;
    });
  }
  ~serving() {
    ctx.second();
    if (t.joinable()) t.join();
  }
  bool finished(std::chrono::milliseconds limit = 20s) { return eventually([&] { return done.load(); }, limit); }
};

}  // namespace krvtest
