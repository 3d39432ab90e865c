// Test doubles for the camera recorder: a clip manager stand-in (clipRecorderHost) that records
// what the recorder reports, clocks the test moves by hand, and an in-process byte stream the
// test feeds box by box (or that ignores cancellation, for the lifetime cases).
#pragma once

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clips/clip_recorder.h"
#include "core/reaper.h"
#include "core/task.h"

namespace cliptest {

using namespace std::chrono_literals;

// Wall and boot time: the system's clocks plus offsets the test moves (offsets), or fixed times
// the test sets (manual); `advance` and `set` move both. `stepWall` moves the wall clock alone, as NTP or a user setting the
// time does; `stepBoot` moves the boot clock alone.
class testClock final : public krv::clockSeam {
 public:
  explicit testClock(bool manual) : manual_(manual) {}
  krv::WallTime wall() const override {
    if (manual_) return krv::WallTime(std::chrono::hours(24 * 20000)) + krv::Duration(wall_.load() + step_.load());
    return krv::WallTime(std::chrono::system_clock::now().time_since_epoch()) + krv::Duration(wall_.load() + step_.load());
  }
  krv::Duration mono() const override { return krv::Clock::now().time_since_epoch(); }
  krv::Duration boot() const override {
    if (manual_) return krv::Duration(wall_.load() + boot_.load());
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec) +
           krv::Duration(wall_.load() + boot_.load());
  }
  void advance(krv::Duration d) { wall_ += d.count(); }
  void set(krv::Duration t) { wall_ = t.count(); }  // manual clocks: the time since their start
  void stepBoot(krv::Duration d) { boot_ += d.count(); }
  void stepWall(krv::Duration d) { step_ += d.count(); }
  krv::WallTime at(krv::Duration t) const { return krv::WallTime(std::chrono::hours(24 * 20000)) + t; }

 private:
  bool manual_;
  std::atomic<int64_t> wall_{0}, boot_{0}, step_{0};
};

// The clip manager as the recorder sees it.
class recHost final : public krv::clipRecorderHost, public std::enable_shared_from_this<recHost> {
 public:
  explicit recHost(bool manualClock) : clk(std::make_shared<testClock>(manualClock)) {
    std::tie(ctx, cancel) = krv::Context::withCancel(krv::Context::background());
  }
  krv::Context context() const override { return ctx; }
  std::shared_ptr<const krv::clockSeam> clock() const override { return clk; }
  std::shared_ptr<krv::go2rtc> go2rtcHandle() const override {
    std::lock_guard lk(mu);
    return g;
  }
  krv::Status spawn(std::function<void(const krv::Context&)> fn) override {
    if (refuse) return krv::fail(krv::errTasksStopped);
    tasks++;
    auto self = shared_from_this();
    auto st = krv::spawnReaped([self, fn = std::move(fn)] {
      fn(self->ctx);
      self->tasks--;
    });
    if (!st) tasks--;
    return st;
  }
  void countReconnect() override { reconnects++; }
  void log(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
    cv.notify_all();
  }
  void logEvery(std::string_view key, std::string_view line) override {
    std::lock_guard lk(mu);
    if (keys.insert(std::string(key)).second) lines.emplace_back(line);
    cv.notify_all();
  }
  void finished(const std::shared_ptr<krv::clipWriter>&, const std::string& rootKey,
                const krv::clipWriteResult& r) override {
    std::lock_guard lk(mu);
    results.push_back(r);
    roots.push_back(rootKey);
    cv.notify_all();
  }

  void setGo2rtc(std::shared_ptr<krv::go2rtc> h) {
    std::lock_guard lk(mu);
    g = std::move(h);
  }
  size_t count(std::string_view part) const {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  bool waitLine(std::string_view part, krv::Duration d = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] {
      for (auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
  bool waitResults(size_t n, krv::Duration d = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return results.size() >= n; });
  }
  std::vector<krv::clipWriteResult> resultsCopy() const {
    std::lock_guard lk(mu);
    return results;
  }

  krv::Context ctx;
  krv::CancelFunc cancel;
  std::shared_ptr<testClock> clk;
  std::atomic<int64_t> reconnects{0}, tasks{0};
  std::atomic<bool> refuse{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<krv::go2rtc> g;
  std::vector<std::string> lines;
  std::set<std::string> keys;
  std::vector<krv::clipWriteResult> results;
  std::vector<std::string> roots;
};

// A go2rtc handle with a record that counts as running (no process behind it): for recorders
// whose stream comes from the open seam.
inline std::shared_ptr<krv::go2rtc> runningGo2rtc() {
  auto g = std::make_shared<krv::go2rtc>(krv::go2rtcOpts{});
  auto p = std::make_shared<krv::go2rtcProc>();
  p->addr = "127.0.0.1:9";
  g->publish(p);
  return g;
}

// Bytes the test feeds to the recorder; one pipe per connection.
struct pipeState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> data;
  bool eof = false;
  bool ignoreCancel = false;  // a read that does not end when its context does
  bool release = false;       // lets an ignoring read go on
  bool inRead = false;
  std::atomic<int> opened{0};

  void feed(const std::vector<uint8_t>& b) {
    std::lock_guard lk(mu);
    data.insert(data.end(), b.begin(), b.end());
    cv.notify_all();
  }
  void close() {
    std::lock_guard lk(mu);
    eof = true;
    cv.notify_all();
  }
  // Until the reader has taken every byte and waits for more: all complete boxes delivered.
  bool drained(krv::Duration d = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return data.empty() && inRead; });
  }
  bool reading(krv::Duration d = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return inRead; });
  }
};

class pipeStream final : public krv::clipByteStream {
 public:
  pipeStream(std::shared_ptr<pipeState> s, krv::Context ctx) : s_(std::move(s)), ctx_(std::move(ctx)) {
    reg_ = ctx_.onCancel([s = s_] {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    });
  }
  krv::Result<size_t> read(char* buf, size_t n) override {
    std::unique_lock lk(s_->mu);
    s_->inRead = true;
    s_->cv.notify_all();
    s_->cv.wait(lk, [&] {
      if (s_->ignoreCancel) return s_->release;
      return !s_->data.empty() || s_->eof || ctx_.done();
    });
    s_->inRead = false;
    if (!s_->ignoreCancel && ctx_.done()) return krv::fail(ctx_.err());
    size_t k = 0;
    while (k < n && !s_->data.empty()) {
      buf[k++] = char(s_->data.front());
      s_->data.pop_front();
    }
    return k;
  }

 private:
  std::shared_ptr<pipeState> s_;
  krv::Context ctx_;
  krv::CancelRegistration reg_;
};

}  // namespace cliptest
