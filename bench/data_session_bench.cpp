// A 64 MiB clip to headless Chromium over a data session (hub connection, session, protocol,
// engine) against a plain webrtcbin sender on the same engine that pushes the same file in
// 16384-byte messages with the same 1 MiB / 256 KiB marks, in the same run, in both layouts the
// browser tests use: a namespace with only "lo", and two namespaces joined by a veth (the
// viewer's ".local" names resolved by mDNS, as the session does). Per layout it prints MB/s of
// each (median and spread), their ratio (goal: at least 0.8), CPU-ms per MiB of this process
// (the host's side only: Chromium runs in its own), the peak buffered amount of each sender,
// and p50/p95 from the viewer's offer reaching the session (the "open" itself precedes the
// browser's start) to the answer. A failed run is reported with its reason and skipped.
//   data_session_bench [runs] [lo|veth]      (default 3, both layouts)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "../tests/fakes/netns.h"
#include "../tests/remote/data_layouts.h"
#include "../tests/remote/data_harness.h"
#include "../tests/remote/data_viewer.h"
#include "remote/data_session.h"
#include "remote/hub.h"
#include "remote/mdns.h"

namespace krv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string camA = "11111111-2222-4333-8444-555555555555";
constexpr size_t fileSize = 64u << 20;

double cpuMS(int who = RUSAGE_SELF) {
  rusage u{};
  ::getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Where a run takes place: the engine's addresses, how the viewer is started, where ".local"
// names are asked for.
struct layout {
  std::string name;
  bool loopback = false;
  std::vector<std::string> viewerPrefix;
  std::function<std::vector<ifaceAddr>()> mdnsIfaces = [] { return std::vector<ifaceAddr>{}; };
  gstEngineConfig engine() const {
    gstEngineConfig cfg;
    cfg.allowLoopback = loopback;
    return cfg;
  }
  std::vector<std::string> viewerArgs() const {
    auto a = viewerPrefix;
    a.insert(a.end(), {"node", std::string(KRV_BENCH_SOURCE_DIR) + "/tests/remote/dc_viewer.mjs", "s1", viewerEvent});
    if (loopback) a.push_back("--loopback");
    a.push_back("--no-second");
    a.push_back("--bound-ms=240000");  // a loaded machine may take minutes for 64 MiB
    return a;
  }
};

// UDP datagrams the kernel dropped for a full receive buffer in a namespace (the calling
// thread's, or the one the prefix runs in): on loopback a drop costs SCTP a retransmission,
// often after its one-second timeout, which is where a loaded run loses its time.
uint64_t udpRcvbufErrors(const std::vector<std::string>& prefix) {
  std::string cmd;
  for (const auto& p : prefix) cmd += p + " ";
  cmd += "cat /proc/net/snmp 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return 0;
  char line[1024];
  std::vector<std::string> names;
  uint64_t out = 0;
  while (std::fgets(line, sizeof line, f)) {
    std::string_view l(line);
    if (!l.starts_with("Udp: ")) continue;
    std::vector<std::string> words;
    for (size_t i = 5; i < l.size();) {
      size_t j = l.find_first_of(" \n", i);
      if (j == std::string_view::npos) j = l.size();
      if (j > i) words.emplace_back(l.substr(i, j - i));
      i = j + 1;
    }
    if (names.empty()) {
      names = std::move(words);
      continue;
    }
    for (size_t k = 0; k < names.size() && k < words.size(); ++k)
      if (names[k] == "RcvbufErrors") out = std::strtoull(words[k].c_str(), nullptr, 10);
  }
  ::pclose(f);
  return out;
}

// The highest buffered amount seen right after a send.
struct peakGauge {
  std::atomic<uint64_t> peak{0};
  void see(uint64_t b) {
    uint64_t p = peak.load();
    while (b > p && !peak.compare_exchange_weak(p, b)) {
    }
  }
};

// The engine with every channel's sends gauged, so that the session's peak is read the same
// way as the plain sender's.
class gaugedChannel final : public rtcChannel {
 public:
  gaugedChannel(std::shared_ptr<rtcChannel> in, std::shared_ptr<peakGauge> g) : in_(std::move(in)), g_(std::move(g)) {}
  std::string label() const override { return in_->label(); }
  uint64_t bufferedAmount() const override { return in_->bufferedAmount(); }
  void setBufferedAmountLowThreshold(uint64_t n) override { in_->setBufferedAmountLowThreshold(n); }
  Status send(std::span<const uint8_t> data) override {
    auto st = in_->send(data);
    g_->see(in_->bufferedAmount());
    return st;
  }
  Status sendText(std::string_view text) override { return in_->sendText(text); }
  void close() override { in_->close(); }
  void setEvents(events ev) override { in_->setEvents(std::move(ev)); }

 private:
  std::shared_ptr<rtcChannel> in_;
  std::shared_ptr<peakGauge> g_;
};

class gaugedPeer final : public rtcPeer {
 public:
  gaugedPeer(std::shared_ptr<rtcPeer> in, std::shared_ptr<peakGauge> g) : in_(std::move(in)), g_(std::move(g)) {}
  void setEvents(rtcPeerEvents ev) override {
    if (ev.onChannel)
      ev.onChannel = [f = ev.onChannel, g = g_](std::shared_ptr<rtcChannel> ch) {
        f(std::make_shared<gaugedChannel>(std::move(ch), g));
      };
    in_->setEvents(std::move(ev));
  }
  Result<std::string> answer(std::string_view sdp) override { return in_->answer(sdp); }
  void addRemoteCandidate(std::string_view line) override { in_->addRemoteCandidate(line); }
  std::string selectedPair() const override { return in_->selectedPair(); }
  void close() override { in_->close(); }

 private:
  std::shared_ptr<rtcPeer> in_;
  std::shared_ptr<peakGauge> g_;
};

class gaugedEngine final : public rtcEngine {
 public:
  gaugedEngine(std::shared_ptr<rtcEngine> in, std::shared_ptr<peakGauge> g) : in_(std::move(in)), g_(std::move(g)) {}
  Result<std::shared_ptr<rtcPeer>> newPeer() override {
    auto p = in_->newPeer();
    if (!p) return fail(p.error());
    return std::shared_ptr<rtcPeer>(std::make_shared<gaugedPeer>(*p, g_));
  }

 private:
  std::shared_ptr<rtcEngine> in_;
  std::shared_ptr<peakGauge> g_;
};

struct runOut {
  double ms = 0, cpu = 0, openToAnswerMS = 0;
  double viewerCPU = 0;  // the viewer's processes (node and Chromium, start-up included), once reaped
  uint64_t peak = 0;
  // UDP receive-buffer drops during the run: in the host's namespace (in the lo-only layout
  // the viewer's too) and in the viewer's own.
  uint64_t drops = 0, viewDrops = 0;
  bool ok = false;
  std::string why;  // of a failed run
};

std::pair<uint64_t, uint64_t> drops(const layout& lay) {
  return {udpRcvbufErrors({}), lay.viewerPrefix.empty() ? 0 : udpRcvbufErrors(lay.viewerPrefix)};
}

json pump(viewer& v, const std::function<void(const std::string&)>& onLine) {
  auto until = std::chrono::steady_clock::now() + 250s;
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

void judge(runOut& r, const json& res) {
  r.ok = res.is_object() && res.value("bytes", 0) == int64_t(fileSize) && !res.contains("error");
  r.ms = res.is_object() ? res.value("ms", 0.0) : 0.0;
  if (!res.is_object()) r.why = "no report from the viewer within 250 s";
  else if (res.contains("error")) r.why = res["error"].dump();
  else if (!r.ok) r.why = "bytes " + res.value("bytes", json(0)).dump();
}

runOut sessionRun(const layout& lay, const std::shared_ptr<memSource>& src) {
  runOut r;
  const auto d0 = drops(lay);
  auto gauge = std::make_shared<peakGauge>();
  dataStackOpts o;
  o.api = std::make_shared<gaugedEngine>(newGstEngine(lay.engine()), gauge);
  o.src = src;
  o.mdnsIfaces = lay.mdnsIfaces;
  auto stack = std::make_shared<dataStack>(std::move(o));
  signalBridge bridge(krvtest::stubHooks(camA, "cam-a"), bridgeOpts{"http://127.0.0.1:1"}, stack);
  viewer v;
  std::atomic<int64_t> answered{0};
  auto conn = std::make_shared<hubConn>(bridge, Context::background(), 1, [&](std::string_view t) -> Status {
    if (answered.load() == 0 && t.find("webrtc/answer") != std::string_view::npos)
      answered = Clock::now().time_since_epoch().count();
    v.write(std::string(t));
    return {};
  });
  double c0 = cpuMS();
  TimePoint offered = Clock::now();
  (void)conn->onText(R"({"t":"open","sid":"s1","kind":"data","clips":true,"cameras":[")" + camA + R"("]})");
  if (!v.start(lay.viewerArgs())) return r.why = "viewer did not start", r;
  auto res = pump(v, [&](const std::string& l) {
    if (l.find("webrtc/offer") != std::string::npos) offered = Clock::now();
    (void)conn->onText(l);
  });
  r.cpu = cpuMS() - c0;
  (void)conn->onText(R"({"t":"close","sid":"s1"})");  // "close" ends the session and never fails
  conn->finish();
  judge(r, res);
  const auto d1 = drops(lay);
  r.drops = d1.first - d0.first;
  r.viewDrops = d1.second - d0.second;
  r.peak = gauge->peak.load();
  r.openToAnswerMS = std::chrono::duration<double, std::milli>(TimePoint(Duration(answered.load())) - offered).count();
  return r;
}

// The reference: the engine's channel fed directly, no session and no protocol. Signalling
// follows the same order as the session's (the answer before every local candidate, ".local"
// names of the viewer resolved the same way), so that both connect alike.
runOut plainRun(const layout& lay, const std::shared_ptr<memSource>& src) {
  runOut r;
  const auto d0 = drops(lay);
  auto peer = newGstEngine(lay.engine())->newPeer();
  if (!peer) return r.why = "no peer", r;
  auto pc = *peer;
  viewer v;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<rtcChannel> ch;
  bool asked = false;
  auto sendMsg = [&](const std::string& type, const std::string& value) {
    v.write(json{{"t", "msg"}, {"sid", "s1"}, {"m", {{"type", type}, {"value", value}}}}.dump());
  };
  // Local candidates wait for the answer: a candidate before it is dropped by the browser.
  std::mutex sigMu;
  bool answered = false;
  std::vector<std::string> early;
  std::atomic<bool> low{false};
  rtcPeerEvents ev;
  ev.onCandidate = [&](const std::string& line) {
    std::lock_guard lk(sigMu);
    if (answered) sendMsg("webrtc/candidate", line);
    else early.push_back(line);
  };
  ev.onChannel = [&](std::shared_ptr<rtcChannel> c) {
    {
      std::lock_guard lk(mu);
      ch = c;  // before any message can wake the sender
    }
    rtcChannel::events ce;
    ce.onMessage = [&](std::span<const uint8_t>, bool text) {
      if (!text) return;
      std::lock_guard lk(mu);
      asked = true;
      cv.notify_all();
    };
    ce.onBufferedAmountLow = [&] { low = true; };
    c->setBufferedAmountLowThreshold(262144);
    c->setEvents(ce);
  };
  pc->setEvents(ev);
  std::string sendFail;
  std::jthread sender([&](std::stop_token st) {
    std::shared_ptr<rtcChannel> c;
    {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, 250s, [&] { return asked || st.stop_requested(); }) || !asked) return;
      c = ch;
    }
    const auto& f = *src->file;
    (void)c->sendText(json{{"id", 1}, {"ok", true}, {"size", f.size()}, {"offset", 0}}.dump());
    std::vector<uint8_t> chunk(16384);
    chunk[3] = 1;
    for (size_t off = 0; off < f.size() && !st.stop_requested();) {
      while (c->bufferedAmount() > 1048576 && !st.stop_requested()) {
        for (int i = 0; i < 20 && !low.exchange(false); ++i) std::this_thread::sleep_for(1ms);
      }
      size_t n = std::min<size_t>(16380, f.size() - off);
      std::memcpy(chunk.data() + 4, f.data() + off, n);
      if (auto s = c->send(std::span(chunk.data(), 4 + n)); !s) {
        sendFail = s.error().message();
        return;
      }
      r.peak = std::max(r.peak, c->bufferedAmount());
      off += n;
    }
    (void)c->sendText(R"({"done":true,"id":1})");
  });
  std::map<std::string, std::optional<std::string>> names;
  double c0 = cpuMS();
  if (!v.start(lay.viewerArgs())) return r.why = "viewer did not start", r;
  auto res = pump(v, [&](const std::string& l) {
    auto e = decodeHubEnv(l);
    if (!e || !e->m) return;
    if (e->m->type == "webrtc/offer") {
      auto a = pc->answer(e->m->value);
      if (!a) return;
      std::lock_guard lk(sigMu);
      sendMsg("webrtc/answer", *a);
      answered = true;
      for (auto& c : early) sendMsg("webrtc/candidate", c);
      early.clear();
    } else if (e->m->type == "webrtc/candidate" && !e->m->value.empty()) {
      std::string line = e->m->value;
      std::string host(candidateAddress(line));
      if (host.ends_with(".local")) {
        auto it = names.find(host);
        if (it == names.end())
          it = names.emplace(host, mdnsResolve(Context::background(), host, lay.mdnsIfaces(), 2s)).first;
        if (!it->second) return;
        line = withCandidateAddress(line, *it->second);
      }
      pc->addRemoteCandidate(line);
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
  judge(r, res);
  const auto d1 = drops(lay);
  r.drops = d1.first - d0.first;
  r.viewDrops = d1.second - d0.second;
  if (!sendFail.empty()) r.why += " (send failed: " + sendFail + ")";
  return r;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

std::string spread(const std::vector<double>& v) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format("{:.1f}..{:.1f}", *lo, *hi);
}

std::string loadNow() {
  double l[3] = {0, 0, 0};
  if (::getloadavg(l, 3) != 3) return "?";
  return fmt::format("{:.2f} {:.2f} {:.2f}", l[0], l[1], l[2]);
}

void measure(const layout& lay, int runs) {
  auto src = std::make_shared<memSource>(fileSize);
  std::vector<double> sess, plain, ratios, sessCPU, plainCPU, answer, sessViewerCPU, plainViewerCPU;
  uint64_t sessPeak = 0, plainPeak = 0, sessDrops = 0, plainDrops = 0;
  int sessFailed = 0, plainFailed = 0;
  std::printf("[%s] load before: %s\n", lay.name.c_str(), loadNow().c_str());
  for (int i = 0; i < runs; ++i) {
    double v0 = cpuMS(RUSAGE_CHILDREN);
    auto a = sessionRun(lay, src);
    double v1 = cpuMS(RUSAGE_CHILDREN);
    auto b = plainRun(lay, src);
    a.viewerCPU = v1 - v0;
    b.viewerCPU = cpuMS(RUSAGE_CHILDREN) - v1;
    if (!a.ok) std::printf("[%s] run %d: session failed: %s\n", lay.name.c_str(), i, a.why.c_str()), ++sessFailed;
    if (!b.ok) std::printf("[%s] run %d: plain sender failed: %s\n", lay.name.c_str(), i, b.why.c_str()), ++plainFailed;
    if (a.ok) {
      sess.push_back(fileSize / 1e6 / (a.ms / 1e3));
      sessCPU.push_back(a.cpu / 64);
      sessViewerCPU.push_back(a.viewerCPU / 64);
      answer.push_back(a.openToAnswerMS);
      sessPeak = std::max(sessPeak, a.peak);
    }
    if (b.ok) {
      plain.push_back(fileSize / 1e6 / (b.ms / 1e3));
      plainCPU.push_back(b.cpu / 64);
      plainViewerCPU.push_back(b.viewerCPU / 64);
      plainPeak = std::max(plainPeak, b.peak);
    }
    if (a.ok && b.ok) ratios.push_back(b.ms / a.ms);
    sessDrops += a.drops + a.viewDrops;
    plainDrops += b.drops + b.viewDrops;
    std::printf("[%s] run %d: session %.1f MB/s, plain %.1f MB/s; UDP receive-buffer drops, host's namespace / viewer's: "
                "session %llu / %llu, plain %llu / %llu\n",
                lay.name.c_str(), i, a.ok ? fileSize / 1e6 / (a.ms / 1e3) : 0.0, b.ok ? fileSize / 1e6 / (b.ms / 1e3) : 0.0,
                (unsigned long long)a.drops, (unsigned long long)a.viewDrops, (unsigned long long)b.drops,
                (unsigned long long)b.viewDrops);
  }
  const char* n = lay.name.c_str();
  std::printf("[%s] data session  %.1f MB/s (median of %zu, %s), %.1f CPU-ms/MiB, peak buffered %llu bytes\n", n,
              pct(sess, 0.5), sess.size(), spread(sess).c_str(), pct(sessCPU, 0.5), (unsigned long long)sessPeak);
  std::printf("[%s] plain sender  %.1f MB/s (median of %zu, %s), %.1f CPU-ms/MiB, peak buffered %llu bytes\n", n,
              pct(plain, 0.5), plain.size(), spread(plain).c_str(), pct(plainCPU, 0.5), (unsigned long long)plainPeak);
  if (!sess.empty() && !plain.empty())
    std::printf("[%s] ratio %.2f of medians, %.2f median of paired runs (%s) (goal >= 0.8)\n", n,
                pct(sess, 0.5) / pct(plain, 0.5), pct(ratios, 0.5), spread(ratios).c_str());
  else
    std::printf("[%s] ratio: no figure\n", n);
  std::printf("[%s] viewer CPU-ms/MiB (node and Chromium, start-up included): session %.1f, plain sender %.1f\n", n,
              pct(sessViewerCPU, 0.5), pct(plainViewerCPU, 0.5));
  std::printf("[%s] UDP receive-buffer drops over all runs: session %llu, plain sender %llu\n", n,
              (unsigned long long)sessDrops, (unsigned long long)plainDrops);
  std::printf("[%s] offer to answer p50 %.1f ms, p95 %.1f ms\n", n, pct(answer, 0.5), pct(answer, 0.95));
  std::printf("[%s] failed runs: session %d, plain sender %d of %d; load after: %s\n", n, sessFailed, plainFailed, runs,
              loadNow().c_str());
}

}  // namespace
}  // namespace krv

int main(int argc, char** argv) {
  using namespace krv;
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::string only = argc > 2 ? argv[2] : "";
  std::printf("64 MiB clip, %d runs per layout; CPU is this process's (the host's side)\n", runs);
  if (only.empty() || only == "lo") {
    std::string why;
    layout lo;
    lo.name = "lo";
    lo.loopback = true;
    if (!krvtest::InFreshNetns([&] { measure(lo, runs); }, &why)) std::printf("[lo] skipped: %s\n", why.c_str());
  }
  if (only.empty() || only == "veth") {
    krvtest::vethLayout net(std::to_string(::getpid()));
    if (!net.ok()) {
      std::printf("[veth] skipped: %s\n", net.why().c_str());
    } else {
      layout veth;
      veth.name = "veth";
      veth.viewerPrefix = net.viewerPrefix();
      veth.mdnsIfaces = [] { return dataLocalAddrs(systemIfaceAddrs(), false); };
      if (!krvtest::RunIn(net.host(), [&] { measure(veth, runs); })) std::printf("[veth] skipped: cannot enter\n");
    }
  }
  return 0;
}
