// The camera recorder's ingest against ffmpeg reading the same stream: a loopback server sends
// one per-frame H.264+AAC fMP4 stream at about 8 Mbit/s of media (chunked, as go2rtc does, as
// fast as the reader takes it); the recorder (go2rtc client, 64 KiB framing, parse, ring) reads it
// to its end, then `ffmpeg -v error -i <same URL> -c copy -f null -` does. Prints MB/s of both,
// their ratio, and the recorder's heap allocations per fragment (operator new is counted).
// Input: KRV_REC_BENCH_INPUT, else made with ffmpeg in a temporary folder. Never fails a build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "clips/clip_recorder.h"

#include "alloc_count.h"

namespace {

using namespace krv;
using clk = std::chrono::steady_clock;

std::vector<uint8_t> makeInput(std::string& dir) {
  if (const char* p = std::getenv("KRV_REC_BENCH_INPUT")) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  char tmpl[] = "/tmp/krv-rec-bench-XXXXXX";
  dir = ::mkdtemp(tmpl);
  std::string out = dir + "/in.mp4";
  std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 60 -map 0:v -map 1:a "
      "-c:v libx264 -preset veryfast -profile:v high -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0 -bf 0 "
      "-b:v 8M -minrate 8M -maxrate 8M -bufsize 2M -x264-params nal-hrd=cbr -video_track_timescale 90000 "
      "-c:a aac -b:a 64k -ac 1 -f mp4 "
      "-movflags empty_moov+default_base_moof+frag_every_frame+separate_moof+skip_trailer " +
      out;
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

size_t countMoofs(const std::vector<uint8_t>& b) {
  size_t n = 0;
  for (size_t off = 0; off + 8 <= b.size();) {
    uint32_t size = be32(b.data() + off);
    if (size < 8) break;
    n += be32(b.data() + off + 4) == boxMoof;
    off += size;
  }
  return n;
}

// Serves the file once per connection, chunked in 32 KiB pieces, then ends the body.
class server {
 public:
  explicit server(const std::vector<uint8_t>& body) : body_(body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { loop(); });
  }
  ~server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n\r\n";
      bool ok = sendAll(c, head.data(), head.size());
      for (size_t off = 0; ok && off < body_.size(); off += 32768) {
        size_t n = std::min<size_t>(32768, body_.size() - off);
        char line[32];
        int k = std::snprintf(line, sizeof line, "%zx\r\n", n);
        ok = sendAll(c, line, size_t(k)) && sendAll(c, body_.data() + off, n) && sendAll(c, "\r\n", 2);
      }
      if (ok) sendAll(c, "0\r\n\r\n", 5);
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }
  static bool sendAll(int c, const void* p, size_t n) {
    auto* q = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t k = ::send(c, q, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      q += k;
      n -= size_t(k);
    }
    return true;
  }
  const std::vector<uint8_t>& body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

class host final : public clipRecorderHost, public std::enable_shared_from_this<host> {
 public:
  std::shared_ptr<go2rtc> g;
  std::atomic<bool> lost{false};
  clk::time_point lostAt;
  Context context() const override { return Context::background(); }
  std::shared_ptr<const clockSeam> clock() const override { return systemClock(); }
  std::shared_ptr<go2rtc> go2rtcHandle() const override { return g; }
  bool spawn(std::function<void(const Context&)> fn) override {
    std::thread([fn] { fn(Context::background()); }).detach();
    return true;
  }
  void countReconnect() override {
    lostAt = clk::now();
    lost = true;
  }
  void log(std::string_view) override {}
  void logEvery(std::string_view, std::string_view) override {}
  void finished(const std::shared_ptr<clipWriter>&, const std::string&, const clipWriteResult&) override {}
};

// One ingest of the whole stream; seconds, and allocations made meanwhile.
std::pair<double, uint64_t> ingest(const std::string& addr) {
  auto h = std::make_shared<host>();
  h->g = std::make_shared<go2rtc>(go2rtcOpts{});
  auto p = std::make_shared<go2rtcProc>();
  p->addr = addr;
  p->auth = "Basic eDp5";
  h->g->publish(p);
  auto rec = clipRecorder::make(h, "bench");
  rec->sleep = [](const Context&, Duration, const signalChan*) { return false; };  // one connection
  uint64_t a0 = gAllocs.load();
  auto t0 = clk::now();
  std::thread t([rec] { rec->run(); });
  t.join();
  uint64_t allocs = gAllocs.load() - a0;
  return {std::chrono::duration<double>(h->lostAt - t0).count(), allocs};
}

double ffmpegRead(const std::string& addr) {
  std::string cmd = "ffmpeg -hide_banner -v error -i http://" + addr + "/api/stream.mp4 -c copy -f null - 2>/dev/null";
  auto t0 = clk::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(clk::now() - t0).count();
}

}  // namespace

int main() {
  std::string dir;
  auto input = makeInput(dir);
  if (input.empty()) {
    std::printf("clip_recorder_bench: no input (ffmpeg missing?)\n");
    return 0;
  }
  size_t frags = countMoofs(input);
  double mb = double(input.size()) / 1e6;
  server srv(input);
  double best = 1e9, bestFF = 1e9;
  uint64_t allocs = 0;
  ingest(srv.addr());  // warm-up: pools, page cache
  for (int i = 0; i < 5; i++) {
    auto [s, a] = ingest(srv.addr());
    if (s < best) best = s, allocs = a;
    double f = ffmpegRead(srv.addr());
    if (f > 0 && f < bestFF) bestFF = f;
  }
  std::printf("input: %.1f MB, %zu fragments (moof+mdat pairs)\n", mb, frags);
  std::printf("recorder ingest: %.1f MB/s (best of 5, %.3f s)\n", mb / best, best);
  if (bestFF < 1e9) {
    std::printf("ffmpeg -c copy -f null: %.1f MB/s (best of 5, %.3f s, process start included)\n", mb / bestFF, bestFF);
    std::printf("ratio recorder/ffmpeg: %.2fx\n", bestFF / best);
  }
  std::printf("recorder heap allocations: %llu for the whole connection, %.4f per fragment\n",
              (unsigned long long)allocs, double(allocs) / double(frags ? frags : 1));
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
