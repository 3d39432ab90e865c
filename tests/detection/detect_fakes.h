// Fakes shared by the detection runtime tests: a clock whose sleeps advance it, scripted motion
// sources, a small HTTP camera and JPEG pictures made with TurboJPEG.
#pragma once

#include <turbojpeg.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/motion.h"

namespace detect_test {

using namespace std::chrono_literals;

// Wall, monotonic and boot time move together; `sleep` advances them at once (yielding a
// little so other threads run) unless the context has ended. `suspend` moves wall and boot time
// only, as a computer that slept; `bootReads` counts the readings of boot time.
class fakeClock final : public krv::clockSeam {
 public:
  krv::WallTime wall() const override {
    return krv::WallTime(std::chrono::hours(24 * 20000)) + now() + krv::Duration(wallJump_.load());
  }
  krv::Duration mono() const override { return now(); }
  krv::Duration boot() const override {
    bootReads_.fetch_add(1);
    return now() + krv::Duration(bootJump_.load());
  }
  bool sleep(const krv::Context& ctx, krv::Duration d) const override {
    if (ctx.done()) return false;
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
    }
    advance(d);
    std::this_thread::sleep_for(200us);
    return !ctx.done();
  }
  void advance(krv::Duration d) const { t_.fetch_add(d.count()); }
  void jumpBoot(krv::Duration d) { bootJump_.fetch_add(d.count()); }
  void jumpWall(krv::Duration d) { wallJump_.fetch_add(d.count()); }
  void suspend(krv::Duration d) {
    jumpWall(d);
    jumpBoot(d);
  }
  int64_t bootReads() const { return bootReads_.load(); }
  std::vector<krv::Duration> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  krv::Duration now() const { return krv::Duration(t_.load()); }
  mutable std::atomic<int64_t> t_{0};
  std::atomic<int64_t> bootJump_{0}, wallJump_{0};
  mutable std::atomic<int64_t> bootReads_{0};
  mutable std::mutex mu_;
  mutable std::vector<krv::Duration> sleeps_;
};

// A source that runs a function.
class scriptSource final : public krv::motionSource {
 public:
  explicit scriptSource(std::function<krv::Status(const krv::Context&, krv::signalQueue&)> f) : f_(std::move(f)) {}
  krv::Status run(const krv::Context& ctx, krv::signalQueue& q) override { return f_(ctx, q); }

 private:
  std::function<krv::Status(const krv::Context&, krv::signalQueue&)> f_;
};

// A JPEG of w x h: "gray", "ycbcr" or "cmyk", the picture a function of (x, y).
inline std::string makeJpeg(int w, int h, const std::string& kind, int quality = 85,
                            const std::function<uint8_t(int, int)>& px = {}) {
  tjhandle tj = tjInitCompress();
  int pf = kind == "gray" ? TJPF_GRAY : kind == "cmyk" ? TJPF_CMYK : TJPF_RGB;
  int ps = tjPixelSize[pf];
  std::vector<unsigned char> buf(static_cast<size_t>(w) * h * ps);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < ps; ++c) buf[(static_cast<size_t>(y) * w + x) * ps + c] = px ? px(x, y) : static_cast<uint8_t>((x + y) & 0xff);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int samp = kind == "gray" ? TJSAMP_GRAY : TJSAMP_420;
  tjCompress2(tj, buf.data(), w, 0, h, pf, &out, &size, samp, quality, 0);
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return s;
}

}  // namespace detect_test
