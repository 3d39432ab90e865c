// The data-channel protocol's transfer loop against the bare loop it is built on, in one
// process: a 64 MiB clip file (page cache warm) sent as "clip" through `dcProto` to a channel
// that copies each message (as the engine copies it into its send buffer), against plain
// pread of 16380 bytes into a tagged 16384-byte buffer and the same copy. Prints MB/s, CPU-ms
// per MiB and the ratio for both (best of 5), then the same transfer to a channel whose buffer
// drains on a network thread, with the peak buffered amount and how many low signals fired.
// The file is made in a temporary folder (KRV_DC_BENCH_DIR to choose its parent). Never fails.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clips/clip_preview.h"
#include "remote/dc_proto.h"

namespace {

using namespace krv;
using clk = std::chrono::steady_clock;

constexpr uint64_t kSize = 64ull << 20;
constexpr const char* kID = "0b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e";

double cpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

class copyChannel final : public dcChannel {
 public:
  explicit copyChannel(bool paced) : paced_(paced) {}
  uint64_t bufferedAmount() override { return buffered_.load(); }
  void close() override {}
  void onBufferedAmountLow(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    low_ = std::move(fn);
  }
  Status send(std::span<const uint8_t> d) override {
    std::memcpy(sink_.data(), d.data(), d.size());
    if (paced_) {
      uint64_t b = buffered_.fetch_add(d.size()) + d.size();
      uint64_t p = peak_.load();
      while (b > p && !peak_.compare_exchange_weak(p, b)) {
      }
    }
    bytes_ += d.size();
    return {};
  }
  Status sendText(std::string_view t) override {
    std::lock_guard lk(mu_);
    if (t.find("\"done\"") != std::string_view::npos) {
      done_ = true;
      cv_.notify_all();
    }
    return {};
  }
  void setBufferedAmountLowThreshold(uint64_t n) override { threshold_ = n; }

  void waitDone() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    done_ = false;
  }
  // The network: takes n bytes out of the buffer, firing the low callback at the threshold.
  void drain(uint64_t n) {
    uint64_t before = buffered_.load(), after;
    do {
      after = n >= before ? 0 : before - n;
    } while (!buffered_.compare_exchange_weak(before, after));
    if (before > threshold_ && after <= threshold_) {
      std::function<void()> f;
      {
        std::lock_guard lk(mu_);
        f = low_;
      }
      if (f) {
        lows_++;
        f();
      }
    }
  }
  std::atomic<uint64_t> bytes_{0}, peak_{0};
  std::atomic<int> lows_{0};

 private:
  const bool paced_;
  std::vector<uint8_t> sink_ = std::vector<uint8_t>(dcChunkHead + dcChunkData);
  std::atomic<uint64_t> buffered_{0};
  uint64_t threshold_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::function<void()> low_;
};

class fileSource final : public clipSource {
 public:
  explicit fileSource(int fd) : fd_(fd) {}
  std::map<std::string, dcClipInfo> info(const std::vector<std::string>&) override { return {}; }
  Result<dcClipFile> openClip(const std::string&) override {
    struct rd final : dcClipReader {
      int fd;
      Result<size_t> readAt(uint64_t off, uint8_t* p, size_t n) override { return clipFDReader(fd).readAt(off, p, n); }
      void close() override {}
    };
    auto r = std::make_unique<rd>();
    r->fd = fd_;
    dcClipFile f;
    f.reader = std::move(r);
    f.size = kSize;
    f.meta = {"avc1.64001f", 60000};
    return f;
  }
  Result<dcPreview> preview(const std::string&) override { return fail(Error::text("none")); }
  std::optional<std::string> eventCamera(const std::string&) override { return "cam-1"; }

 private:
  int fd_;
};

struct figures {
  double mbps = 0, cpuPerMiB = 0;
};

figures measure(const std::function<void()>& fn) {
  figures best;
  for (int i = 0; i < 5; i++) {
    double c0 = cpuMs();
    auto t0 = clk::now();
    fn();
    double s = std::chrono::duration<double>(clk::now() - t0).count();
    double c = cpuMs() - c0;
    figures f{kSize / 1e6 / s, c / (kSize >> 20)};
    if (f.mbps > best.mbps) best = f;
  }
  return best;
}

}  // namespace

int main() {
  const char* parent = std::getenv("KRV_DC_BENCH_DIR");
  std::string tmpl = std::string(parent ? parent : "/tmp") + "/krv-dcbench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 0;
  }
  const std::string file = tmpl + "/clip.mp4";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open");
    return 0;
  }
  std::vector<uint8_t> block(1 << 20);
  for (size_t i = 0; i < block.size(); i++) block[i] = uint8_t(i * 131);
  for (uint64_t off = 0; off < kSize; off += block.size())
    if (::pwrite(fd, block.data(), block.size(), off_t(off)) != ssize_t(block.size())) {
      std::perror("pwrite");
      return 0;
    }

  // The bare loop: positioned reads into a tagged chunk and one copy per chunk.
  std::vector<uint8_t> chunk(dcChunkHead + dcChunkData), sink(chunk.size());
  volatile uint8_t keep = 0;
  auto ref = measure([&] {
    for (uint64_t off = 0; off < kSize;) {
      size_t n = size_t(std::min<uint64_t>(dcChunkData, kSize - off));
      if (::pread(fd, chunk.data() + dcChunkHead, n, off_t(off)) != ssize_t(n)) std::abort();
      chunk[0] = 0;
      std::memcpy(sink.data(), chunk.data(), dcChunkHead + n);
      keep = keep + sink[5];
      off += n;
    }
  });

  auto src = std::make_shared<fileSource>(fd);
  int64_t id = 1;
  auto ch = std::make_shared<copyChannel>(false);
  auto p = newDCProto(ch, src, true, [] {});
  auto proto = measure([&] {
    std::string req = R"({"id":)" + std::to_string(id++) + R"(,"op":"clip","event":")" + kID + R"("})";
    p->onMessage(req, true);
    ch->waitDone();
  });
  p.reset();

  std::printf("dc_proto_bench: 64 MiB clip, best of 5\n");
  std::printf("  bare pread loop  %8.0f MB/s  %6.3f CPU-ms/MiB\n", ref.mbps, ref.cpuPerMiB);
  std::printf("  dcProto transfer %8.0f MB/s  %6.3f CPU-ms/MiB  ratio %.2f\n", proto.mbps, proto.cpuPerMiB,
              proto.mbps / ref.mbps);

  // Flow control: a network thread drains 256 KiB every 2 ms (about 130 MB/s).
  auto paced = std::make_shared<copyChannel>(true);
  auto q = newDCProto(paced, src, true, [] {});
  std::atomic<bool> run{true};
  std::thread net([&] {
    while (run) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      paced->drain(256 * 1024);
    }
  });
  auto t0 = clk::now();
  q->onMessage(std::string(R"({"id":1,"op":"clip","event":")") + kID + R"("})", true);
  paced->waitDone();
  double s = std::chrono::duration<double>(clk::now() - t0).count();
  run = false;
  net.join();
  q.reset();
  std::printf("  paced channel    %8.0f MB/s  peak buffered %llu bytes (bound 1064960)  low signals %d\n",
              kSize / 1e6 / s, static_cast<unsigned long long>(paced->peak_.load()), paced->lows_.load());

  ::close(fd);
  ::unlink(file.c_str());
  ::rmdir(tmpl.c_str());
  return 0;
}
