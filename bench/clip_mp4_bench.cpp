// Clip recording's per-fragment path, measured on a 60 s 1080p H.264 stream from ffmpeg:
//  - writing a clip (parse, renumber, rebase, gathered write, sync, rename) against
//    `ffmpeg -c copy -f mp4` remuxing the same input, timed in the same run (ratio printed), and
//    the whole path with its fdatasync against ffmpeg's output synced the same way on the same
//    disk; once with a fragment per second and once with the same stream cut per frame (as go2rtc
//    sends it);
//  - heap allocations per fragment in steady state (operator new is counted here);
//  - the memory of 8 pre-roll rings fed at 8 Mbit/s;
//  - Google Benchmark figures for parseFragment and the in-memory rewrite.
// Input: KRV_CLIP_BENCH_INPUT, else made with ffmpeg in a temporary folder. Never fails a build.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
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

#include "clips/clip_mp4.h"
#include "clips/clip_ring.h"
#include "clips/clip_writer.h"

#include "alloc_count.h"

namespace {

using namespace krv;
using bytes = std::vector<uint8_t>;
using clk = std::chrono::steady_clock;

struct pair {
  bytesView moof, mdat;
};

struct input {
  std::string path;
  bytes file;
  bytes init;
  mp4Init in;
  std::vector<pair> frags;
};

input gIn;
std::string gTmp;

int sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool load(const std::string& path) {
  gIn.path = path;
  std::ifstream f(path, std::ios::binary);
  gIn.file.assign(std::istreambuf_iterator<char>(f), {});
  bytesView b(gIn.file);
  size_t off = 0;
  size_t moof = SIZE_MAX, moofLen = 0;
  while (b.size() - off >= 8) {
    auto h = mp4Header(b, off, b.size());
    if (!h) break;
    size_t n = size_t(h->size);
    if (h->type == boxFtyp || h->type == boxMoov) gIn.init.insert(gIn.init.end(), b.begin() + off, b.begin() + off + n);
    if (h->type == boxMoof) moof = off, moofLen = n;
    if (h->type == boxMdat && moof != SIZE_MAX) {
      gIn.frags.push_back({b.subspan(moof, moofLen), b.subspan(off, n)});
      moof = SIZE_MAX;
    }
    off += n;
  }
  auto in = parseInit(gIn.init);
  if (!in) {
    std::fprintf(stderr, "input init: %s\n", in.error().message().c_str());
    return false;
  }
  gIn.in = *in;
  return !gIn.frags.empty();
}

// A folder that throws every byte away (allocation counting must not be skewed by the disk).
class nullFS final : public clipFS {
  struct sink final : clipWritable {
    Status write(const uint8_t*, size_t) override { return {}; }
    Status sync() override { return {}; }
    Status close() override { return {}; }
  };

 public:
  Result<std::unique_ptr<clipWritable>> Create(std::string_view) override {
    return std::unique_ptr<clipWritable>(std::make_unique<sink>());
  }
  Status FixAccess(std::string_view) override { return {}; }
  Result<std::vector<clipEnt>> List() override { return std::vector<clipEnt>{}; }
  Result<clipFD> Open(std::string_view) override { return fail(Error::os(ENOENT)); }
  Result<clipRecovered> Recover(std::string_view) override { return clipRecovered{}; }
  Status Remove(std::string_view) override { return {}; }
  Status Rename(std::string_view, std::string_view) override { return {}; }
  Result<clipEnt> Stat(std::string_view) override { return clipEnt{}; }
};

const std::string kID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// One whole clip: every fragment queued, the final request, the worker run to the renamed file.
clipWriteResult writeClip(std::shared_ptr<clipFS> fs) {
  auto in = std::make_shared<mp4Init>(gIn.in);
  clipWriteResult res;
  clipWriter w(kID, fs, nullptr, [&](const clipWriteResult& r) { res = r; });
  w.limit = SIZE_MAX;
  w.init = std::make_shared<bytes>(gIn.init);
  w.in = in;
  bool first = true;
  clipRing ring;  // the fragments are lent from a ring, as the recorder lends them
  for (const auto& p : gIn.frags) {
    auto f = parseFragment(p.moof, *in);
    if (!f) continue;
    if (first) w.base = f->Tfdt, first = false;
    ring.push(p.moof, p.mdat, frag{0, 0, {}, f->Track, f->Key, f->Tfdt, fragDur(f->Dur)});
    const frag& last = ring.at(ring.len() - 1);
    w.enqueue(ring.lend(last), last);
  }
  w.sendFinish({"ready", "", false});
  w.run(Context::background());
  return res;
}

double bestMs(int runs, const std::function<void()>& fn) {
  double best = 1e18;
  for (int i = 0; i < runs; i++) {
    auto t = clk::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(clk::now() - t).count());
  }
  return best;
}

// A folder over a real one whose files skip fdatasync: the page-cache cost of writing alone.
class noSyncFS final : public clipFS {
  struct file final : clipWritable {
    std::unique_ptr<clipWritable> w;
    Status write(const uint8_t* p, size_t n) override { return w->write(p, n); }
    Result<size_t> writeSome(std::span<const iovec> bufs) override { return w->writeSome(bufs); }
    Status sync() override { return {}; }
    Status close() override { return w->close(); }
  };

 public:
  explicit noSyncFS(std::shared_ptr<clipFS> real) : real_(std::move(real)) {}
  Result<std::unique_ptr<clipWritable>> Create(std::string_view n) override {
    auto w = real_->Create(n);
    if (!w) return w;
    auto f = std::make_unique<file>();
    f->w = std::move(*w);
    return std::unique_ptr<clipWritable>(std::move(f));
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

// What the writer does to each fragment in memory: a copy of its moof, the parse, both patches
// (the mdat is written from the ring's bytes as they lie).
void rewriteAll() {
  uint32_t seq = 0;
  uint64_t base = 0;
  bool first = true;
  std::vector<uint8_t> moof;
  for (const auto& p : gIn.frags) {
    moof.assign(p.moof.begin(), p.moof.end());
    auto f = parseFragment(moof, gIn.in);
    if (f) {
      if (first) base = f->Tfdt, first = false;
      putBe32(moof.data() + f->seqPos, ++seq);
      if (f->TfdtVer == 1) putBe64(moof.data() + f->tfdtPos, f->Tfdt - base);
      else putBe32(moof.data() + f->tfdtPos, uint32_t(f->Tfdt - base));
    }
    benchmark::DoNotOptimize(moof.data());
  }
}

void reportRemux(const char* shape) {
  const std::string out = gTmp + "/remux.mp4", dir = gTmp + "/clips";
  std::filesystem::create_directories(dir);
  const std::string ff = "ffmpeg -v error -nostdin -y -i '" + gIn.path + "' -c copy -f mp4 '" + out + "'";
  double ffMs = bestMs(3, [&] { sh(ff); });
  // The same remux written and flushed to the same disk as the writer's clip: ffmpeg, then
  // fdatasync of its output (coreutils sync -d), as the writer syncs before its rename.
  const std::string ffSync = ff + " && sync -d '" + out + "'";
  double ffSyncMs = bestMs(3, [&] { sh(ffSync); });
  double rwMs = bestMs(10, rewriteAll);
  auto folder = std::make_shared<pathFS>(dir, recoverClipFile);
  clipWriteResult r;
  double pageMs = bestMs(5, [&] { r = writeClip(std::make_shared<noSyncFS>(folder)); });
  double syncMs = bestMs(3, [&] { r = writeClip(folder); });
  std::printf("\n== clip writing vs ffmpeg remux of the same input (%s: %zu fragments, %.1f MB)\n", shape,
              gIn.frags.size(), gIn.file.size() / 1e6);
  std::printf("ffmpeg -c copy -f mp4 (process, read, write):  %9.2f ms\n", ffMs);
  std::printf("parse and rewrite every fragment (in memory):  %9.2f ms   ratio %6.1fx  (goal: at least 20x)\n", rwMs,
              ffMs / rwMs);
  std::printf("whole writer to a file, page cache only:       %9.2f ms   ratio %6.1fx\n", pageMs, ffMs / pageMs);
  std::printf("whole writer with fdatasync before the rename: %9.2f ms   ratio %6.1fx  (%s, %lld bytes; disk-bound)\n",
              syncMs, ffMs / syncMs, r.state.c_str(), (long long)r.bytes);
  std::printf("ffmpeg -c copy, then fdatasync of its output:  %9.2f ms\n", ffSyncMs);
  std::printf("whole writer with fdatasync vs ffmpeg + sync:   ratio %6.1fx  (goal: at least 5x; in memory %.1fx)\n",
              ffSyncMs / syncMs, ffMs / rwMs);
}

// Steady state of the fragment path: pool buffer, copy, parse, patch, queue, write, return;
// and the ring's push and trim. Counted over 10,000 fragments after a warm-up.
void reportAllocations() {
  auto in = std::make_shared<mp4Init>(gIn.in);
  clipWriter w(kID, std::make_shared<nullFS>(), nullptr, nullptr);
  w.limit = SIZE_MAX;
  w.init = std::make_shared<bytes>(gIn.init);
  w.in = in;
  w.base = 0;
  std::thread worker([&] { w.run(Context::background()); });
  clipRing ring;
  ring.reset(in->Video);
  bytes item;
  item.reserve(16 * 1024 * 1024);
  auto t = clipTime{};
  const auto deadline = clk::now() + std::chrono::seconds(60);  // every wait below is bounded
  auto feed = [&](size_t n) {
    for (size_t i = 0; i < n && clk::now() < deadline; i++) {
      const auto& p = gIn.frags[i % gIn.frags.size()];
      auto f = parseFragment(p.moof, *in);
      if (!f) continue;
      t += std::chrono::milliseconds(40);
      frag e{0, 0, t, f->Track, f->Key, f->Tfdt, fragDur(f->Dur)};
      ring.trim(t - clipRingKeep);
      ring.push(p.moof, p.mdat, e);
      const frag& last = ring.at(ring.len() - 1);
      while (!w.enqueue(ring.lend(last), last) && clk::now() < deadline) std::this_thread::yield();  // let it drain
    }
    while (w.queued() > 0 && clk::now() < deadline) std::this_thread::yield();
  };
  feed(2000);
  uint64_t before = gAllocs.load();
  const size_t n = 10000;
  feed(n);
  uint64_t allocs = gAllocs.load() - before;
  w.sendFinish({"ready", "", false});
  worker.join();
  std::printf("\n== steady state: %llu heap allocations over %zu fragments (%.4f per fragment)\n",
              (unsigned long long)allocs, n, double(allocs) / n);
}

// 8 cameras at 8 Mbit/s, 25 fragments a second, key frames every 1 s or 2 s: the rings' memory.
void reportRingMemory() {
  for (int gop : {1, 2, 4}) {
    const size_t fps = 25, perFrag = 8'000'000 / 8 / fps;  // 40 kB
    bytes moof(200, 0), mdat(perFrag - 200, 0);
    std::vector<std::unique_ptr<clipRing>> rings;
    for (int c = 0; c < 8; c++) {
      rings.push_back(std::make_unique<clipRing>());
      rings.back()->reset(1);
    }
    size_t evictions = 0, peakLive = 0;
    clipTime t{};
    for (size_t i = 0; i < 120 * fps; i++) {  // two minutes
      t += std::chrono::milliseconds(1000 / fps);
      for (auto& r : rings) {
        frag e{0, 0, t, 1, i % (fps * gop) == 0, i * 3600, 3600};
        r->trim(t - clipRingKeep);
        evictions += r->push(moof, mdat, e);
        size_t live = 0;
        for (size_t k = 0; k < r->len(); k++) live += r->at(k).n;
        peakLive = std::max(peakLive, live);
      }
    }
    size_t total = 0;
    for (auto& r : rings) total += r->capacity();
    std::printf("== rings, 8 cameras at 8 Mbit/s, key frame every %d s: %zu MiB in all (bound %zu MiB), "
                "peak live %.1f MB per ring, %zu evictions\n",
                gop, total >> 20, (8 * clipRingMax) >> 20, peakLive / 1e6, evictions);
  }
}

void BM_parseFragment(benchmark::State& st) {
  size_t i = 0;
  for (auto _ : st) {
    auto f = parseFragment(gIn.frags[i++ % gIn.frags.size()].moof, gIn.in);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_parseFragment);

// Copy the moof, parse, patch both fields, as the writer does: bytes/s of fragments rewritten.
void BM_rewriteFragment(benchmark::State& st) {
  size_t i = 0, total = 0;
  uint32_t seq = 0;
  std::vector<uint8_t> moof;
  for (auto _ : st) {
    const auto& p = gIn.frags[i++ % gIn.frags.size()];
    moof.assign(p.moof.begin(), p.moof.end());
    auto f = parseFragment(moof, gIn.in);
    putBe32(moof.data() + f->seqPos, ++seq);
    putBe64(moof.data() + f->tfdtPos, f->Tfdt);
    benchmark::DoNotOptimize(moof.data());
    total += p.moof.size() + p.mdat.size();
  }
  st.SetBytesProcessed(int64_t(total));
}
BENCHMARK(BM_rewriteFragment);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/krv-clipbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  gTmp = tmpl;
  std::string path;
  if (const char* p = std::getenv("KRV_CLIP_BENCH_INPUT")) {
    path = p;
  } else {
    path = gTmp + "/in.mp4";
    std::printf("making a 60 s 1080p H.264 input at 8 Mbit/s with ffmpeg...\n");
    std::fflush(stdout);
    int rc = sh("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 60 -c:v libx264 "
                "-preset ultrafast -pix_fmt yuv420p -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -b:v 8M -maxrate 8M "
                "-bufsize 4M -x264-params nal-hrd=cbr -video_track_timescale 90000 -f mp4 "
                "-movflags empty_moov+default_base_moof+frag_keyframe '" + path + "'");
    if (rc != 0) {
      std::fprintf(stderr, "ffmpeg could not make the input\n");
      return 0;
    }
  }
  if (!load(path)) {
    std::fprintf(stderr, "input is not fragmented MP4 with video\n");
    return 0;
  }
  benchmark::RunSpecifiedBenchmarks();
  reportRemux("one fragment per second");
  reportAllocations();
  reportRingMemory();
  // The same stream cut as go2rtc sends it, one moof+mdat per frame: many small fragments, where
  // the cost per write (not per byte) shows.
  const std::string perFrame = gTmp + "/per-frame.mp4";
  if (sh("ffmpeg -v error -nostdin -y -i '" + path + "' -c copy -f mp4 "
         "-movflags empty_moov+default_base_moof+frag_every_frame '" + perFrame + "'") == 0) {
    gIn = input{};
    if (load(perFrame)) reportRemux("one fragment per frame");
  }
  std::filesystem::remove_all(gTmp);
  return 0;
}
