// The camera recorder's ingest against ffmpeg reading the same stream: a loopback server sends
// one per-frame H.264+AAC fMP4 stream at about 8 Mbit/s of media (chunked, as go2rtc does, as
// fast as the reader takes it); the recorder (go2rtc client, box framing, parse, ring) reads it
// to its end, then `ffmpeg -v error -i <same URL> -c copy -f null -` does. Prints MB/s of both,
// their ratio, and the recorder's heap allocations per fragment (operator new is counted).
// Input: KRV_REC_BENCH_INPUT, else made with ffmpeg in a temporary folder.
//
// Then the whole write path at real time, the sides taken in turns for KRV_BENCH_ROUNDS
// rounds (default 2): a child process serves a 1080p 4 Mbit/s H.264+AAC fMP4 stream of
// KRV_REC_BENCH_SECONDS (default 45) seconds at the media's own rate to 8 connections at once;
//   host       8 recorders, each with one clip writer from the moment it is ready until a second
//              before the stream ends: the clip's .part written, fdatasync, renamed;
//   host warm  the same, counted only after the recorders have run for 20 s (their rings grown
//              and their pages touched, as in a recorder that has been running), each clip
//              beginning a pre-roll after the count starts: the cost of a further clip to a host
//              whose recorders have been running (a recorder starts once per camera connection,
//              an ffmpeg recorder once per clip);
//   reference  8 × `ffmpeg -c copy` of the same stream to a .part, then fdatasync and rename;
//   floor      8 threads doing only the unavoidable work: the stream read as go2rtc's client
//              reads it, written to a .part in 256 KiB writes, fdatasync, rename.
// CPU is getrusage time: this process's for the host (the server is its own process), the
// children's plus the syncing thread's for the reference (ffmpeg's start included: one start per
// clip is what a recorder made of ffmpeg processes would pay), the floor's threads' own. Prints
// each side's CPU, kernel share and page faults, and the ratio (goal: >= 5x less CPU per MB
// written) beside the floor's, with the load average. KRV_REC_BENCH_INGEST=0 skips the ingest
// phase, KRV_REC_BENCH_REF=0 the reference and the floor. Pin the run to the cores to compare
// on, e.g. `taskset -c 2,3 clip_recorder_bench`. Never fails a build.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
#include "clips/clip_writer.h"
#include "clipstore/clip_fs.h"

#include "alloc_count.h"
#include "bench_load.h"

namespace {

using namespace krv;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The real-time phase's stream: 1080p at 4 Mbit/s, one fragment per frame.
std::vector<uint8_t> makeRealtimeInput(const std::string& dir, int seconds) {
  std::string out = dir + "/rt.mp4";
  std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) + " -map 0:v -map 1:a "
      "-c:v libx264 -preset veryfast -profile:v high -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0 -bf 0 "
      "-b:v 4M -minrate 4M -maxrate 4M -bufsize 1M -x264-params nal-hrd=cbr -video_track_timescale 90000 "
      "-c:a aac -b:a 64k -ac 1 -f mp4 "
      "-movflags empty_moov+default_base_moof+frag_every_frame+separate_moof+skip_trailer " +
      out;
  if (std::system(cmd.c_str()) != 0) return {};
  return readFile(out);
}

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

bool sendAll(int c, const void* p, size_t n) {
  auto* q = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = ::send(c, q, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    q += k;
    n -= size_t(k);
  }
  return true;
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

// One connection: the request head read, then the whole body chunked as go2rtc sends it, in
// 32 KiB pieces, then the connection closed. With `seconds` above 0 the first 64 KiB (the init)
// go at once and the rest is spread evenly over `seconds`; else as fast as the reader takes it.
void serveStream(int c, const std::vector<uint8_t>& body, double seconds) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, size_t(n));
  }
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n\r\n";
  bool ok = sendAll(c, head.data(), head.size());
  const auto t0 = clk::now();
  const size_t first = std::min<size_t>(seconds > 0 ? 65536 : 32768, body.size());
  for (size_t off = 0; ok && off < body.size();) {
    size_t n = off == 0 ? first : std::min<size_t>(32768, body.size() - off);
    if (seconds > 0 && off > 0)
      std::this_thread::sleep_until(t0 + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(
                                             seconds * double(off - first) / double(body.size() - first))));
    char line[32];
    int k = std::snprintf(line, sizeof line, "%zx\r\n", n);
    ok = sendAll(c, line, size_t(k)) && sendAll(c, body.data() + off, n) && sendAll(c, "\r\n", 2);
    off += n;
  }
  if (ok) sendAll(c, "0\r\n\r\n", 5);
  ::shutdown(c, SHUT_WR);
  while (::recv(c, buf, sizeof buf, 0) > 0) {
  }
  ::close(c);
}

// Serves the file once per connection, as fast as the reader takes it.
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
      serveStream(c, body_, 0);
    }
  }
  const std::vector<uint8_t>& body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// The real-time server, in a child process so that its CPU is not the host's: each connection
// gets the whole stream, the first 64 KiB (the init) at once and the rest spread evenly over
// `seconds`, chunked as go2rtc sends it. The child is made first thing, before this process has
// memory worth speaking of, and learns its file and length through `orders`: a fork later on
// would leave every page of the host's write-protected, and the host's first write to each
// would fault (the host itself starts go2rtc early, the same way).
[[noreturn]] void servePaced(int orders, int lifeline, int portOut) {
  double seconds = 0;
  char path[4096] = {};
  if (::read(orders, &seconds, sizeof seconds) != sizeof seconds || ::read(orders, path, sizeof path - 1) <= 0) _exit(0);
  static const std::vector<uint8_t> body = readFile(path);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) _exit(2);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  if (::write(portOut, &port, sizeof port) != sizeof port) _exit(2);
  std::thread([fd, seconds] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c, seconds] { serveStream(c, body, seconds); }).detach();
    }
  }).detach();
  char b;
  while (::read(lifeline, &b, 1) > 0) {
  }
  _exit(0);
}

class host final : public clipRecorderHost, public std::enable_shared_from_this<host> {
 public:
  std::shared_ptr<go2rtc> g;
  std::atomic<bool> lost{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<clipWriteResult> results;
  clk::time_point lostAt;
  Context context() const override { return Context::background(); }
  std::shared_ptr<const clockSeam> clock() const override { return systemClock(); }
  std::shared_ptr<go2rtc> go2rtcHandle() const override { return g; }
  Status spawn(std::function<void(const Context&)> fn) override {
    std::thread([fn] { fn(Context::background()); }).detach();
    return {};
  }
  void countReconnect() override {
    lostAt = clk::now();
    lost = true;
  }
  void log(std::string_view) override {}
  void logEvery(std::string_view, std::string_view) override {}
  // A host whose go2rtc is the bench's server at addr.
  static std::shared_ptr<host> on(const std::string& addr) {
    auto h = std::make_shared<host>();
    h->g = std::make_shared<go2rtc>(go2rtcOpts{});
    auto p = std::make_shared<go2rtcProc>();
    p->addr = addr;
    p->auth = "Basic eDp5";
    h->g->publish(p);
    return h;
  }
  void finished(const std::shared_ptr<clipWriter>&, const std::string&, const clipWriteResult& r) override {
    std::lock_guard lk(mu);
    results.push_back(r);
    cv.notify_all();
  }
};

constexpr int kRecorders = 8;
// The uncounted start of the warm host side: longer than the first pass through a grown ring.
constexpr int kWarmup = 20;

double sysSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
}

long minorFaults(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_minflt;
}

struct rtRound {
  double cpu = 0;
  double sys = 0;       // of cpu, in the kernel
  long faults = 0;      // minor page faults
  int clips = 0;        // clips finished "ready"
  int64_t bytes = 0;    // their bytes
};

// The host side: 8 recorders on the paced stream, each writing one clip for the stream's length.
// With warmup > 0 the recorders first run for that long uncounted (their rings filled and grown,
// their pages touched: what a recorder that has been running pays no more), then the count
// starts and each clip begins a pre-roll later, so that its bytes are about those ingested in
// the counted time.
rtRound hostRealtime(const std::string& addr, const std::string& dir, int seconds, int warmup = 0) {
  auto h = host::on(addr);
  auto fs = std::make_shared<pathFS>(dir, recoverClipFile);
  std::vector<std::shared_ptr<clipRecorder>> recs;
  std::vector<std::thread> loops;
  double cpu0 = cpuSeconds(RUSAGE_SELF), sys0 = sysSeconds(RUSAGE_SELF);
  long flt0 = minorFaults(RUSAGE_SELF);
  const auto t0 = clk::now();
  for (int i = 0; i < kRecorders; ++i) {
    auto rec = clipRecorder::make(h, "cam" + std::to_string(i));
    rec->sleep = [](const Context&, Duration, const signalChan*) { return false; };  // one connection
    recs.push_back(rec);
    loops.emplace_back([rec] { rec->run(); });
  }
  std::vector<std::shared_ptr<clipWriter>> ws;
  if (warmup > 0) {
    for (int i = 0; i < kRecorders; ++i)
      for (int k = 0; k < 500 && recs[i]->stateCopy().status != "ready"; ++k) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_until(t0 + std::chrono::seconds(warmup));
    cpu0 = cpuSeconds(RUSAGE_SELF), sys0 = sysSeconds(RUSAGE_SELF);
    flt0 = minorFaults(RUSAGE_SELF);
    std::this_thread::sleep_for(clipPreRoll);
  }
  for (int i = 0; i < kRecorders; ++i) {
    for (int k = 0; k < 500 && recs[i]->stateCopy().status != "ready"; ++k) std::this_thread::sleep_for(10ms);
    detectEvent ev;
    char id[40];
    std::snprintf(id, sizeof id, "0b6f3c1e-8a2d-4e5f-9a7b-%012d", i);
    ev.ID = id;
    ev.Camera = recs[i]->camera();
    ev.StartedAt = systemClock()->wall();
    auto b = recs[i]->beginIn(true, clipFolderRef{"", fs, [] {}}, ev);
    ws.push_back(b.writer);
  }
  std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds - 1));
  for (int i = 0; i < kRecorders; ++i) recs[i]->finish(ws[i], "ready", "", false);
  {
    std::unique_lock lk(h->mu);
    h->cv.wait_for(lk, 30s, [&] { return h->results.size() >= size_t(kRecorders); });
  }
  rtRound r;
  r.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  r.sys = sysSeconds(RUSAGE_SELF) - sys0;
  r.faults = minorFaults(RUSAGE_SELF) - flt0;
  {
    std::lock_guard lk(h->mu);
    for (auto& x : h->results)
      if (x.state == "ready") ++r.clips, r.bytes += x.bytes;
  }
  for (auto& rec : recs) rec->stop();
  for (auto& t : loops) t.join();
  return r;
}

// The reference: 8 ffmpeg copies of the same stream to .part files, each then synced and renamed.
rtRound ffmpegRealtime(const std::string& addr, const std::string& dir) {
  double self0 = cpuSeconds(RUSAGE_THREAD), kids0 = cpuSeconds(RUSAGE_CHILDREN);
  double sys0 = sysSeconds(RUSAGE_THREAD), ksys0 = sysSeconds(RUSAGE_CHILDREN);
  long flt0 = minorFaults(RUSAGE_THREAD), kflt0 = minorFaults(RUSAGE_CHILDREN);
  std::vector<pid_t> pids;
  std::vector<std::string> parts;
  const std::string url = "http://" + addr + "/api/stream.mp4";
  for (int i = 0; i < kRecorders; ++i) {
    parts.push_back(dir + "/ref" + std::to_string(i) + ".mp4.part");
    // Spawned, not forked: a fork would write-protect this process's pages (see servePaced).
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-i", url,
                                      "-c", "copy", "-f", "mp4", "-y", parts.back()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) == 0) pids.push_back(pid);
  }
  rtRound r;
  for (size_t i = 0; i < pids.size(); ++i) {
    int st = 0;
    ::waitpid(pids[i], &st, 0);
    int fd = ::open(parts[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::fdatasync(fd);
    r.bytes += ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    std::string final = parts[i].substr(0, parts[i].size() - 5);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0 && ::rename(parts[i].c_str(), final.c_str()) == 0) ++r.clips;
  }
  r.cpu = cpuSeconds(RUSAGE_THREAD) - self0 + cpuSeconds(RUSAGE_CHILDREN) - kids0;
  r.sys = sysSeconds(RUSAGE_THREAD) - sys0 + sysSeconds(RUSAGE_CHILDREN) - ksys0;
  r.faults = minorFaults(RUSAGE_THREAD) - flt0 + minorFaults(RUSAGE_CHILDREN) - kflt0;
  return r;
}

// The floor: what no recorder can avoid. 8 threads each read the same paced stream as go2rtc's
// client does (non-blocking recv, poll when it would block) into a 256 KiB buffer, write it to a
// .part whenever the buffer is full, then fdatasync and rename. No parsing, no ring, no queue.
rtRound bareRealtime(const std::string& addr, const std::string& dir) {
  const auto colon = addr.rfind(':');
  const int port = std::atoi(addr.c_str() + colon + 1);
  std::mutex mu;
  rtRound r;
  std::vector<std::thread> ts;
  for (int i = 0; i < kRecorders; ++i)
    ts.emplace_back([&, i] {
      double cpu0 = cpuSeconds(RUSAGE_THREAD), sys0 = sysSeconds(RUSAGE_THREAD);
      long flt0 = minorFaults(RUSAGE_THREAD);
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(port));
      const std::string req = "GET /api/stream.mp4 HTTP/1.1\r\nHost: " + addr + "\r\n\r\n";
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !sendAll(c, req.data(), req.size())) {
        ::close(c);
        return;
      }
      const std::string part = dir + "/bare" + std::to_string(i) + ".mp4.part";
      int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      std::vector<char> buf(clipWriteBuf);
      size_t have = 0;
      int64_t total = 0;
      bool ok = fd >= 0;
      for (;;) {
        // Blocking receives, as the host's stream reader makes them.
        ssize_t k = ::recv(c, buf.data() + have, buf.size() - have, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k > 0) have += size_t(k);
        if (have == buf.size() || (k <= 0 && have > 0)) {
          ok = ok && ::write(fd, buf.data(), have) == ssize_t(have);
          total += int64_t(have);
          have = 0;
        }
        if (k <= 0) break;
      }
      ::close(c);
      ok = ok && ::fdatasync(fd) == 0;
      if (fd >= 0) ::close(fd);
      ok = ok && ::rename(part.c_str(), part.substr(0, part.size() - 5).c_str()) == 0;
      std::lock_guard lk(mu);
      r.cpu += cpuSeconds(RUSAGE_THREAD) - cpu0;
      r.sys += sysSeconds(RUSAGE_THREAD) - sys0;
      r.faults += minorFaults(RUSAGE_THREAD) - flt0;
      r.clips += ok;
      r.bytes += total;
    });
  for (auto& t : ts) t.join();
  return r;
}

// One ingest of the whole stream; seconds, and allocations made meanwhile.
std::pair<double, uint64_t> ingest(const std::string& addr) {
  auto h = host::on(addr);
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

// The ingest phase: the recorder against ffmpeg reading the same stream as fast as each can.
bool ingestPhase(std::string& dir) {
  auto input = makeInput(dir);
  if (input.empty()) {
    std::printf("clip_recorder_bench: no input (ffmpeg missing?)\n");
    return false;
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
  return true;
}

}  // namespace

int main() {
  // The host's own allocation policy (src/app/main.cpp): blocks of 1 MiB and more (rings, the
  // large pool classes) are mapped on their own, so each new one faults its pages in as the
  // host's do, and each one freed goes back.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The real-time server first (see servePaced).
  int lifeline[2], portPipe[2], orders[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0 || ::pipe2(portPipe, O_CLOEXEC) != 0 || ::pipe2(orders, O_CLOEXEC) != 0)
    return 0;
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(lifeline[1]);
    ::close(orders[1]);
    servePaced(orders[0], lifeline[0], portPipe[1]);
  }
  ::close(lifeline[0]);
  ::close(orders[0]);
  // KRV_REC_BENCH_INGEST=0 skips the ingest phase, KRV_REC_BENCH_REF=0 the real-time reference
  // and floor (to profile the host side alone).
  auto on = [](const char* name) { return !std::getenv(name) || std::atoi(std::getenv(name)) != 0; };
  const bool doIngest = on("KRV_REC_BENCH_INGEST"), doRef = on("KRV_REC_BENCH_REF");
  std::string dir;
  if (doIngest && !ingestPhase(dir)) return 0;

  // ---- the whole write path at real time ----
  int seconds = 45, rounds = 2;
  if (const char* e = std::getenv("KRV_REC_BENCH_SECONDS")) seconds = std::max(5, std::atoi(e));
  if (const char* e = std::getenv("KRV_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(e));
  char tmpl[] = "/tmp/krv-rec-rt-XXXXXX";
  std::string rtDir = ::mkdtemp(tmpl);
  auto rt = makeRealtimeInput(rtDir, seconds + 2);
  if (rt.empty()) {
    std::printf("clip_recorder_bench: no real-time input (ffmpeg missing?)\n");
  } else {
    const double span = double(seconds + 2);
    const std::string path = rtDir + "/rt.mp4";
    if (::write(orders[1], &span, sizeof span) != sizeof span || ::write(orders[1], path.c_str(), path.size()) <= 0)
      return 0;
    int port = 0;
    if (::read(portPipe[0], &port, sizeof port) == sizeof port && port > 0) {
      const std::string addr = "127.0.0.1:" + std::to_string(port);
      std::printf("real time: %d x 1080p %.1f Mbit/s for %d s, taken in turns\n", kRecorders,
                  double(rt.size()) * 8 / 1e6 / double(seconds + 2), seconds);
      std::vector<double> ratios, warmRatios;
      for (int i = 0; i < rounds; ++i) {
        std::string l0 = loadNow();
        std::string hd = rtDir + "/host" + std::to_string(i), rd = rtDir + "/ref" + std::to_string(i);
        std::filesystem::create_directories(hd);
        std::filesystem::create_directories(rd);
        auto h = hostRealtime(addr, hd, seconds);
        std::filesystem::remove_all(hd);
        std::filesystem::create_directories(hd);
        auto hw = hostRealtime(addr, hd, seconds, std::min(kWarmup, seconds / 2));
        auto f = doRef ? ffmpegRealtime(addr, rd) : rtRound{};
        auto b = doRef ? bareRealtime(addr, rd) : rtRound{};
        // Per MB written: the host's clips begin once its recorder is ready and end a second
        // early, ffmpeg and the floor copy the whole stream.
        auto perMB = [](const rtRound& x) { return x.bytes > 0 ? x.cpu / (double(x.bytes) / 1e6) * 1e3 : 0; };
        auto show = [&](const char* name, const rtRound& x) {
          std::printf("  %-9s %.2f s CPU (%.2f s kernel, %ld page faults), %d clips, %.1f MB: %.2f ms/MB\n", name, x.cpu,
                      x.sys, x.faults, x.clips, double(x.bytes) / 1e6, perMB(x));
        };
        const double hPer = perMB(h), hwPer = perMB(hw), fPer = perMB(f), bPer = perMB(b);
        const double ratio = hPer > 0 ? fPer / hPer : 0, warmRatio = hwPer > 0 ? fPer / hwPer : 0;
        ratios.push_back(ratio);
        warmRatios.push_back(warmRatio);
        std::printf("round %d, load %s -> %s\n", i + 1, l0.c_str(), loadNow().c_str());
        show("host", h);
        show("host warm", hw);
        show("ffmpeg", f);
        show("floor", b);
        std::printf("  %.2fx less CPU per MB than ffmpeg, %.2fx with the recorders warm (goal >= 5x; the floor's own: %.2fx)\n",
                    ratio, warmRatio, bPer > 0 ? fPer / bPer : 0);
        std::filesystem::remove_all(hd);
        std::filesystem::remove_all(rd);
      }
      std::sort(ratios.begin(), ratios.end());
      std::sort(warmRatios.begin(), warmRatios.end());
      std::printf("median %.2fx less CPU over %d rounds; %.2fx with the recorders warm\n", ratios[ratios.size() / 2],
                  rounds, warmRatios[warmRatios.size() / 2]);
    }
  }
  ::close(orders[1]);
  ::close(lifeline[1]);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(rtDir);
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
