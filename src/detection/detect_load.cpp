// The journal's start-up load as named phases (see detect_load.h): open the folder and list
// its day files, read them (pass 1, in parallel for large journals; detect_scan.h), merge the
// scans, select the events to build (detect_select.h), and build them (pass 2) while the
// caller takes each built run.
#include "detection/detect_load.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/task.h"
#include "detection/detect_crew.h"
#include "detection/detect_hash.h"
#include "detection/detect_line.h"
#include "detection/detect_scan.h"
#include "detection/detect_select.h"

namespace krv {

namespace journal_load {
namespace {

// The day files a load reads: those of the cutoff day and after, oldest first, opened relative
// to the events folder, which stays open for the load.
struct dayFiles {
  int dirFd = -1;
  std::vector<std::string> names, paths, days;
  uint64_t total = 0;  // bytes of the regular ones
  dayFiles() = default;
  dayFiles(const dayFiles&) = delete;
  dayFiles& operator=(const dayFiles&) = delete;
  ~dayFiles() {
    if (dirFd >= 0) ::close(dirFd);
  }
};

// Every day file is opened relative to the folder, never through a link.
Status openDayFiles(const journalLoadIn& in, dayFiles& fs) {
  const std::string cutoff = detectDayName(in.now - std::chrono::days{kJournalDays});
  auto days = listDayFiles(in.dir);
  if (!days) return fail(days.error());
  if (!days->empty()) {
    auto dfd = openEventsDir(in.dir);
    if (!dfd) return fail(dfd.error());
    fs.dirFd = *dfd;
  }
  for (const auto& day : *days) {
    if (day < cutoff && !(in.keepDays && in.keepDays->contains(day))) continue;
    fs.names.push_back(day + ".jsonl");
    fs.paths.push_back(dayFilePath(in.dir, day));
    fs.days.push_back(day);
    fs.total += regularSize(fs.dirFd, fs.names.back());
  }
  return {};
}

// Pass 2: reads lines again at their recorded places, in ascending order of place. The read
// window is the given kReadChunk bytes (when given), from the heap when it must be larger.
class lineFetch {
 public:
  lineFetch(const eventStoreOps& ops, int dirFd, const std::vector<std::string>& names,
            const std::vector<std::string>& paths, char* window)
      : win_(window), cap_(window ? kReadChunk : 0), ops_(ops), dirFd_(dirFd), names_(names), paths_(paths) {}
  ~lineFetch() {
    if (fd_ >= 0) close(fd_);
  }
  lineFetch(const lineFetch&) = delete;
  lineFetch& operator=(const lineFetch&) = delete;

  // The raw line (up to its "\n" or the end of the file) at loc; nullopt when it cannot be
  // read any more.
  std::optional<std::string_view> at(uint64_t loc) {
    uint32_t file = uint32_t(loc >> kLocShift);
    uint64_t off = loc & kLocOffsetMask;
    if (file != file_) {
      if (fd_ >= 0) close(fd_);
      auto fd = openDayFile(ops_, dirFd_, names_[file], paths_[file], O_RDONLY);
      fd_ = fd ? *fd : -1;
      file_ = file;
      len_ = 0;
      eof_ = false;
    }
    if (fd_ < 0) return std::nullopt;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (off >= base_ && off - base_ <= len_ && (attempt > 0 || len_ > 0)) {
        const char* s = win_ + (off - base_);
        size_t avail = size_t(base_ + len_ - off);
        if (const void* nl = std::memchr(s, '\n', avail))
          return std::string_view(s, size_t(static_cast<const char*>(nl) - s));
        if (eof_) return std::string_view(s, avail);
      }
      if (attempt == 2) break;
      // A window from the line's start: a read chunk first, then room for the longest line.
      size_t want = attempt == 0 ? kReadChunk : kJournalMaxLine + 1;
      reserveBuf(want);
      size_t got = 0;
      while (got < want) {
        ssize_t n = pread(fd_, win_ + got, want - got, off_t(off + got));
        if (n < 0) {
          if (errno == EINTR) continue;
          len_ = 0;
          return std::nullopt;
        }
        if (n == 0) break;
        got += size_t(n);
      }
      base_ = off;
      len_ = got;
      eof_ = got < want;
    }
    return std::nullopt;  // longer than any line pass 1 kept: the file changed
  }

 private:
  void reserveBuf(size_t need) {
    if (cap_ >= need) return;
    big_ = loadBuf(need, nullptr);  // the window is read again after this
    win_ = big_.get();
    cap_ = need;
  }

  char* win_;
  size_t cap_;
  loadBuf big_;
  const eventStoreOps& ops_;
  const int dirFd_;
  const std::vector<std::string>& names_;
  const std::vector<std::string>& paths_;
  int fd_ = -1;
  uint32_t file_ = UINT32_MAX;
  uint64_t base_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

// Reads files [from, to) into one scan; stops at a file that cannot be opened and leaves its
// error in err. A missing file is skipped, and so is one that is not a regular file (a link,
// a FIFO, a device), with a log line: it cannot hold journal lines this host wrote.
void scanFiles(const journalLoadIn& in, const dayFiles& fs, journalScan& scan, size_t from, size_t to, Error& err) {
  for (size_t f = from; f < to; ++f) {
    auto fd = openDayFile(in.ops, fs.dirFd, fs.names[f], fs.paths[f], O_RDONLY);
    if (!fd) {
      if (fd.error().isErrno(ENOENT)) continue;
      if (fd.error().is(errDayNotRegular)) {
        logf("детекция: файл событий {} пропущен: {}", fs.days[f], fd.error());
        continue;
      }
      err = fd.error();
      return;
    }
    scan.scanFile(*fd, uint32_t(f), fs.days[f], fs.paths[f]);
    close(*fd);
  }
}

// Large journals are read by a few threads, over runs of consecutive days, each into its own
// scan; the scans are then merged in day order, which gives the very records one scan of all
// the files gives (later lines and files win the same way). A run that hit an unopenable
// file ends the merge there, as one scan stops at that file. There are up to four times as
// many runs as threads, taken in turn, so that a thread that started late or runs slow holds
// up the others by a short run at most; a thread keeps the records of all the runs it scans
// in its own room.
struct readPlan {
  size_t threads = 1;
  size_t runs = 1;
};
readPlan planRead(const dayFiles& fs) {
  constexpr uint64_t kBytesPerThread = 4 << 20, kBytesPerRun = 1 << 20;
  size_t threads = size_t(std::min<uint64_t>(fs.total / kBytesPerThread, kMaxScans));
  threads = std::min({threads, fs.paths.size(), usableCores()});
  threads = std::max<size_t>(threads, 1);
  const size_t wantRuns =
      std::min({size_t(kMaxScans), threads * 4, fs.paths.size(), size_t(std::max<uint64_t>(fs.total / kBytesPerRun, 1))});
  return {threads, wantRuns};
}

// Pass 1 over runs of about equal bytes, on the crew: one scan per run, in the order of the
// files. The error of each run's unopenable file, if it had one.
std::vector<Error> readRuns(const journalLoadIn& in, const dayFiles& fs, loadCrew& crew, size_t wantRuns,
                            scanSet& scan) {
  // Runs of about equal bytes.
  std::vector<uint64_t> sizes(fs.paths.size(), 0);
  for (size_t f = 0; f < fs.paths.size(); ++f) sizes[f] = regularSize(fs.dirFd, fs.names[f]);
  std::vector<size_t> cut{0};
  uint64_t acc = 0;
  for (size_t f = 0; f < fs.paths.size() && cut.size() < wantRuns; ++f) {
    acc += sizes[f];
    if (acc * wantRuns >= fs.total * cut.size() && f + 1 < fs.paths.size()) cut.push_back(f + 1);
  }
  cut.push_back(fs.paths.size());
  const size_t runs = cut.size() - 1;
  auto& parts = scan.scans;
  parts.resize(runs);
  std::vector<Error> errs(runs);
  scan.rooms.resize(crew.size());
  crew.run(runs, [&](size_t r, size_t member) {
    uint64_t bytes = 0;
    for (size_t f = cut[r]; f < cut[r + 1]; ++f) bytes += sizes[f];
    parts[r].emplace(bytes, scan.room(member, fs.total));
    scanFiles(in, fs, *parts[r], cut[r], cut[r + 1], errs[r]);
  });
  return errs;
}

// Merges the scans of the runs in day order, shard by shard on the crew (see readPlan); false
// when the records cannot be told from the scans' summaries: the caller then reads the files
// again in one scan.
bool mergeScans(loadCrew& crew, scanSet& scan, const std::vector<Error>& errs, Error& openErr) {
  const size_t runs = scan.scans.size();
  auto& parts = scan.scans;
  // A run that hit an unopenable file ends the merge after it.
  size_t upto = 1;
  while (upto < runs && !errs[upto - 1]) ++upto;
  // Shard by shard, on as many threads: a shard's ids are in no other shard. Each record of
  // a later run takes in the live record of its id in the runs before it, which leaves the
  // result in the latest run that has the id; nothing is copied. The journal writes all the
  // lines of an event into one day file, so an id is seldom in two runs: a bit per hash of
  // the ids of the runs before (about eight bits an id) spares most records the search of
  // every earlier run's table.
  std::array<uint8_t, kShards> shardOK{};
  {
    auto mergeShard = [&](size_t sh) {
      size_t ids = 0;
      for (size_t r = 0; r < upto; ++r) ids += parts[r]->shards[sh].recs.size();
      int bitsLog = 9;
      while (bitsLog < 30 && (size_t(1) << bitsLog) < ids * 8) ++bitsLog;
      std::vector<uint64_t> seen((size_t(1) << bitsLog) / 64, 0);
      const int seenShift = 64 - bitsLog;  // the hash's top bits: the table slot uses its low ones
      for (size_t r = 0; r < upto; ++r) {
        loadShard& into = parts[r]->shards[sh];
        for (loadRec& b : into.recs) {
          std::string_view id;
          const idKey k = into.keyOfRec(b, id);
          const size_t bit = size_t(k.hash >> seenShift);
          uint64_t& word = seen[bit / 64];
          const uint64_t mask = uint64_t(1) << (bit % 64);
          const bool maybeEarlier = (word & mask) != 0;
          word |= mask;
          if (!maybeEarlier) continue;
          // The nearest earlier run that has the id holds its live record.
          for (size_t q = r; q-- > 0;) {
            loadShard& from = parts[q]->shards[sh];
            if (loadRec* a = from.find(k, id)) {
              if (!into.takeEarlier(b, *a, from)) return;
              break;
            }
          }
        }
      }
      shardOK[sh] = 1;
    };
    // A merge of one run alone leaves the other shards unmerged: read again in one scan.
    if (upto > 1) crew.run(kShards, [&](size_t sh, size_t) { mergeShard(sh); });
    else mergeShard(0);
  }
  const bool merged = std::all_of(shardOK.begin(), shardOK.end(), [](uint8_t ok) { return ok != 0; });
  if (merged) {
    scan.counted = upto;
    for (size_t r = 0; r < upto; ++r) scan.bad += parts[r]->bad;
    for (size_t r = upto; r < runs; ++r) parts[r].reset();
    for (size_t r = 0; r < runs; ++r) {
      if (errs[r]) {
        openErr = errs[r];
        break;
      }
    }
  }
  return merged;
}

// Pass 1 over every file in one scan, on this thread.
void readAlone(const journalLoadIn& in, const dayFiles& fs, scanSet& scan, Error& openErr) {
  scan.scans.clear();
  scan.rooms.push_back(std::make_unique<scanRoom>(fs.total));
  scan.scans.emplace_back(std::in_place, fs.total, *scan.rooms.back());
  scanFiles(in, fs, *scan.scans[0], 0, fs.paths.size(), openErr);
  scan.counted = 1;
  scan.bad = scan.scans[0]->bad;
}

// The values of an "ev" line as a held event takes them, from either reader: texts view the
// line (fast) or the general reader's result; the clip's numbers and flags are copied.
struct evValues {
  std::string_view id, camera, host, kind, source, cloud;
  std::optional<std::string_view> zone;
  int64_t rev = 0;
  WallTime start{}, created{};
  std::optional<WallTime> end;
  std::optional<double> score;
  std::optional<bool> armed;
  std::optional<clipInfo> clip;  // its texts stay empty: they are the four views below
  std::string_view clipState, clipCodec, clipReason, clipRoot;
};

evValues valuesOf(const detectLineView& v) {
  evValues x{v.id, v.camera, v.cloudHost, v.kind, v.source, v.cloud, v.zone, v.rev, v.startedAt, v.created,
             v.endedAt, detectLineScore(v), v.armed, std::nullopt, {}, {}, {}, {}};
  if (v.hasClip) {
    clipInfo& c = x.clip.emplace();
    c.DurationMS = v.clipDurationMS;
    c.PreMS = v.clipPreMS;
    c.Bytes = v.clipBytes;
    c.ShortPreroll = v.clipShortPreroll;
    c.Capped = v.clipCapped;
    c.Unavailable = v.clipUnavailable;
    x.clipState = v.clipState;
    x.clipCodec = v.clipCodec;
    x.clipReason = v.clipReason;
    x.clipRoot = v.clipRoot;
  }
  return x;
}

evValues valuesOf(const detectLineIn& l) {
  evValues x{l.id, l.camera, l.cloudHost, l.kind, l.source, l.cloud, std::nullopt, l.rev, l.startedAt, l.created,
             l.endedAt, l.score, l.armed, std::nullopt, {}, {}, {}, {}};
  if (l.zone) x.zone = *l.zone;
  if (const clipInfo* c = l.clip.get()) {
    x.clip.emplace();
    x.clip->DurationMS = c->DurationMS;
    x.clip->PreMS = c->PreMS;
    x.clip->Bytes = c->Bytes;
    x.clip->ShortPreroll = c->ShortPreroll;
    x.clip->Capped = c->Capped;
    x.clip->Unavailable = c->Unavailable;
    x.clipState = c->State;
    x.clipCodec = c->Codec;
    x.clipReason = c->Reason;
    x.clipRoot = c->Root;
  }
  return x;
}

// Pass 2: the events are built from their lines by the pass-1 threads, in runs of places (in
// ascending order, as one reading would go) taken as one block. The loading thread hands each
// run to the taker as soon as it is built, in order, while the workers build the runs after it
// (it builds runs itself only without workers). Each run is also sorted in list order; a
// worker merges the runs' orders meanwhile into the journal's `order`.
class journalBuild {
 public:
  journalBuild(const journalLoadIn& in, const dayFiles& fs, scanSet& scan, loadCrew* crew, const loadVec<want>& wanted,
               loadedJournal& j)
      : in_(in), fs_(fs), scan_(scan), crew_(crew), wanted_(wanted), j_(j), complete_(!j.openErr),
        n_(wanted.size()), runs_(crew && n_ >= 2048 ? std::min<size_t>(crew->size() * 2, kMaxScans) : 1) {
    loadArena& mem = *j.mem;
    j.size = n_;
    j.places = n_ ? in.places.takeRun(n_) : nullptr;
    j.good = loadVec<uint8_t>(n_, 0, loadAlloc<uint8_t>(&mem));
    j.stays = loadVec<uint8_t>(n_, 0, loadAlloc<uint8_t>(&mem));
    using groupTexts = std::array<std::string_view, kHeldGroups>;
    j.texts = loadVec<groupTexts>(n_, groupTexts{}, loadAlloc<groupTexts>(&mem));
    // Each run's room for its texts and its list run, taken here: the arena serves one thread,
    // and memory a builder took from the heap would be a heap of its own, faulted in page by
    // page. A builder reads through the read buffer of its own thread's room, which the scan
    // is done with and whose pages are touched already.
    textRoom_.resize(runs_);
    textLeft_.resize(runs_);
    runBad_.resize(runs_);
    listRuns_.reserve(runs_);
    for (size_t b = 0; b < runs_; ++b) {
      textLeft_[b] = (runStart(b + 1) - runStart(b) + 1) * kTextPerEvent;
      textRoom_[b] = static_cast<char*>(mem.take(textLeft_[b], 8));
      if (!textRoom_[b]) textLeft_[b] = 0;
      listRuns_.emplace_back(loadAlloc<listKey>(&mem)).reserve(runStart(b + 1) - runStart(b));
    }
    j.textSpill.resize(runs_);
  }

  // Builds every run and hands each to `take` in order; the list order is in the journal after.
  void run(const takeBuiltRun& take) {
    // The runs' list keys merged into list order (ascending by listKey): by a worker while this
    // thread hands the runs over, when there is one, in room taken here (heap memory that a
    // worker took would be faulted in page by page).
    loadVec<listKey>& listAll = j_.order;
    listAll = loadVec<listKey>{loadAlloc<listKey>(j_.mem.get())};
    loadVec<listKey> listScratch{loadAlloc<listKey>(j_.mem.get())};
    listAll.reserve(n_);
    listScratch.reserve(n_);
    auto mergeLists = [&] {
      std::vector<size_t> bounds{0};
      for (const auto& lr : listRuns_) {
        listAll.insert(listAll.end(), lr.begin(), lr.end());
        bounds.push_back(listAll.size());
      }
      mergeRuns(listAll, listScratch, std::move(bounds), std::less<listKey>());
    };
    auto takeRun = [&](size_t r) { take(j_, runStart(r), runStart(r + 1)); };
    const size_t runs = runs_;
    if (runs > 1) {
      loadCrew* const crew = crew_;
      // Steps [0, runs) build a run each; step `runs` merges the list keys once all are built.
      std::vector<std::atomic<uint32_t>> built(runs + 1);
      crew->run(
          runs + 1,
          [&](size_t r, size_t member) {
            if (r < runs) {
              buildRun(r, member);
            } else {
              for (size_t k = 0; k < runs; ++k) built[k].wait(0, std::memory_order_acquire);
              mergeLists();
            }
            built[r].store(1, std::memory_order_release);
            built[r].notify_all();
          },
          [&] {
            for (size_t r = 0; r <= runs; ++r) {
              // This thread's takes are the longest path: it builds only without workers.
              while (!built[r].load(std::memory_order_acquire) && crew->size() == 1 && crew->help()) {
              }
              built[r].wait(0, std::memory_order_acquire);
              if (r < runs) takeRun(r);
            }
          });
    } else {
      buildRun(0, 0);
      takeRun(0);
      mergeLists();
    }
    for (int64_t b : runBad_) j_.bad += b;
  }

 private:
  static constexpr size_t kMemo = 64;  // texts a memo knows at once (direct-mapped)

  size_t runStart(size_t t) const { return n_ * t / runs_; }

  void buildRun(size_t run, size_t member) {
    const size_t lo = runStart(run), hi = runStart(run + 1);
    int64_t bad = 0;  // lines that no longer read back as pass 1 found them
    lineFetch fetch(in_.ops, fs_.dirFd, fs_.names, fs_.paths, scan_.room(member, fs_.total).buffer());
    detectLineReader reader;  // its cache belongs to one thread
    detectLineIn l;
    detectLineView v;
    auto keep = [&, run](std::string_view t) -> std::string_view {
      if (t.empty()) return {};
      if (t.size() > textLeft_[run]) return j_.textSpill[run].emplace_back(t);  // very long texts
      char* c = textRoom_[run];
      std::memcpy(c, t.data(), t.size());
      textRoom_[run] += t.size();
      textLeft_[run] -= t.size();
      return {c, t.size()};
    };
    // Events mostly share their few cameras, cloud hosts and words: each kept once per run,
    // found again by its content.
    std::array<std::string_view, kMemo> memo{};
    auto keepOnce = [&](std::string_view t) {
      if (t.empty()) return std::string_view();
      uint64_t a = 0, b = 0;
      const size_t w = std::min<size_t>(t.size(), 8);
      std::memcpy(&a, t.data(), w);
      std::memcpy(&b, t.data() + t.size() - w, w);
      std::string_view& m = memo[mix64(a ^ mix64(b ^ t.size())) % kMemo];
      if (m != t) m = keep(t);
      return m;
    };
    std::string joined;  // a group's words joined, before it is kept
    auto keepWords = [&](std::initializer_list<std::string_view> words) {
      joinWords(joined, words);
      return keepOnce(joined);
    };
    loadVec<listKey>& listed = listRuns_[run];
    for (size_t i = lo; i < hi; ++i) {
      // Every place holds an event from here on (plain bytes: its texts are numbered by the taker).
      heldEvent& h = *new (j_.at(i)) heldEvent();
      auto& texts = j_.texts[i];
      const want& w = wanted_[i];
      j_.stays[i] = w.stays;
      const loadRec& r = scan_.rec(w.rec);
      auto raw = fetch.at(w.loc);
      if (!raw) {
        ++bad;
        continue;
      }
      std::string_view line = trimSpace(*raw);
      // The line as the journal writes it is copied from its view straight into the event;
      // any other shape goes through the general reader.
      const bool fast = reader.readFast(line, v);
      bool ok;
      if (fast) {
        ok = !v.isAck && v.rev == r.rev && detectLineSeq(v.seq, v.startedAt) == r.seq && scan_.sameID(w.rec, v.id);
      } else {
        l = detectLineIn{};
        ok = parseDetectLine(line, l) && l.t == "ev" && l.rev == r.rev && detectLineSeq(l.seq, l.startedAt) == r.seq &&
             scan_.sameID(w.rec, l.id);
      }
      if (!ok) {
        ++bad;
        continue;
      }
      const evValues x = fast ? valuesOf(v) : valuesOf(l);
      std::string_view cloud = x.cloud;
      h.rev = x.rev;
      h.start = x.start;
      h.seq = r.seq;
      h.set(heldEvent::fEnded, x.end.has_value());
      h.end = x.end.value_or(WallTime{});
      h.set(heldEvent::fScore, x.score.has_value());
      h.score = x.score.value_or(0);
      h.set(heldEvent::fZone, x.zone.has_value());
      h.set(heldEvent::fArmedSet, x.armed.has_value());
      h.set(heldEvent::fArmed, x.armed.value_or(false));
      h.created = x.created;
      if (x.clip) {
        h.set(heldEvent::fClip, true);
        texts[hgClip] = keepWords({x.clipState, x.clipCodec, x.clipReason, x.clipRoot});
        h.clipDurationMS = x.clip->DurationMS;
        h.clipPreMS = x.clip->PreMS;
        h.clipBytes = x.clip->Bytes;
        h.set(heldEvent::fClipShortPreroll, x.clip->ShortPreroll);
        h.set(heldEvent::fClipCapped, x.clip->Capped);
        h.set(heldEvent::fClipUnavailable, x.clip->Unavailable);
      }
      const std::string_view id = x.id;
      // A long id goes into the run's room until the taker places it in its pool.
      h.setID(id.size() <= kInlineID ? id : keep(id));
      h.lastAt = r.lastAt;
      // A failed open keeps every event as read: unacknowledged and unclosed.
      if (complete_) {
        if (r.ack) {
          const loadShard& sh = scan_.shard(w.rec);
          const ackRec& a = sh.acks[r.ack - 1];
          h.ackRev = a.rev;
          texts[hgAck] = keepWords({sh.words[a.cloud], sh.words[a.code]});
        }
        if (cloud != "pending") cloud = "local";
      }
      texts[hgOrigin] = keepWords({x.camera, x.host, x.kind, x.source, cloud, x.zone.value_or(std::string_view())});
      j_.good[i] = 1;
      if (w.stays) listed.push_back(listKey{h.seq, h.id(), &h});
    }
    std::sort(listed.begin(), listed.end());
    runBad_[run] = bad;
  }

  const journalLoadIn& in_;
  const dayFiles& fs_;
  scanSet& scan_;
  loadCrew* const crew_;
  const loadVec<want>& wanted_;
  loadedJournal& j_;
  const bool complete_;
  const size_t n_, runs_;
  std::vector<char*> textRoom_;
  std::vector<size_t> textLeft_;
  std::vector<int64_t> runBad_;  // per run: lines that no longer read back, counted as bad
  // Each run's list keys as built (the id as read, never the one the taker may move into the
  // pool while the list runs are merged elsewhere), sorted.
  std::vector<loadVec<listKey>> listRuns_;
};

}  // namespace
}  // namespace journal_load

Result<loadedJournal> loadJournal(const journalLoadIn& in, const takeBuiltRun& take) {
  using namespace journal_load;
  dayFiles fs;
  if (auto st = openDayFiles(in, fs); !st) return fail(st.error());

  const readPlan plan = planRead(fs);
  scanSet scan;
  Error openErr;
  bool merged = false;
  std::optional<loadCrew> crew;
  if (plan.threads > 1) {
    crew.emplace(plan.threads);
    const std::vector<Error> errs = readRuns(in, fs, *crew, plan.runs, scan);
    merged = mergeScans(*crew, scan, errs, openErr);
  }
  if (!merged) readAlone(in, fs, scan, openErr);

  loadedJournal j;
  j.openErr = openErr;
  loadVec<want> wanted = selectEvents(scan, crew ? &*crew : nullptr, !openErr, j.mem);
  journalBuild build(in, fs, scan, crew ? &*crew : nullptr, wanted, j);
  build.run(take);
  if (crew) crew->release();
  j.bad += scan.bad;
  return j;
}

}  // namespace krv
