// The event journal's memory: what a journal of 20,000 events adds to a process, per event kept,
// against the same process holding an empty journal (its reference).
//   - filled: 20,000 events entered through the store's API as a busy home enters them (several
//     cameras, both sources, local and pending events with every cloud answer, clip results of
//     every state and reason, some cut short, capped or on a folder that is away);
//   - loaded: the same journal read back from its day files by a fresh process, as at start.
// Each figure is taken in a fresh process of its own (this program run again), in turns, over
// several rounds: the resident anonymous memory it adds (RssAnon) and the heap in use it adds
// (mallinfo2: small blocks and mapped ones); the store's own mappings count in the first only.
// Prints bytes per event and the load average; never fails. --fill DIR N and --load DIR run one
// measurement (for heaptrack).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_load.h"
#include "detection/detect_store.h"

namespace fs = std::filesystem;
using namespace krv;

namespace {

constexpr size_t kEvents = 20000;

// Resident anonymous memory of this process in KiB: what it holds itself, without the pages of
// its program and libraries, which a first call of a path faults in once for every process.
long residentKiB() {
  long kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "RssAnon: %ld", &kib) == 1) break;
    std::fclose(f);
  }
  return kib;
}

size_t heapBytes() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct sample {
  long rssKiB = 0;
  size_t heap = 0;
};
sample now() { return {residentKiB(), heapBytes()}; }

const char* const kCameras[] = {"cam-192-168-1-10", "cam-192-168-1-11", "cam-192-168-1-12", "Прихожая",
                                "Задний двор — калитка", "garage", "cam-192-168-1-16", "cam-192-168-1-17",
                                "porch", "cam-192-168-1-19", "Кухня", "cam-192-168-1-21",
                                "driveway-north", "cam-192-168-1-23", "cam-192-168-1-24", "cam-192-168-1-25"};

// The clip results a busy home's events end with, in turn (state, reason, codec).
struct clipKind {
  const char* state;
  const char* reason;
  bool kept;
};
const clipKind kClips[] = {{"ready", "", true},           {"ready", "", true},
                           {"ready", "", true},           {"partial", "STREAM_DOWN", true},
                           {"partial", "CRASH", true},    {"partial", "DIR_UNAVAILABLE", true},
                           {"failed", "STREAM_FAILED", false}, {"failed", "NO_THREAD", false},
                           {"failed", "DISK_ERROR", false},    {"failed", "STORE", false},
                           {"failed", "DIR_ACL", false},  {"deleted", "", false},
                           {"recording", "", true}};

clipInfo clipOf(uint64_t n) {
  const clipKind& k = kClips[n % std::size(kClips)];
  clipInfo c;
  c.State = k.state;
  c.Reason = k.reason;
  if (c.State != "failed") {
    c.DurationMS = int64_t(8000 + n % 50000);
    c.PreMS = n % 7 == 0 ? 1200 : 3000;
    c.Bytes = int64_t(1 << 20) + int64_t(n % 9000000);
    c.Codec = n % 5 == 0 ? "hvc1.1.6.L120.B0" : "avc1.64001f";
  }
  c.ShortPreroll = n % 7 == 0;
  c.Capped = n % 31 == 0;
  if (k.kept) c.Root = n % 3 == 0 ? "r3fa91c00b2e7" : "r0c44d1e9a5b3";
  c.Unavailable = k.kept && n % 17 == 0;
  return c;
}

// Enters n events as the detection manager and clip recording do: create, close, the clip
// result (a recording one first for most), and the cloud's answers for pending events.
int fill(const std::string& dir, size_t n) {
  const std::string empty = dir + "-empty";
  fs::create_directories(empty);
  fs::create_directories(dir);
  eventStore ref(empty);
  if (!ref.load()) return 1;
  const sample before = now();
  eventStore s(dir);
  if (!s.load()) return 1;
  const WallTime base = wallNow() - std::chrono::days(20);
  char id[64];
  for (uint64_t i = 0; i < n; ++i) {
    detectEvent e;
    std::snprintf(id, sizeof id, "%08llx-%04llx-4%03llx-8000-%012llx", (unsigned long long)(i * 2654435761u),
                  (unsigned long long)(i & 0xffff), (unsigned long long)(i % 4096), (unsigned long long)i);
    e.ID = id;
    e.Camera = kCameras[i % std::size(kCameras)];
    e.Kind = "motion";
    const bool snap = i % 16 >= 8;
    e.Source = snap ? "snapshot" : "camera";
    e.StartedAt = base + std::chrono::milliseconds(i * 86400000 / 1000 + i % 997);
    const bool pending = i % 5 < 3;
    e.Cloud = pending ? "pending" : "local";
    if (pending) e.CloudHost = "b7c1d2e3-6f10-4a2b-9c3d-000000000001";
    e.Created = e.StartedAt + std::chrono::microseconds(1500 + i % 300);
    if (snap) e.Score = 0.05 + double(i % 90) / 100;
    if (auto r = s.create(e); !r || !r->appendErr) return 1;
    if (pending && i % 4 == 0) (void)s.ack(e.ID, 1, "sent", "");
    const bool recorded = i % 4 != 3;
    if (recorded && i % 2 == 0) {
      clipInfo rec;
      rec.State = "recording";
      rec.Codec = "avc1.64001f";
      rec.PreMS = 3000;
      rec.Root = "r0c44d1e9a5b3";
      (void)s.setClip(e.ID, rec);
    }
    std::optional<double> score;
    if (snap) score = 0.1 + double(i % 80) / 100;
    (void)s.closeEvent(e.ID, e.StartedAt + std::chrono::milliseconds(4000 + i % 20000), score);
    if (recorded) (void)s.setClip(e.ID, clipOf(i));
    if (pending) {
      if (i % 9 == 1) (void)s.ack(e.ID, 3, "rejected", "BAD_EVENT");
      else if (i % 9 == 2) (void)s.ack(e.ID, 2, "dropped", "EXPIRED");
      else if (i % 9 == 3) (void)s.ack(e.ID, 1, "dropped", "HOST_CHANGED");
      else (void)s.ack(e.ID, 3, "sent", "");
    }
  }
  const sample after = now();
  std::printf("%zu %ld %zu\n", s.size(), after.rssKiB - before.rssKiB, after.heap - before.heap);
  return 0;
}

// Loads the journal in dir as a fresh process does at start.
int load(const std::string& dir) {
  const std::string empty = dir + "-empty";
  fs::create_directories(empty);
  eventStore ref(empty);
  if (!ref.load()) return 1;
  const sample before = now();
  eventStore s(dir);
  if (!s.load()) return 1;
  const sample after = now();
  std::printf("%zu %ld %zu\n", s.size(), after.rssKiB - before.rssKiB, after.heap - before.heap);
  return 0;
}

struct figure {
  size_t events = 0;
  double rssPerEvent = 0, heapPerEvent = 0;
};

figure runChild(const std::string& args) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::string cmd = "'";
  cmd += self.string();
  cmd += "' ";
  cmd += args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  size_t events = 0, heap = 0;
  long rss = 0;
  const int got = std::fscanf(p, "%zu %ld %zu", &events, &rss, &heap);
  if (pclose(p) != 0 || got != 3 || events == 0) return {};
  return {events, double(rss) * 1024 / double(events), double(heap) / double(events)};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--fill") return fill(argv[2], size_t(std::atol(argv[3])));
  if (argc == 3 && std::string_view(argv[1]) == "--load") return load(argv[2]);
  char tmpl[] = "/tmp/krv-journal-mem-XXXXXX";
  if (!mkdtemp(tmpl)) return 0;
  const std::string root = tmpl;
  constexpr int kRounds = 5;
  std::vector<double> fillRSS, fillHeap, loadRSS, loadHeap;
  size_t kept = 0, loaded = 0;
  std::string journal;
  for (int r = 0; r < kRounds; ++r) {
    const std::string dir = root + "/fill" + std::to_string(r);
    figure f = runChild("--fill '" + dir + "' " + std::to_string(kEvents));
    if (f.events) {
      kept = f.events;
      fillRSS.push_back(f.rssPerEvent);
      fillHeap.push_back(f.heapPerEvent);
      if (journal.empty()) journal = dir;
    }
    if (journal.empty()) continue;
    figure l = runChild("--load '" + journal + "'");
    if (l.events) {
      loaded = l.events;
      loadRSS.push_back(l.rssPerEvent);
      loadHeap.push_back(l.heapPerEvent);
    }
    if (r > 0) fs::remove_all(dir + "-empty"), fs::remove_all(dir);
  }
  uint64_t fileBytes = 0;
  std::error_code ec;
  for (auto& f : fs::directory_iterator(journal + "/events", ec)) fileBytes += f.file_size();
  std::printf("== journal memory per event kept, against the same process with an empty journal "
              "(goal: <= 256 bytes resident), median of %d fresh processes each\n",
              kRounds);
  std::printf("filled through the API: %zu events kept, %.0f bytes resident per event, %.0f bytes of heap\n", kept,
              median(fillRSS), median(fillHeap));
  std::printf("loaded from its day files (%.1f MiB): %zu events kept, %.0f bytes resident per event, %.0f bytes of "
              "heap\n",
              double(fileBytes) / 1048576, loaded, median(loadRSS), median(loadHeap));
  std::printf("a busy home's 20,000 events: %.1f MB resident (filled), %.1f MB (loaded)\n",
              median(fillRSS) * kEvents / 1e6, median(loadRSS) * kEvents / 1e6);
  std::printf("load average while measured: %s\n", loadNow().c_str());
  fs::remove_all(root, ec);
  return 0;
}
