// Detection hot paths against references measured in the same run:
//   - TurboJPEG grey decode + motion detector per picture (640x360, 1080p, 4K, quality 85), the
//     detector's share of the decode, its heap allocations per frame (operator new is counted),
//     and libjpeg-turbo's own tjbench decoding the same files;
//   - journal load of 50 MiB of day files against reading the same bytes, in this process (whose
//     heap is warm from writing the journal) and as the first work of a fresh process, as at the
//     host's start; then loads, reads and a plain memmem scan of every line (its id, revision and
//     end, the least a load must find) taken in turns, and fresh loads, each with its spread,
//     and the load average they ran under; for where the rest goes, the same reading on every
//     core the process may use, and faulting in as much fresh memory as a loaded store adds;
//   - a journal list over 20,000 events against sorting the same records in memory.
// Prints ratios; never fails. For a profiler: --make-journal DIR writes the 50 MiB journal only,
// --fresh-load DIR loads it once (printing its time and the resident KiB it added), --load-loop
// DIR N loads it N times in one process, --fresh-touch KIB faults in that much fresh memory.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/task.h"
#include "detection/detect_motion.h"
#include "detection/detect_store.h"

namespace fs = std::filesystem;
using namespace krv;

#include "alloc_count.h"

namespace {

struct Size {
  const char* name;
  int w, h;
};
const Size kSizes[] = {{"640x360", 640, 360}, {"1920x1080", 1920, 1080}, {"3840x2160", 3840, 2160}};

std::string gDir;
std::map<std::string, std::vector<std::vector<uint8_t>>> gJpegs;  // two frames per size
std::map<std::string, double> gTimes;                            // benchmark name -> ns per iteration
std::map<std::string, double> gCounters;

bool runCmd(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  return pclose(p) == 0;
}

// Two frames of a moving test pattern per size with sensor-like noise (a camera picture is never
// flat), as RGB from ffmpeg, compressed at quality 85.
bool makeJpegs() {
  for (const auto& s : kSizes) {
    std::string raw;
    std::string cmd = "ffmpeg -v error -nostdin -f lavfi -i testsrc2=s=" + std::string(s.name) +
                      ":r=5:d=1 -vf noise=alls=10:allf=t -frames:v 2 -f rawvideo -pix_fmt rgb24 -";
    if (!runCmd(cmd, &raw) || raw.size() != size_t(s.w) * s.h * 3 * 2) return false;
    tjhandle c = tjInitCompress();
    for (int f = 0; f < 2; ++f) {
      unsigned char* out = nullptr;
      unsigned long size = 0;
      auto* rgb = reinterpret_cast<const unsigned char*>(raw.data()) + size_t(f) * s.w * s.h * 3;
      if (tjCompress2(c, rgb, s.w, 0, s.h, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0) != 0) return false;
      gJpegs[s.name].emplace_back(out, out + size);
      if (f == 0) {
        std::ofstream(gDir + "/" + s.name + ".jpg", std::ios::binary).write(reinterpret_cast<char*>(out), long(size));
      }
      tjFree(out);
    }
    tjDestroy(c);
  }
  return true;
}

void decodeGrey(tjhandle d, const std::vector<uint8_t>& jpg, std::vector<uint8_t>& y, int& w, int& h) {
  int sub, cs;
  tjDecompressHeader3(d, jpg.data(), jpg.size(), &w, &h, &sub, &cs);
  y.resize(size_t(w) * h);
  tjDecompress2(d, jpg.data(), jpg.size(), y.data(), w, w, h, TJPF_GRAY, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS);
}

void BM_DecodeGrey(benchmark::State& st, const char* size) {
  tjhandle d = tjInitDecompress();
  std::vector<uint8_t> y;
  int w, h, i = 0;
  for (auto _ : st) {
    decodeGrey(d, gJpegs[size][i++ & 1], y, w, h);
    benchmark::DoNotOptimize(y.data());
  }
  tjDestroy(d);
}

void BM_Detect(benchmark::State& st, const char* size) {
  tjhandle d = tjInitDecompress();
  std::vector<uint8_t> y[2];
  int w, h;
  for (int i = 0; i < 2; ++i) decodeGrey(d, gJpegs[size][i], y[i], w, h);
  tjDestroy(d);
  auto det = std::make_unique<motionDetector>("medium");
  motionResult r;
  for (int i = 0; i < 8; ++i) det->processY(y[i & 1].data(), y[i & 1].size(), w, h, w, r);  // past warm-up
  uint64_t before = gAllocs.load();
  uint64_t frames = 0;
  int i = 0;
  for (auto _ : st) {
    const auto& p = y[i++ & 1];
    det->processY(p.data(), p.size(), w, h, w, r);
    benchmark::DoNotOptimize(r);
    ++frames;
  }
  st.counters["allocs_per_frame"] = frames ? double(gAllocs.load() - before) / double(frames) : 0;
}

// 50 MiB of day files: 31 days of realistic "ev" lines (open, close and clip revisions).
std::string gJournalDir;
uint64_t gJournalBytes = 0;

void makeJournal() {
  if (gJournalDir.empty()) gJournalDir = gDir + "/journal";
  fs::create_directories(gJournalDir + "/events");
  WallTime now = wallNow();
  const uint64_t perDay = 52428800 / 31;
  char id[40];
  uint64_t n = 0;
  for (int day = 30; day >= 0; --day) {
    WallTime base = std::chrono::floor<std::chrono::days>(now) - std::chrono::days(day);
    std::string text;
    while (text.size() < perDay) {
      detectEvent e;
      snprintf(id, sizeof id, "%08llx-0000-4000-8000-%012llx", (unsigned long long)n, (unsigned long long)n);
      e.ID = id;
      e.Rev = 1 + int64_t(n % 3);
      e.Camera = "cam-192-168-1-" + std::to_string(n % 16);
      e.Kind = "motion";
      e.Source = "snapshot";
      e.StartedAt = base + std::chrono::milliseconds((n * 577) % 86400000);
      e.EndedAt = e.StartedAt + std::chrono::seconds(12);
      e.Score = 0.1627906976744186;
      e.Cloud = "pending";
      e.CloudHost = "b7c1d2e3-0000-4000-8000-000000000001";
      e.Created = e.StartedAt;
      if (n % 3 == 2) {
        auto c = std::make_shared<clipInfo>();
        c->State = "ready";
        c->DurationMS = 15000;
        c->PreMS = 3000;
        c->Bytes = 4 << 20;
        c->Codec = "avc1.64001f";
        e.Clip = c;
      }
      text += detectEvLine(e, e.StartedAt + std::chrono::seconds(13));
      text += '\n';
      ++n;
    }
    std::ofstream(gJournalDir + "/events/" + detectDayName(base) + ".jsonl", std::ios::binary) << text;
    gJournalBytes += text.size();
  }
}

void BM_JournalLoad(benchmark::State& st) {
  for (auto _ : st) {
    eventStore s(gJournalDir);
    auto r = s.load();
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * gJournalBytes));
}

void BM_ReadSameBytes(benchmark::State& st) {
  std::vector<char> buf(1 << 18);
  for (auto _ : st) {
    uint64_t total = 0;
    for (auto& f : fs::directory_iterator(gJournalDir + "/events")) {
      FILE* fp = fopen(f.path().c_str(), "rb");
      size_t n;
      while ((n = fread(buf.data(), 1, buf.size(), fp)) > 0) total += n;
      fclose(fp);
    }
    benchmark::DoNotOptimize(total);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * gJournalBytes));
}

// A library reference for the parse itself: nlohmann's validating parse of every line.
void BM_AcceptSameBytes(benchmark::State& st) {
  std::vector<std::string> files;
  for (auto& f : fs::directory_iterator(gJournalDir + "/events")) {
    std::ifstream in(f.path(), std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (auto _ : st) {
    size_t ok = 0;
    for (const auto& text : files) {
      size_t p = 0;
      while (p < text.size()) {
        size_t nl = text.find('\n', p);
        if (nl == std::string::npos) nl = text.size();
        ok += nlohmann::json::accept(std::string_view(text).substr(p, nl - p));
        p = nl + 1;
      }
    }
    benchmark::DoNotOptimize(ok);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * gJournalBytes));
}

struct spread {
  double min = 0, median = 0, max = 0;
};
spread spreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// This program run again with only `args` to do: the first number of its output, over `runs`
// runs (and the second one's median in `second`), or all 0 when it could not be run.
spread freshRunsMs(const std::string& args, int runs, double* second = nullptr) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);  // the shell's own is another
  if (ec) return {};
  std::vector<double> ms, seconds;
  for (int run = 0; run < runs; ++run) {
    std::string cmd = "'" + self.string() + "' " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    double v = 0, w = 0;
    int got = std::fscanf(p, "%lf %lf", &v, &w);
    if (pclose(p) == 0 && got >= 1) {
      ms.push_back(v);
      if (got == 2) seconds.push_back(w);
    }
  }
  if (second) *second = spreadOf(std::move(seconds)).median;
  return spreadOf(std::move(ms));
}

// The first load of a fresh process, over five runs, and the resident memory it adds (KiB).
spread freshLoadMs(double* addedKiB) { return freshRunsMs("--fresh-load '" + gJournalDir + "'", 5, addedKiB); }

// Reading the same bytes on as many threads as the process may run on, each reading whole
// files in turn, in milliseconds over 9 rounds: the load's own reading, without its work.
spread parallelReadMs() {
  const int threads = int(usableCores());
  std::vector<std::string> files;
  for (auto& f : fs::directory_iterator(gJournalDir + "/events")) files.push_back(f.path());
  std::vector<double> ms;
  for (int round = 0; round < 9; ++round) {
    std::atomic<size_t> next{0};
    auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> ts;
      for (int t = 0; t < threads; ++t)
        ts.emplace_back([&] {
          std::vector<char> buf(1 << 18);
          for (size_t i; (i = next.fetch_add(1)) < files.size();) {
            FILE* fp = fopen(files[i].c_str(), "rb");
            if (!fp) continue;
            while (fread(buf.data(), 1, buf.size(), fp) > 0) {
            }
            fclose(fp);
          }
        });
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return spreadOf(std::move(ms));
}

// The plain scan a load is held against: every day file read through one buffer, every line
// found with memchr and, in each, its id, its revision and its end with memmem (the closing
// lines are those whose end is not null), with no JSON parse and no table: the least a load
// that knows its events from their lines could do on one thread. Gives a count to keep.
uint64_t memmemScan(std::vector<char>& buf) {
  uint64_t found = 0;
  for (auto& f : fs::directory_iterator(gJournalDir + "/events")) {
    FILE* fp = fopen(f.path().c_str(), "rb");
    if (!fp) continue;
    size_t have = 0, n;
    while ((n = fread(buf.data() + have, 1, buf.size() / 2, fp)) > 0) {
      const char* p = buf.data();
      const char* end = p + have + n;
      while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)))) {
        const size_t len = size_t(nl - p);
        const void* id = memmem(p, len, "\"id\":\"", 6);
        const void* rev = memmem(p, len, "\"rev\":", 6);
        const char* ended = static_cast<const char*>(memmem(p, len, "\"ended_at\":", 11));
        found += (id != nullptr) + (rev != nullptr) + (ended && ended[11] != 'n');
        p = nl + 1;
      }
      have = size_t(end - p);
      std::memmove(buf.data(), p, have);
    }
    fclose(fp);
  }
  return found;
}

// Loads, reads and memmem scans of the journal taken in turns in this process, in
// milliseconds, so that their spreads come from the same stretch of time on a shared machine.
spread gScanMs;
std::pair<spread, spread> loadAndReadMs(int rounds) {
  std::vector<double> load, read, scan;
  std::vector<char> buf(1 << 18), scanBuf(size_t(4) << 20);
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    {
      eventStore s(gJournalDir);
      auto st = s.load();
      benchmark::DoNotOptimize(st);
    }
    auto t1 = std::chrono::steady_clock::now();
    uint64_t total = 0;
    for (auto& f : fs::directory_iterator(gJournalDir + "/events")) {
      FILE* fp = fopen(f.path().c_str(), "rb");
      if (!fp) continue;
      size_t n;
      while ((n = fread(buf.data(), 1, buf.size(), fp)) > 0) total += n;
      fclose(fp);
    }
    benchmark::DoNotOptimize(total);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(memmemScan(scanBuf));
    auto t3 = std::chrono::steady_clock::now();
    load.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    read.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    scan.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  gScanMs = spreadOf(std::move(scan));
  return {spreadOf(std::move(load)), spreadOf(std::move(read))};
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a.empty() ? "unknown" : a + " " + b + " " + c;
}

// Resident memory of this process in KiB.
long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One load as this process's work: its time in milliseconds and how much resident memory it
// added (KiB), the store still held.
int freshLoad(const char* dir) {
  const long before = residentKiB();
  auto t0 = std::chrono::steady_clock::now();
  eventStore s(dir);
  auto r = s.load();
  auto t1 = std::chrono::steady_clock::now();
  if (!r) return 1;
  std::printf("%.3f %ld\n", std::chrono::duration<double, std::milli>(t1 - t0).count(), residentKiB() - before);
  return 0;
}

// Faulting in fresh memory as this process's work, on as many threads as it may run on, in a
// mapping asked for as huge pages (as the load's own memory is): its time in milliseconds.
int freshTouch(long kib) {
  const int threads = int(usableCores());
  const size_t bytes = size_t(std::max(kib, 1L)) * 1024;
  auto t0 = std::chrono::steady_clock::now();
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return 1;
  (void)madvise(m, bytes, MADV_HUGEPAGE);
  char* p = static_cast<char*>(m);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([=] {
        for (size_t i = bytes * size_t(t) / size_t(threads); i < bytes * size_t(t + 1) / size_t(threads); i += 4096)
          p[i] = 1;
      });
  }
  auto t1 = std::chrono::steady_clock::now();
  std::printf("%.3f\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
  munmap(m, bytes);
  return 0;
}

std::unique_ptr<eventStore> gList;
std::vector<detectEvent> gListRecords;

void makeListStore() {
  std::string dir = gDir + "/list";
  fs::create_directories(dir);
  gList = std::make_unique<eventStore>(dir);
  (void)gList->load();
  WallTime base = wallNow() - std::chrono::hours(1);
  char id[40];
  for (uint64_t n = 0; n < 20000; ++n) {
    detectEvent e;
    snprintf(id, sizeof id, "%08llx-1111-4000-8000-%012llx", (unsigned long long)(n * 7919 % 20000),
             (unsigned long long)n);
    e.ID = id;
    e.Camera = "cam-" + std::to_string(n % 16);
    e.Kind = "motion";
    e.Source = "snapshot";
    e.StartedAt = base + std::chrono::milliseconds((n * 7919) % 3600000);
    e.Cloud = "local";
    auto r = gList->create(e);
    if (r) gListRecords.push_back(r->ev);
  }
}

void BM_List(benchmark::State& st) {
  for (auto _ : st) {
    auto page = gList->list({.Limit = 50});
    benchmark::DoNotOptimize(page.items.data());
  }
}

// The reference: the same records sorted in memory the same way (pointers, newest first).
void BM_SortSameRecords(benchmark::State& st) {
  for (auto _ : st) {
    std::vector<const detectEvent*> v;
    v.reserve(gListRecords.size());
    for (auto& e : gListRecords) v.push_back(&e);
    std::sort(v.begin(), v.end(), [](const detectEvent* a, const detectEvent* b) {
      if (a->StartedAt != b->StartedAt) return a->StartedAt > b->StartedAt;
      return a->ID > b->ID;
    });
    benchmark::DoNotOptimize(v.data());
  }
}

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      gTimes[r.benchmark_name()] = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond ? 1e6 : r.time_unit == benchmark::kMicrosecond ? 1e3 : 1);
      for (const auto& [k, c] : r.counters) gCounters[r.benchmark_name() + "/" + k] = c.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// tjbench's decompression speed (megapixels per second) for one file, or 0.
double tjbenchMpps(const std::string& file) {
  std::string out;
  if (!runCmd("tjbench " + file + " -quiet -nowrite -benchtime 1 -warmup 0.3 -rgb 2>&1", &out)) return 0;
  // The last number of the result row is the decompression speed.
  double v = 0;
  size_t row = out.rfind("YCbCr");
  if (row == std::string::npos) return 0;
  std::string line = out.substr(row, out.find('\n', row) - row);
  size_t p = line.find_last_of("0123456789.");
  size_t b = line.find_last_of(" \t", p);
  v = std::atof(line.substr(b + 1, p - b).c_str());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--fresh-load") return freshLoad(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--fresh-touch") return freshTouch(std::atol(argv[2]));
  // Loads the journal in the given folder again and again in this process (for a profiler).
  if (argc == 4 && std::string_view(argv[1]) == "--load-loop") {
    for (int i = 0, n = std::atoi(argv[3]); i < n; ++i)
      if (freshLoad(argv[2]) != 0) return 1;
    return 0;
  }
  // Only writes the 50 MiB journal into the given folder (for a profiler's fresh loads).
  if (argc == 3 && std::string_view(argv[1]) == "--make-journal") {
    gJournalDir = argv[2];
    makeJournal();
    return 0;
  }
  char tmpl[] = "/tmp/krv-detect-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 0;
  gDir = tmpl;
  bool haveJpegs = makeJpegs();
  if (!haveJpegs) std::printf("ffmpeg or TurboJPEG unavailable: picture benchmarks skipped\n");
  makeJournal();
  makeListStore();

  if (haveJpegs)
    for (const auto& s : kSizes) {
      benchmark::RegisterBenchmark((std::string("DecodeGrey/") + s.name).c_str(), BM_DecodeGrey, s.name)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((std::string("Detect/") + s.name).c_str(), BM_Detect, s.name)
          ->Unit(benchmark::kMillisecond);
    }
  benchmark::RegisterBenchmark("JournalLoad/50MiB", BM_JournalLoad)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("ReadSameBytes/50MiB", BM_ReadSameBytes)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("AcceptSameBytes/50MiB", BM_AcceptSameBytes)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("List/20000", BM_List)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SortSameRecords/20000", BM_SortSameRecords)->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  std::printf("\n== ratios (goals: detector < 10%% of decode, 0 allocations per frame; load <= 5x read; list <= 2x sort)\n");
  if (haveJpegs)
    for (const auto& s : kSizes) {
      double dec = gTimes[std::string("DecodeGrey/") + s.name], det = gTimes[std::string("Detect/") + s.name];
      double mpps = tjbenchMpps(gDir + "/" + s.name + ".jpg");
      double tjms = mpps > 0 ? double(s.w) * s.h / 1e6 / mpps * 1e3 : 0;
      std::printf("%-10s grey decode %.3f ms, detector %.3f ms = %.1f%% of decode, allocs/frame %.0f; "
                  "tjbench RGB decode %.3f ms (grey decode / tjbench = %.2f)\n",
                  s.name, dec / 1e6, det / 1e6, dec > 0 ? 100 * det / dec : 0,
                  gCounters[std::string("Detect/") + s.name + "/allocs_per_frame"], tjms,
                  tjms > 0 ? dec / 1e6 / tjms : 0);
    }
  double load = gTimes["JournalLoad/50MiB/iterations:3"], read = gTimes["ReadSameBytes/50MiB"];
  std::printf("journal load of %.1f MiB: %.1f ms vs reading the bytes %.1f ms: %.2fx\n", gJournalBytes / 1048576.0,
              load / 1e6, read / 1e6, read > 0 ? load / read : 0);
  double addedKiB = 0;
  const spread fresh = freshLoadMs(&addedKiB);
  if (fresh.median > 0)
    std::printf("journal load as a fresh process's first work: %.1f ms vs reading the bytes %.1f ms: %.2fx\n",
                fresh.median, read / 1e6, read > 0 ? fresh.median * 1e6 / read : 0);
  // The spread, for a machine shared with other work: ratios of medians and of the best runs.
  auto [inProc, reads] = loadAndReadMs(9);
  std::printf("journal load in turns with reading, 9 rounds: load min %.1f / median %.1f / max %.1f ms, "
              "read min %.1f / median %.1f / max %.1f ms: %.2fx (median), %.2fx (min)\n",
              inProc.min, inProc.median, inProc.max, reads.min, reads.median, reads.max,
              reads.median > 0 ? inProc.median / reads.median : 0, reads.min > 0 ? inProc.min / reads.min : 0);
  std::printf("memmem scan of every line (id, rev, ended_at) in the same rounds: min %.1f / median %.1f / max %.1f "
              "ms: the load is %.2fx that (median), %.2fx (min)\n",
              gScanMs.min, gScanMs.median, gScanMs.max, gScanMs.median > 0 ? inProc.median / gScanMs.median : 0,
              gScanMs.min > 0 ? inProc.min / gScanMs.min : 0);
  if (fresh.median > 0)
    std::printf("journal load as a fresh process, 5 runs: min %.1f / median %.1f / max %.1f ms: %.2fx (median vs "
                "median read), %.2fx (min vs min read)\n",
                fresh.min, fresh.median, fresh.max, reads.median > 0 ? fresh.median / reads.median : 0,
                reads.min > 0 ? fresh.min / reads.min : 0);
  // Two references for where a load's time goes beyond the reading: the same reading on as
  // many threads as the load may use, and faulting in as much fresh memory as a loaded store
  // holds (a cost of the machine, not of the parsing).
  const spread preads = parallelReadMs();
  std::printf("reading the bytes on every core the process may use, 9 rounds: median %.1f ms: the load in turns is "
              "%.2fx that\n",
              preads.median, preads.median > 0 ? inProc.median / preads.median : 0);
  if (addedKiB > 0) {
    const spread touch = freshRunsMs("--fresh-touch " + std::to_string(long(addedKiB)), 5);
    std::printf("a fresh load adds %.1f MiB resident; faulting in as much fresh memory as a fresh process's first work, "
                "5 runs: median %.1f ms (%.2fx reading the bytes)\n",
                addedKiB / 1024, touch.median, reads.median > 0 ? touch.median / reads.median : 0);
  }
  std::printf("load average while measured: %s (cores: %u)\n", loadAverage().c_str(),
              std::thread::hardware_concurrency());
  double accept = gTimes["AcceptSameBytes/50MiB/iterations:3"];
  std::printf("journal load vs nlohmann json::accept of every line: %.2fx\n", accept > 0 ? load / accept : 0);
  double list = gTimes["List/20000"], sort = gTimes["SortSameRecords/20000"];
  std::printf("list over 20,000 events %.3f ms vs sorting the same records %.3f ms: %.2fx\n", list / 1e6, sort / 1e6,
              sort > 0 ? list / sort : 0);
  std::error_code ec;
  fs::remove_all(gDir, ec);
  return 0;
}
