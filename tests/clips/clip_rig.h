// A camera recorder on a hand-set clock whose connections are pipes the test feeds box by box,
// with a small synthetic stream (H.264 track 1 at 90 kHz, AAC track 2 at 48 kHz) and a clip
// folder whose writes can be held back.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "clip_fixtures.h"
#include "clip_rec_fakes.h"
#include "clipstore/clip_fs.h"
#include "support/eventually.h"
#include "support/tmp_dir.h"

namespace cliptest {

using namespace krv;

inline bytes testInit() {
  trackSpec v;
  v.config = {1, 0x64, 0, 0x1f};
  trackSpec a{.id = 2, .handler = "soun", .timescale = 48000, .entry = "mp4a"};
  return initOf({v, a}, {trex(1, 0, 0, 0), trex(2, 0, 0, 0)});
}

// One moof+mdat: one sample of `dur` and `size` bytes, key or not.
inline bytes pairOf(uint32_t track, uint64_t tfdt, uint32_t dur, bool key, uint32_t size = 64) {
  fragSpec f;
  f.track = track;
  f.tfdt = tfdt;
  f.trunFlags = 0x000004 | 0x000100 | 0x000200;
  f.count = 1;
  f.trunFields = {key ? 0x02000000u : 0x00010000u, dur, size};
  return cat({moofOf(f), box("mdat", bytes(size, 0x42))});
}

inline bytes video(double sec, bool key, uint32_t size = 64) {
  return pairOf(1, uint64_t(sec * 90000), 90000, key, size);
}
inline bytes audio(double sec) { return pairOf(2, uint64_t(sec * 48000), 24000, true); }

constexpr const char* kID = "0b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e";

// A clip folder whose files block in write until `open()` is called.
class latchFS final : public clipFS {
 public:
  explicit latchFS(std::shared_ptr<clipFS> real) : real_(std::move(real)) {}
  struct latch {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<latch> gate = std::make_shared<latch>();
  void openGate() {
    std::lock_guard lk(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  Result<std::unique_ptr<clipWritable>> Create(std::string_view name) override {
    auto w = real_->Create(name);
    if (!w) return w;
    struct slow final : clipWritable {
      std::unique_ptr<clipWritable> w;
      std::shared_ptr<latch> g;
      Status write(const uint8_t* p, size_t n) override {
        std::unique_lock lk(g->mu);
        g->cv.wait(lk, [&] { return g->open; });
        return w->write(p, n);
      }
      Status sync() override { return w->sync(); }
      Status close() override { return w->close(); }
    };
    auto s = std::make_unique<slow>();
    s->w = std::move(*w);
    s->g = gate;
    return std::unique_ptr<clipWritable>(std::move(s));
  }
  Status FixAccess(std::string_view n) override { return real_->FixAccess(n); }
  Result<std::vector<clipEnt>> List() override { return real_->List(); }
  Result<clipFD> Open(std::string_view n) override { return real_->Open(n); }
  Result<clipRecovered> Recover(std::string_view n) override { return real_->Recover(n); }
  Status Remove(std::string_view n) override { return real_->Remove(n); }
  Status Rename(std::string_view a, std::string_view b) override { return real_->Rename(a, b); }
  Result<clipEnt> Stat(std::string_view n) override { return real_->Stat(n); }

 private:
  std::shared_ptr<clipFS> real_;
};

// A recorder on a manual clock whose connections are pipes the test feeds.
struct rig {
  std::shared_ptr<recHost> host = std::make_shared<recHost>(true);
  std::shared_ptr<clipRecorder> rec;
  std::vector<std::shared_ptr<pipeState>> pipes;
  // Shared, so that a test that leaves the recorder's tasks running keeps the folder past the rig.
  std::shared_ptr<krvtest::tmpDir> tmp = std::make_shared<krvtest::tmpDir>("cut");
  std::string dir = tmp->path;
  std::shared_ptr<clipFS> fs;
  std::shared_ptr<std::atomic<int>> releases = std::make_shared<std::atomic<int>>(0);

  explicit rig(Duration tick = std::chrono::hours(1)) {
    for (int i = 0; i < 64; i++) pipes.push_back(std::make_shared<pipeState>());
    fs = std::make_shared<pathFS>(dir, recoverClipFile);
    host->setGo2rtc(runningGo2rtc());
    rec = clipRecorder::make(host, "cam-1");
    rec->tickEvery = tick;
    rec->sleep = [](const Context& ctx, Duration, const signalChan*) { return ctx.sleepFor(5ms); };
    auto ps = pipes;
    auto next = std::make_shared<std::atomic<size_t>>(0);
    rec->open = [ps, next](const Context& ctx, const go2rtcProc&,
                           const std::string&) -> Result<std::unique_ptr<clipByteStream>> {
      size_t i = (*next)++;
      if (i >= ps.size()) return fail(errClipStreamEnd);
      ps[i]->opened++;
      return std::unique_ptr<clipByteStream>(std::make_unique<pipeStream>(ps[i], ctx));
    };
    EXPECT_TRUE(host->spawn([r = rec](const Context&) { r->run(); })) << "the recorder's run did not start";
  }
  bool owned = true;  // false: the test leaves the recorder's tasks running and cleans up itself
  ~rig() {
    if (!owned) return;
    rec->stop();
    host->cancel();
    krvtest::eventually([&] { return host->tasks.load() == 0; }, 5s);
  }
  pipeState& pipe(size_t i = 0) { return *pipes[i]; }
  // Feeds one buffer at fake second `sec` and waits until it was delivered.
  void at(double sec, const bytes& b, size_t conn = 0) {
    host->clk->set(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(sec)));
    pipe(conn).feed(b);
    ASSERT_TRUE(pipe(conn).drained());
  }
  void ready(size_t conn = 0) {
    ASSERT_TRUE(pipe(conn).reading());
    pipe(conn).feed(testInit());
    ASSERT_TRUE(pipe(conn).drained());
    ASSERT_EQ(rec->stateCopy().status, "ready");
  }
  clipFolderRef ref(std::shared_ptr<clipFS> f = nullptr) {
    auto r = releases;
    return {"", f ? f : fs, [r] { (*r)++; }};
  }
  detectEvent event(double startSec, std::string id = kID) {
    detectEvent ev;
    ev.ID = std::move(id);
    ev.Camera = "cam-1";
    ev.StartedAt = host->clk->at(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(startSec)));
    return ev;
  }
};

// The wall-clock time of fake second `sec` (before any step of the wall clock alone).
inline WallTime tAt(const rig& r, double sec) {
  return r.host->clk->at(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(sec)));
}

}  // namespace cliptest
