// A 64 MiB clip to headless Chromium over a data session (hub connection, session, protocol,
// engine) against a plain webrtcbin sender on the same engine that pushes the same file in
// 16384-byte messages with the same 1 MiB / 256 KiB marks, in the same run, inside a network
// namespace with only "lo" that the benchmark makes. Prints MB/s of each, their ratio (goal:
// at least 0.8), CPU-ms per MiB, the plain sender's peak buffered amount, and p50/p95 from the
// viewer's offer reaching the session (the "open" itself precedes the browser's start) to the
// answer over the session runs.
//   data_session_bench [runs]      (default 3)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "../tests/fakes/netns.h"
#include "../tests/remote/data_harness.h"
#include "../tests/remote/data_viewer.h"
#include "remote/data_session.h"
#include "remote/hub.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string camA = "11111111-2222-4333-8444-555555555555";
constexpr size_t fileSize = 64u << 20;

double cpuMS() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

std::vector<std::string> viewerArgs() {
  return {"node", std::string(KRV_BENCH_SOURCE_DIR) + "/tests/remote/dc_viewer.mjs", "s1", viewerEvent, "--loopback",
          "--no-second"};
}

struct runOut {
  double ms = 0, cpu = 0, openToAnswerMS = 0;
  uint64_t peak = 0;
  bool ok = false;
};

json pump(viewer& v, const std::function<void(const std::string&)>& onLine) {
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto l = v.line(1s);
    if (!l) continue;
    auto j = json::parse(*l, nullptr, false);
    if (!j.is_object()) continue;
    if (j.value("t", "") == "result") return j;
    onLine(*l);
  }
  return json();
}

runOut sessionRun(const std::shared_ptr<memSource>& src) {
  runOut r;
  dataStackOpts o;
  gstEngineConfig cfg;
  cfg.allowLoopback = true;
  o.api = newGstEngine(cfg);
  o.src = src;
  auto stack = std::make_shared<dataStack>(std::move(o));
  signalBridge bridge(krvtest::stubHooks(camA, "cam-a"), bridgeOpts{"http://127.0.0.1:1"}, stack);
  viewer v;
  TimePoint opened = Clock::now(), answered{};
  auto conn = std::make_shared<hubConn>(bridge, Context::background(), 1, [&](std::string_view t) -> Status {
    if (answered == TimePoint{} && t.find("webrtc/answer") != std::string_view::npos) answered = Clock::now();
    v.write(std::string(t));
    return {};
  });
  double c0 = cpuMS();
  opened = Clock::now();
  (void)conn->onText(R"({"t":"open","sid":"s1","kind":"data","clips":true,"cameras":[")" + camA + R"("]})");
  if (!v.start(viewerArgs())) return r;
  auto res = pump(v, [&](const std::string& l) {
    if (l.find("webrtc/offer") != std::string::npos) opened = Clock::now();
    (void)conn->onText(l);
  });
  r.cpu = cpuMS() - c0;
  conn->onText(R"({"t":"close","sid":"s1"})");
  conn->finish();
  r.ok = res.is_object() && res.value("bytes", 0) == int64_t(fileSize);
  r.ms = res.value("ms", 0.0);
  r.openToAnswerMS = std::chrono::duration<double, std::milli>(answered - opened).count();
  return r;
}

// The reference: the engine's channel fed directly, no session and no protocol.
runOut plainRun(const std::shared_ptr<memSource>& src) {
  runOut r;
  gstEngineConfig cfg;
  cfg.allowLoopback = true;
  auto peer = newGstEngine(cfg)->newPeer();
  if (!peer) return r;
  auto pc = *peer;
  viewer v;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<rtcChannel> ch;
  bool asked = false;
  auto sendMsg = [&](const std::string& type, const std::string& value) {
    v.write(json{{"t", "msg"}, {"sid", "s1"}, {"m", {{"type", type}, {"value", value}}}}.dump());
  };
  std::atomic<bool> low{false};
  rtcPeerEvents ev;
  ev.onCandidate = [&](const std::string& line) { sendMsg("webrtc/candidate", line); };
  ev.onChannel = [&](std::shared_ptr<rtcChannel> c) {
    rtcChannel::events ce;
    ce.onMessage = [&](std::span<const uint8_t>, bool text) {
      if (!text) return;
      std::lock_guard lk(mu);
      asked = true;
      cv.notify_all();
    };
    ce.onBufferedAmountLow = [&] { low = true; };
    c->setEvents(ce);
    c->setBufferedAmountLowThreshold(262144);
    std::lock_guard lk(mu);
    ch = c;
  };
  pc->setEvents(ev);
  std::jthread sender([&](std::stop_token st) {
    std::shared_ptr<rtcChannel> c;
    {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, 30s, [&] { return asked || st.stop_requested(); }) || !asked) return;
      c = ch;
    }
    const auto& f = *src->file;
    c->sendText(json{{"id", 1}, {"ok", true}, {"size", f.size()}, {"offset", 0}}.dump());
    std::vector<uint8_t> chunk(16384);
    chunk[3] = 1;
    for (size_t off = 0; off < f.size() && !st.stop_requested();) {
      uint64_t b;
      while ((b = c->bufferedAmount()) > 1048576 && !st.stop_requested()) {
        for (int i = 0; i < 20 && !low.exchange(false); ++i) std::this_thread::sleep_for(1ms);
      }
      r.peak = std::max(r.peak, b);
      size_t n = std::min<size_t>(16380, f.size() - off);
      std::memcpy(chunk.data() + 4, f.data() + off, n);
      if (!c->send(std::span(chunk.data(), 4 + n))) return;
      off += n;
    }
    c->sendText(R"({"done":true,"id":1})");
  });
  double c0 = cpuMS();
  if (!v.start(viewerArgs())) return r;
  auto res = pump(v, [&](const std::string& l) {
    auto e = decodeHubEnv(l);
    if (!e || !e->m) return;
    if (e->m->type == "webrtc/offer") {
      auto a = pc->answer(e->m->value);
      if (a) sendMsg("webrtc/answer", *a);
    } else if (e->m->type == "webrtc/candidate" && !e->m->value.empty()) {
      pc->addRemoteCandidate(e->m->value);
    }
  });
  r.cpu = cpuMS() - c0;
  sender.request_stop();
  cv.notify_all();
  sender.join();
  {
    std::lock_guard lk(mu);
    ch.reset();
  }
  pc->close();
  r.ok = res.is_object() && res.value("bytes", 0) == int64_t(fileSize);
  r.ms = res.value("ms", 0.0);
  return r;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace
}  // namespace krv

int main(int argc, char** argv) {
  using namespace krv;
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::string why;
  bool ran = krvtest::InFreshNetns([&] {
    auto src = std::make_shared<memSource>(fileSize);
    std::vector<double> sess, plain, sessCPU, plainCPU, answer;
    uint64_t peak = 0;
    for (int i = 0; i < runs; ++i) {
      auto a = sessionRun(src);
      auto b = plainRun(src);
      if (!a.ok || !b.ok) {
        std::printf("run %d failed (session %d, plain %d)\n", i, a.ok, b.ok);
        continue;
      }
      sess.push_back(fileSize / 1e6 / (a.ms / 1e3));
      plain.push_back(fileSize / 1e6 / (b.ms / 1e3));
      sessCPU.push_back(a.cpu / 64);
      plainCPU.push_back(b.cpu / 64);
      answer.push_back(a.openToAnswerMS);
      peak = std::max(peak, b.peak);
    }
    if (sess.empty()) return;
    double s = pct(sess, 0.5), p = pct(plain, 0.5);
    std::printf("data session  %.1f MB/s (median of %zu), %.1f CPU-ms/MiB (whole process)\n", s, sess.size(), pct(sessCPU, 0.5));
    std::printf("plain sender  %.1f MB/s, %.1f CPU-ms/MiB, peak buffered %llu bytes\n", p, pct(plainCPU, 0.5),
                (unsigned long long)peak);
    std::printf("ratio %.2f (goal >= 0.8)\n", s / p);
    std::printf("offer to answer p50 %.1f ms, p95 %.1f ms\n", pct(answer, 0.5), pct(answer, 0.95));
  }, &why);
  if (!ran) std::printf("skipped: %s\n", why.c_str());
  return 0;
}
