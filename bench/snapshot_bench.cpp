// Sixteen snapshot cameras through the detection runtime against a bare loop, in one run.
//
// A child process serves a 1920x1080 JPEG of about KRV_BENCH_JPEG_KB (default 84) KB (two frames
// with a moving box, taken in turn; the quality is picked to meet the size) on 127.0.0.10 to
// 127.0.0.25, HTTP/1.1 with keep-alive, behind Digest (qop auth, the response checked, a request
// without valid credentials answered 401 with a challenge). Then, in alternating rounds:
//   runtime    the detection manager with 16 cameras in mode "motion", source "snapshot": runners,
//              snapshot sources (the camera-pinned client), the decode pool and the detector, at
//              their own pacing, for KRV_BENCH_SECONDS (default 20) seconds;
//   reference  one thread with bare libcurl (one kept handle per camera, Digest) and a TurboJPEG
//              grey decode, taking the cameras in turn at the runtime's own pace: one picture every
//              period / 16, sleeping between pictures, for as long. It wakes as often as the
//              runtime's sources do together, so it pays the same cold caches per picture;
//   back to back  the same bare work with no waits (hot caches): a second line that shows what
//              the pacing alone costs.
// CPU per picture is getrusage time (the whole process for the runtime, the thread for the
// references; the server's CPU is its own process's). The detector's own cost per picture is timed
// apart, outside the references, so the share of the runtime that is detection shows. Prints the
// ratio to the paced reference (goal <= 1.2), and to the back-to-back one, with the load average, the
// requests per picture each side made, the most decodes at once against the pool's size, the decode
// load in ms/s against the 150 ms/s slow-down threshold, and the peak RSS. Pin the run to the cores
// to compare on, e.g. `taskset -c 2,3 snapshot_bench` (the cameras inherit them). Never fails a
// build; exits 1 only when the set-up cannot be made.
#include <curl/curl.h>
#include <turbojpeg.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cameras/rtsp.h"
#include "detection/detect_jpeg.h"
#include "detection/detect_manager.h"
#include "detection/detect_motion.h"
#include "detection/detect_snapshot.h"

#include "bench_load.h"

using namespace krv;
using namespace std::chrono_literals;

namespace {

constexpr int kCameras = 16;
constexpr int kW = 1920, kH = 1080;
constexpr const char* kUser = "bench";
constexpr const char* kPass = "s3cret";
constexpr const char* kRealm = "cam";
constexpr const char* kNonce = "5f2b8c7e9d1a4b3c";


std::string camIP(int i) { return "127.0.0." + std::to_string(10 + i); }

// Two frames of a noisy gradient with a box that moves between them, each at the quality that
// brings it nearest to `targetBytes`.
std::vector<std::string> makeFrames(size_t targetBytes) {
  std::vector<std::string> out;
  tjhandle c = tjInitCompress();
  std::vector<unsigned char> rgb(size_t(kW) * kH * 3);
  uint32_t seed = 12345;
  for (int f = 0; f < 2; ++f) {
    int bx = 400 + f * 300, by = 300;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        seed = seed * 1664525u + 1013904223u;
        int noise = int(seed >> 28) - 8;
        bool box = x >= bx && x < bx + 240 && y >= by && y < by + 240;
        int base = box ? 230 : (x * 255 / kW + y * 64 / kH);
        unsigned char* p = &rgb[(size_t(y) * kW + x) * 3];
        p[0] = static_cast<unsigned char>(std::clamp(base + noise, 0, 255));
        p[1] = static_cast<unsigned char>(std::clamp(base / 2 + 60 + noise, 0, 255));
        p[2] = static_cast<unsigned char>(std::clamp(255 - base + noise, 0, 255));
      }
    std::string best;
    for (int q = 95; q >= 10; q -= 5) {
      unsigned char* jpg = nullptr;
      unsigned long size = 0;
      tjCompress2(c, rgb.data(), kW, 0, kH, TJPF_RGB, &jpg, &size, TJSAMP_420, q, 0);
      std::string cur(reinterpret_cast<char*>(jpg), size);
      tjFree(jpg);
      auto off = [&](const std::string& x) { return x.size() > targetBytes ? x.size() - targetBytes : targetBytes - x.size(); };
      if (best.empty() || off(cur) < off(best)) best = std::move(cur);
      if (size <= targetBytes) break;
    }
    out.push_back(std::move(best));
  }
  tjDestroy(c);
  return out;
}

// ---- the cameras: a child process, one listener per address, one thread per connection ----

// Requests and refusals the cameras saw, all of them together.
struct camCounts {
  std::atomic<uint64_t> requests{0}, refused{0};
};

// Whether a request head carries a valid Digest answer to the cameras' challenge.
bool digestOK(const std::string& head) {
  size_t at = 0;
  for (;;) {
    at = head.find("\r\n", at);
    if (at == std::string::npos) return false;
    at += 2;
    if (head.compare(at, 22, "Authorization: Digest ") == 0) break;
  }
  size_t e = head.find("\r\n", at);
  auto m = parseDigestChallenge(std::string_view(head).substr(at + 22, e - at - 22));
  if (!m) return false;
  auto get = [&](const char* k) { auto it = m->find(k); return it == m->end() ? std::string() : it->second; };
  if (get("username") != kUser || get("nonce") != kNonce || get("uri").empty()) return false;
  return get("response") == digestResponse(kUser, kRealm, kPass, "GET", get("uri"), kNonce, get("nc"), get("cnonce"),
                                           get("qop"));
}

void serveConn(int fd, const std::vector<std::string>& frames, std::atomic<uint64_t>& turn, camCounts& counts) {
  std::string in;
  char buf[4096];
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, size_t(n));
    }
    std::string reqHead = in.substr(0, end + 4);
    in.erase(0, end + 4);
    counts.requests.fetch_add(1);
    if (!digestOK(reqHead)) {
      counts.refused.fetch_add(1);
      std::string h = std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"") + kRealm +
                      "\", qop=\"auth\", nonce=\"" + kNonce + "\"\r\nContent-Length: 0\r\n\r\n";
      if (::send(fd, h.data(), h.size(), MSG_NOSIGNAL) < 0) break;
      continue;
    }
    const std::string& body = frames[turn.fetch_add(1) & 1];
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: keep-alive\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) break;
    size_t off = 0;
    while (off < body.size()) {
      ssize_t n = ::send(fd, body.data() + off, body.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
  }
  ::close(fd);
}

[[noreturn]] void runCameras(const std::vector<std::string>& frames, int lifeline, int portOut, camCounts* counts) {
  std::vector<int> fds;
  int port = 0;
  for (int i = 0; i < kCameras; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, camIP(i).c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) _exit(2);
    if (port == 0) {
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin_port);
    }
    fds.push_back(fd);
  }
  if (::write(portOut, &port, sizeof port) != sizeof port) _exit(2);
  static std::atomic<uint64_t> turns[kCameras];
  for (int i = 0; i < kCameras; ++i)
    std::thread([fd = fds[i], &frames, i, counts] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread(serveConn, c, std::cref(frames), std::ref(turns[i]), std::ref(*counts)).detach();
      }
    }).detach();
  char b;
  while (::read(lifeline, &b, 1) > 0) {
  }
  _exit(0);
}

long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct runtimeRound {
  uint64_t pictures = 0;
  uint64_t requests = 0, refused = 0;
  double cpu = 0, wall = 0, decodeMsPerS = 0;
  int peak = 0, pool = 0;
};

std::string snapURL(int port, int i) { return "http://" + camIP(i) + ":" + std::to_string(port) + "/snap.jpg"; }

runtimeRound runRuntime(int port, Duration length, const camCounts& counts) {
  std::string dir = "/tmp/krv-snapbench-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::vector<camRecord> cams;
  for (int i = 0; i < kCameras; ++i) {
    camRecord r;
    r.name = "cam" + std::to_string(i);
    r.label = r.name;
    r.ip = camIP(i);
    r.port = 554;
    r.rtspURL = std::string("rtsp://") + kUser + ":" + kPass + "@" + camIP(i) + ":554/s";
    r.order = i;
    cams.push_back(r);
  }
  auto decoded = std::make_shared<std::atomic<uint64_t>>(0);
  detectHooks h;
  h.records = [cams] { return cams; };
  detectManagerOpts o;
  o.powerFn = [] { return false; };
  o.sourceFactory = [port, decoded](const std::string&, const camRecord& rec, sourceEnv env) -> std::shared_ptr<motionSource> {
    int i = std::stoi(rec.name.substr(3));
    auto onDecode = env.OnDecode;
    env.OnDecode = [onDecode, decoded](Duration d) {
      decoded->fetch_add(1);
      if (onDecode) onDecode(d);
    };
    std::string url = snapURL(port, i);
    return std::make_shared<snapshotSource>(rec, std::move(env), newSnapshotHTTP(10s, rec.ip),
                                            [url](const Context&, const camRecord&) -> Result<std::string> { return url; });
  };
  auto m = detectManager::create(h, dir, o);
  camSettingsPatch p;
  p.Mode = "motion";
  p.Source = "snapshot";
  for (const auto& c : cams)
    if (!m->setCamera(c.name, p)) std::fprintf(stderr, "camera %s not set\n", c.name.c_str());
  m->start(Context::background());
  // Let every source make its first connection and learn its pace before measuring.
  std::this_thread::sleep_for(3s);
  uint64_t pics0 = decoded->load();
  uint64_t q0 = counts.requests.load(), n0 = counts.refused.load();
  int64_t ns0 = m->core()->decodeNs.load();
  double cpu0 = cpuSeconds(RUSAGE_SELF);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(length);
  runtimeRound r;
  r.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.pictures = decoded->load() - pics0;
  r.requests = counts.requests.load() - q0;
  r.refused = counts.refused.load() - n0;
  r.decodeMsPerS = double(m->core()->decodeNs.load() - ns0) / 1e6 / r.wall;
  r.peak = m->core()->poolP->peak();
  r.pool = m->core()->poolP->size();
  m->stop();
  m->detach();
  std::filesystem::remove_all(dir);
  return r;
}

size_t onCurlBody(char* p, size_t sz, size_t n, void* ud) {
  auto* v = static_cast<std::string*>(ud);
  v->append(p, sz * n);
  return sz * n;
}

struct refRound {
  uint64_t pictures = 0;
  double cpu = 0;
  double detectMs = 0;  // the detector's CPU per picture, timed apart
  uint64_t requests = 0, refused = 0;
};

// Bare libcurl fetches with a TurboJPEG grey decode: one kept handle per camera (Digest learned
// on the first request), one decoder and one plane. Used from one thread at a time.
struct bareFetcher {
  std::vector<CURL*> handles;
  std::vector<std::string> urls;
  std::string body;
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> y = std::vector<uint8_t>(size_t(kW) * kH);
  int w = 0, h = 0;

  bareFetcher(int port, const std::vector<int>& cams) {
    body.reserve(1 << 20);
    urls.reserve(cams.size());
    for (int i : cams) {
      CURL* c = curl_easy_init();
      urls.push_back(snapURL(port, i));
      curl_easy_setopt(c, CURLOPT_URL, urls.back().c_str());
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
      curl_easy_setopt(c, CURLOPT_USERNAME, kUser);
      curl_easy_setopt(c, CURLOPT_PASSWORD, kPass);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onCurlBody);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
      handles.push_back(c);
    }
  }
  ~bareFetcher() {
    tjDestroy(tj);
    for (auto* c : handles) curl_easy_cleanup(c);
  }
  bareFetcher(const bareFetcher&) = delete;
  bareFetcher& operator=(const bareFetcher&) = delete;

  // Fetches and decodes one picture of the camera at `slot` (an index into the cameras given).
  bool one(size_t slot) {
    body.clear();
    long code = 0;
    if (curl_easy_perform(handles[slot]) != CURLE_OK) return false;
    curl_easy_getinfo(handles[slot], CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return false;
    int sub = 0, cs = 0;
    auto* data = reinterpret_cast<const unsigned char*>(body.data());
    if (tjDecompressHeader3(tj, data, body.size(), &w, &h, &sub, &cs) != 0) return false;
    if (y.size() < size_t(w) * h) y.resize(size_t(w) * h);
    return tjDecompress2(tj, data, body.size(), y.data(), w, w, h, TJPF_GRAY, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) == 0;
  }
};

std::vector<int> allCameras() {
  std::vector<int> v(kCameras);
  for (int i = 0; i < kCameras; ++i) v[size_t(i)] = i;
  return v;
}

// Back to back: one thread takes the cameras in turn, with hot caches and no waits.
refRound runReference(int port, uint64_t pictures, const camCounts& counts) {
  refRound out;
  std::thread([&] {
    bareFetcher f(port, allCameras());
    // One warm-up turn: connections made and Digest learned.
    for (size_t i = 0; i < kCameras; ++i) f.one(i);
    uint64_t q0 = counts.requests.load(), n0 = counts.refused.load();
    double cpu0 = cpuSeconds(RUSAGE_THREAD);
    for (uint64_t k = 0; k < pictures; ++k)
      if (f.one(size_t(k % kCameras))) ++out.pictures;
    out.cpu = cpuSeconds(RUSAGE_THREAD) - cpu0;
    out.requests = counts.requests.load() - q0;
    out.refused = counts.refused.load() - n0;
    // The detector alone, on the last picture, past its warm-up.
    motionDetector det("medium");
    decodedImage img;
    img.kind = decodedImage::Kind::Gray;
    img.y = f.y.data();
    img.ySize = size_t(f.w) * f.h;
    img.width = f.w;
    img.height = f.h;
    img.stride = f.w;
    motionResult r;
    for (int i = 0; i < 20; ++i) det.processImage(img, r);
    constexpr int kDetRuns = 200;
    double d0 = cpuSeconds(RUSAGE_THREAD);
    for (int i = 0; i < kDetRuns; ++i) det.processImage(img, r);
    out.detectMs = (cpuSeconds(RUSAGE_THREAD) - d0) / kDetRuns * 1e3;
  }).join();
  return out;
}

// The reference the goal is measured against: one thread takes the cameras in turn at the
// runtime's pace, one picture every `period` / 16, sleeping between pictures, for `length`. The
// same bare work as runReference, so the two differ only in the pacing: what waking up for each
// picture costs, which no paced source avoids.
refRound runPacedReference(int port, Duration period, Duration length, const camCounts& counts) {
  refRound out;
  std::thread([&] {
    bareFetcher f(port, allCameras());
    for (size_t i = 0; i < kCameras; ++i) f.one(i);  // connections made and Digest learned
    const Duration step = period / kCameras;
    auto next = std::chrono::steady_clock::now() + step;
    const auto end = next + length;
    uint64_t q0 = counts.requests.load(), n0 = counts.refused.load();
    double cpu0 = cpuSeconds(RUSAGE_THREAD);
    for (uint64_t k = 0; next < end; ++k, next += step) {
      std::this_thread::sleep_until(next);
      if (f.one(size_t(k % kCameras))) ++out.pictures;
    }
    out.cpu = cpuSeconds(RUSAGE_THREAD) - cpu0;
    out.requests = counts.requests.load() - q0;
    out.refused = counts.refused.load() - n0;
  }).join();
  return out;
}

}  // namespace

int main() {
  size_t targetKB = 84;
  if (const char* s = std::getenv("KRV_BENCH_JPEG_KB")) targetKB = size_t(std::max(8, std::atoi(s)));
  auto frames = makeFrames(targetKB * 1000);
  // The cameras' counters, shared with their process.
  void* shared = ::mmap(nullptr, sizeof(camCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  auto* counts = new (shared) camCounts;
  int lifeline[2], portPipe[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0 || ::pipe2(portPipe, O_CLOEXEC) != 0) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(lifeline[1]);
    runCameras(frames, lifeline[0], portPipe[1], counts);
  }
  ::close(lifeline[0]);
  int port = 0;
  if (::read(portPipe[0], &port, sizeof port) != sizeof port || port == 0) {
    std::fprintf(stderr, "the cameras did not start (127.0.0.10-25 must be bindable)\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int seconds = 20, rounds = 2;
  if (const char* s = std::getenv("KRV_BENCH_SECONDS")) seconds = std::max(1, std::atoi(s));
  if (const char* s = std::getenv("KRV_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(s));
  std::printf("16 snapshot cameras behind Digest, %dx%d JPEG (%zu and %zu bytes), %d s per runtime round\n", kW, kH,
              frames[0].size(), frames[1].size(), seconds);
  long rssAfterRuntime = 0;
  std::vector<double> ratios, backRatios;
  for (int round = 0; round < rounds; ++round) {
    std::string load0 = loadNow();
    auto rt = runRuntime(port, std::chrono::seconds(seconds), *counts);
    if (round == 0) rssAfterRuntime = peakRSSKiB();
    if (rt.pictures == 0) {
      std::printf("round %d: the runtime made no pictures\n", round + 1);
      continue;
    }
    // The runtime's own pace per camera, so that the paced reference wakes as often.
    const auto period = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(rt.wall * kCameras / double(rt.pictures)));
    auto paced = runPacedReference(port, period, std::chrono::seconds(seconds), *counts);
    std::string load1 = loadNow();
    auto back = runReference(port, std::max<uint64_t>(rt.pictures, 64), *counts);
    if (paced.pictures == 0 || back.pictures == 0) {
      std::printf("round %d: no reference pictures (paced %llu, back to back %llu)\n", round + 1,
                  static_cast<unsigned long long>(paced.pictures), static_cast<unsigned long long>(back.pictures));
      continue;
    }
    double perRT = rt.cpu / double(rt.pictures) * 1e3, perPaced = paced.cpu / double(paced.pictures) * 1e3;
    double perBack = back.cpu / double(back.pictures) * 1e3;
    ratios.push_back(perRT / perPaced);
    backRatios.push_back(perRT / perBack);
    std::printf(
        "round %d: runtime %llu pictures in %.1f s, %.3f ms CPU each; reference (one thread, paced, one picture "
        "per %.1f ms) %llu pictures, %.3f ms CPU each; ratio %.2f (goal <= 1.2); load %s -> %s\n"
        "         beyond the reference %.3f ms per picture, of which the detector %.3f ms; back to back (one "
        "thread, no waits) %.3f ms each, runtime / back to back %.2f\n"
        "         requests (refused) per picture: runtime %.2f (%.3f), reference %.2f (%.3f); most decodes at once "
        "%d (pool %d); decode load %.0f ms/s (slow-down above 150 ms/s)\n",
        round + 1, static_cast<unsigned long long>(rt.pictures), rt.wall, perRT,
        std::chrono::duration<double, std::milli>(period).count() / kCameras,
        static_cast<unsigned long long>(paced.pictures), perPaced, perRT / perPaced, load0.c_str(), load1.c_str(),
        perRT - perPaced, back.detectMs, perBack, perRT / perBack, double(rt.requests) / double(rt.pictures),
        double(rt.refused) / double(rt.pictures), double(paced.requests) / double(paced.pictures),
        double(paced.refused) / double(paced.pictures), rt.peak, rt.pool, rt.decodeMsPerS);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  if (!ratios.empty())
    std::printf("median ratio %.2f over %zu rounds (range %.2f-%.2f); runtime / back to back %.2f\n", median(ratios),
                ratios.size(), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), median(backRatios));
  std::printf("peak RSS %ld KiB after the first runtime round (the runtime's); %ld KiB at the end\n", rssAfterRuntime,
              peakRSSKiB());
  ::close(lifeline[1]);
  ::waitpid(child, nullptr, 0);
  return 0;
}
