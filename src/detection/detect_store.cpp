// The event store's API over its held events (see detect_store.h); the day files are in
// detect_day_file.cpp, the start-up load in detect_load.cpp.
#include "detection/detect_store.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "core/task.h"
#include "detection/detect_hash.h"
#include "detection/detect_load.h"

namespace krv {

using namespace std::chrono_literals;

namespace {

const ErrorId errNoEventID{"у события нет идентификатора"};

Error notFound(const std::string& id) { return Error(fmt::format("событие {} не найдено", id)); }

// The interned-text memo of an adoption: texts a memo knows at once (direct-mapped).
constexpr size_t kMemo = 64;

}  // namespace

std::string shownCloud(std::string_view cloud, std::string_view ackCloud) {
  if (cloud == "pending") {
    if (ackCloud == "rejected" || ackCloud == "dropped") return std::string(ackCloud);
    if (ackCloud == "sent") return "sent";
    return "pending";
  }
  if (cloud.empty()) return "local";
  return std::string(cloud);
}


namespace {

// The list order backwards: first entered first, then id ascending.
bool olderFirst(const heldEvent* a, const heldEvent* b) {
  return a->seq != b->seq ? a->seq < b->seq : a->id() < b->id();
}

// An event that starts within this before the clock's reading is entered as it happens; one
// entered later (a clip's event made again from its file) goes where its start puts it.
constexpr Duration kEnteredNow = 1min;

}  // namespace

heldEvent* eventStore::findLocked(std::string_view id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : *it;
}

void eventStore::setWordsLocked(heldEvent& h, heldGroup g, std::initializer_list<std::string_view> words) {
  joinWords(joined_, words);
  const uint32_t t = texts_.take(joined_);
  texts_.drop(h.text[g]);
  h.text[g] = t;
}

void eventStore::setClipLocked(heldEvent& h, const clipInfo* c) {
  if (c) setWordsLocked(h, hgClip, {c->State, c->Codec, c->Reason, c->Root});
  else setWordsLocked(h, hgClip, {});
  h.set(heldEvent::fClip, c != nullptr);
  h.clipDurationMS = c ? c->DurationMS : 0;
  h.clipPreMS = c ? c->PreMS : 0;
  h.clipBytes = c ? c->Bytes : 0;
  h.set(heldEvent::fClipShortPreroll, c && c->ShortPreroll);
  h.set(heldEvent::fClipCapped, c && c->Capped);
  h.set(heldEvent::fClipUnavailable, c && c->Unavailable);
}

heldEvent* eventStore::makeHeld(const detectEvent& e) {
  heldEvent* h = new (places_.take()) heldEvent();
  try {
    if (e.ID.size() <= kInlineID) {
      h->setID(e.ID);
    } else {
      char* p = static_cast<char*>(nodes_.allocate(e.ID.size(), 1));
      std::memcpy(p, e.ID.data(), e.ID.size());
      h->setID(std::string_view(p, e.ID.size()));
    }
    h->rev = e.Rev;
    h->start = e.StartedAt;
    h->seq = e.Seq != WallTime{} ? e.Seq : e.StartedAt;
    h->set(heldEvent::fEnded, e.EndedAt.has_value());
    h->end = e.EndedAt.value_or(WallTime{});
    h->set(heldEvent::fScore, e.Score.has_value());
    h->score = e.Score.value_or(0);
    h->set(heldEvent::fZone, e.Zone.has_value());
    h->set(heldEvent::fArmedSet, e.Armed.has_value());
    h->set(heldEvent::fArmed, e.Armed.value_or(false));
    h->created = e.Created;
    h->ackRev = e.AckRev;
    h->lastAt = e.lastAt;
    setWordsLocked(*h, hgOrigin, {e.Camera, e.CloudHost, e.Kind, e.Source, e.Cloud, e.Zone.value_or("")});
    setWordsLocked(*h, hgAck, {e.AckCloud, e.AckCode});
    setClipLocked(*h, e.Clip.get());
  } catch (...) {
    dropHeld(h);
    throw;
  }
  return h;
}

void eventStore::dropHeld(heldEvent* h) noexcept {
  for (uint32_t t : h->text) texts_.drop(t);
  if (!h->inlineID()) nodes_.deallocate(const_cast<char*>(h->id().data()), h->id().size(), 1);
  places_.give(h);
}

void eventStore::dropAllLocked() noexcept {
  order_.clear();
  for (heldEvent* h : byID_) dropHeld(h);
  byID_.clear();
}

detectEvent eventStore::whole(const heldEvent& h) const {
  detectEvent e;
  e.ID.assign(h.id());
  e.Rev = h.rev;
  e.Camera = wordOfLocked(h, hgOrigin, owCamera);
  e.Kind = wordOfLocked(h, hgOrigin, owKind);
  e.Source = wordOfLocked(h, hgOrigin, owSource);
  e.StartedAt = h.start;
  if (h.has(heldEvent::fEnded)) e.EndedAt = h.end;
  if (h.has(heldEvent::fScore)) e.Score = h.score;
  if (h.has(heldEvent::fZone)) e.Zone = wordOfLocked(h, hgOrigin, owZone);
  if (h.has(heldEvent::fArmedSet)) e.Armed = h.has(heldEvent::fArmed);
  e.Cloud = wordOfLocked(h, hgOrigin, owCloud);
  e.CloudHost = wordOfLocked(h, hgOrigin, owHost);
  e.Created = h.created;
  if (h.has(heldEvent::fClip)) e.Clip = std::make_shared<const clipInfo>(heldClip(h, texts_));
  e.AckRev = h.ackRev;
  e.AckCloud = wordOfLocked(h, hgAck, awCloud);
  e.AckCode = wordOfLocked(h, hgAck, awCode);
  e.lastAt = h.lastAt;
  e.Seq = h.seq;
  return e;
}

eventStore::eventStore(const std::string& dataDir, WallClock now, eventStoreOps ops)
    : dir_(joinPath(dataDir, "events")), now_(now ? std::move(now) : WallClock(wallNow)),
      ops_(withSystemCalls(std::move(ops))), sync_(ops_.sync) {}

eventStore::~eventStore() { nodes_.ending = true; }

std::string eventStore::dayFile(const std::string& day) const { return dayFilePath(dir_, day); }


Status eventStore::appendLocked(const std::string& day, const std::string& json) {
  if (mkdir(dir_.c_str(), 0700) == 0) {
    // The events folder's own entry, as a new day file's below.
    if (int pfd = ::open(dirName(dir_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); pfd >= 0) {
      (void)fsync(pfd);  // the folder entry: the day file below is synced on its own
      ::close(pfd);
    }
  } else if (errno != EEXIST) {
    return fail(Error::lastOS("mkdir", dir_));
  }
  auto dfd = openEventsDir(dir_);
  if (!dfd) return fail(dfd.error());
  const std::string name = day + ".jsonl";
  std::string path = dayFile(day);
  noteRunDayLocked(day);
  // Read and write: the first append of a run reads the file's last byte through the same
  // descriptor, so that only the checked regular file is ever read or written.
  auto opened = openDayFile(ops_, *dfd, name, path, O_RDWR | O_APPEND | O_CREAT);
  if (!opened) {
    ::close(*dfd);
    return fail(opened.error());
  }
  const int fd = *opened;
  std::string data;
  data.reserve(json.size() + 2);
  bool fresh = false;  // a file this append may have made: its name must reach the disk too
  if (!checked_.contains(path)) {
    struct stat st{};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      char last = 0;
      if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') data += '\n';
    } else {
      fresh = true;
    }
    checked_.insert(path);
  }
  data += json;
  data += '\n';
  size_t off = 0;
  Error werr;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = Error::lastOS("write", path);
      break;
    }
    off += size_t(n);
  }
  // A new day file's entry in the folder is made durable now (once a day); its lines go with
  // the next group commit, at most a second away.
  if (!werr && fresh && fsync(*dfd) != 0) werr = Error::lastOS("fsync", dir_);
  ::close(*dfd);
  if (werr) {
    ::close(fd);
    return fail(werr);
  }
  sync_.add(fd, path);
  return {};
}

Status eventStore::appendEvLocked(const detectEvent& e) {
  return appendLocked(detectDayName(e.StartedAt), detectEvLine(e, nowLocked()));
}

Status eventStore::ackLocked(heldEvent& h, int64_t rev, const std::string& cloud, const std::string& code) {
  setWordsLocked(h, hgAck, {cloud, code});
  h.ackRev = rev;
  return appendLocked(detectDayName(h.start), detectAckLine(std::string(h.id()), rev, cloud, code, nowLocked()));
}

void eventStore::evictLocked() {
  // order_ is oldest first.
  while (byID_.size() > ops_.maxEvents && !order_.empty()) {
    heldEvent* h = order_.front();
    order_.pop_front();
    byID_.erase(h);
    dropHeld(h);
  }
}

// What a load's taking-in carries from run to run: the events to close once all are in, and
// the interned texts of the run being taken. A kept text's address names it within its run: a
// memo by address finds its interned text without a look-up by content.
struct eventStore::adoption {
  std::vector<heldEvent*> toClose;
  std::vector<heldEvent*> goneOpen;  // evicted, but closed in the file first
  struct named {
    const char* at = nullptr;
    size_t size = 0;
    uint32_t text = 0;
  };
  std::array<named, kMemo> seen{};
  uint32_t textOf(heldTexts& texts, std::string_view t) {
    if (t.empty()) return 0;
    named& m = seen[mix64(reinterpret_cast<uintptr_t>(t.data()) ^ t.size()) % kMemo];
    if (m.at != t.data() || m.size != t.size()) m = named{t.data(), t.size(), texts.intern(t)};
    texts.hold(m.text);
    return m.text;
  }
};

void eventStore::adoptRunLocked(loadedJournal& j, size_t lo, size_t hi, adoption& a) {
  if (lo == 0) byID_.reserve(j.size);
  const bool complete = !j.openErr;
  a.seen.fill({});  // the texts of the runs before are other addresses
  for (size_t i = lo; i < hi; ++i) {
    heldEvent* h = j.at(i);
    if (!j.good[i]) {  // counted as bad by the load; nothing of it is held yet
      places_.give(h);
      continue;
    }
    const auto& texts = j.texts[i];
    for (size_t g = 0; g < kHeldGroups; ++g) h->text[g] = a.textOf(texts_, texts[g]);
    if (!h->inlineID()) {  // from the load's room into the pool
      const std::string_view id = h->id();
      char* p = static_cast<char*>(nodes_.allocate(id.size(), 1));
      std::memcpy(p, id.data(), id.size());
      h->setID(std::string_view(p, id.size()));
    }
    if (!j.stays[i]) {
      if (complete) a.goneOpen.push_back(h);
      else dropHeld(h);
      continue;
    }
    if (!byID_.insert(h).second) {
      j.good[i] = 0;  // not reached: every record has its own id
      dropHeld(h);
      continue;
    }
    if (complete && !h->has(heldEvent::fEnded)) a.toClose.push_back(h);
  }
}

void eventStore::adoptOrderLocked(const loadedJournal& j) {
  // j.order is in list order: newest first.
  for (auto k = j.order.rbegin(); k != j.order.rend(); ++k) {
    const size_t i = j.indexOf(k->ev);
    if (j.good[i]) order_.push_back(j.at(i));  // not gone at insertion
  }
}

namespace {

constexpr std::string_view kRunDays = ".run-days";
constexpr size_t kRunDaysMax = 65536;

}  // namespace

std::optional<WallTime> eventStore::newestRecorded() const {
  std::lock_guard lk(mu_);
  auto days = listDayFiles(dir_);
  if (!days) return std::nullopt;
  std::optional<WallTime> newest;
  for (const auto& day : *days) {
    struct stat st{};
    if (lstat(dayFile(day).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const WallTime t{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    if (!newest || t > *newest) newest = t;
  }
  return newest;
}

void eventStore::noteRunDayLocked(const std::string& day) {
  if (!runDays_.insert(day).second) return;
  std::string text;
  for (const auto& d : runDays_) text += d + "\n";
  if (auto st = writeFileAtomic(joinPath(dir_, std::string(kRunDays)), text); !st)
    logf("детекция: список дней этого запуска не записан: {}", st.error());
}

Status eventStore::load(std::optional<WallTime> windowAt) {
  std::lock_guard lk(mu_);
  dropAllLocked();
  texts_.clear();
  lastRunDays_.clear();
  // The list of run days is written whole through a temporary in this folder: one a power cut
  // left is removed (this store is the folder's one writer).
  if (int n = removeAtomicLeftovers(dir_); n > 0) logf("журнал: удалено временных файлов незавершённой записи: {}", n);
  if (auto text = readDataFile(joinPath(dir_, std::string(kRunDays)), kRunDaysMax)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (validDayName(line)) lastRunDays_.emplace(line);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
  }
  const WallTime now = windowAt ? *windowAt : nowLocked();
  adoption taken;
  auto loaded = loadJournal(journalLoadIn{dir_, now, ops_, places_, &lastRunDays_},
                            [&](loadedJournal& j, size_t lo, size_t hi) { adoptRunLocked(j, lo, hi, taken); });
  // The load's threads are gone, and the heap they read the files with is free: give it back
  // rather than keep it resident for the rest of the run.
  (void)malloc_trim(0);  // a hint
  // Events left open by a stop end at their last line's time.
  auto closeAtLoad = [&](heldEvent& h) {
    h.end = h.lastAt < h.start ? h.start : h.lastAt;
    h.set(heldEvent::fEnded, true);
    h.rev += 1;
    h.lastAt = now;
    if (auto st = appendEvLocked(whole(h)); !st)
      logf("детекция: событие, открытое при остановке, не закрыто в файле: {}", st.error());
  };
  struct dropGone {
    eventStore* s;
    std::vector<heldEvent*>& gone;
    ~dropGone() {
      for (heldEvent* h : gone) s->dropHeld(h);
    }
  } dropAfter{this, taken.goneOpen};
  if (!loaded) return fail(loaded.error());
  adoptOrderLocked(*loaded);
  if (loaded->openErr) return fail(loaded->openErr);
  if (loaded->bad > 0) logf("детекция: в файлах событий пропущено повреждённых строк: {}", loaded->bad);
  for (heldEvent* h : taken.toClose) closeAtLoad(*h);
  for (heldEvent* h : taken.goneOpen) closeAtLoad(*h);
  return {};
}

Result<eventStore::changeResult> eventStore::create(const detectEvent& in) {
  if (in.ID.empty()) return fail(errNoEventID);
  std::lock_guard lk(mu_);
  if (byID_.contains(std::string_view(in.ID))) return failf("событие {} уже есть", in.ID);
  WallTime now = nowLocked();
  detectEvent e = in;
  e.Rev = 1;
  if (e.Created == WallTime{}) e.Created = now;
  if (e.Cloud != "pending") {
    e.Cloud = "local";
    e.CloudHost.clear();
  }
  e.AckRev = 0;
  e.AckCloud.clear();
  e.AckCode.clear();
  e.lastAt = now;
  // The list shows the events in the order they happened. Their starts give it, unless the
  // clock was stepped back since the event entered last (`date -s`, NTP, a box that booted
  // with an old time): then this one goes just after it, and so do those after it until the
  // clock passes that place again. The place is written with the event, so the order holds
  // across a restart; a step forward needs nothing, as the events after it start later.
  // An event made again later (a clip's, from its file) comes with its place set: its start.
  if (e.Seq == WallTime{}) {
    e.Seq = e.StartedAt;
    if (!order_.empty()) {
      const WallTime last = order_.back()->seq;
      if (e.Seq < last && e.StartedAt + kEnteredNow >= now) e.Seq = last + std::chrono::nanoseconds(1);
    }
  }
  heldEvent* h = makeHeld(e);
  // Ages in the upload queue from here on go by the boot clock, which no step of the wall
  // clock moves: the age the event had when entered, then the time since.
  h->createdBoot = ops_.boot() - (now - e.Created);
  h->set(heldEvent::fBootAged, true);
  try {
    byID_.insert(h);
    try {
      order_.insert(std::upper_bound(order_.begin(), order_.end(), h, olderFirst), h);
    } catch (...) {
      byID_.erase(h);
      throw;
    }
  } catch (...) {
    dropHeld(h);
    throw;
  }
  evictLocked();
  Status st = appendEvLocked(e);
  return changeResult{std::move(e), std::move(st)};
}

Result<eventStore::changeResult> eventStore::closeEvent(const std::string& id, WallTime end,
                                                        std::optional<double> score) {
  std::lock_guard lk(mu_);
  heldEvent* h = findLocked(id);
  if (!h) return fail(notFound(id));
  h->end = end < h->start ? h->start : end;
  h->set(heldEvent::fEnded, true);
  if (score) {
    h->score = *score;
    h->set(heldEvent::fScore, true);
  }
  h->rev += 1;
  h->lastAt = nowLocked();
  detectEvent out = whole(*h);
  Status st = appendEvLocked(out);
  return changeResult{std::move(out), std::move(st)};
}

Result<eventStore::changeResult> eventStore::setClip(const std::string& id, const clipInfo& clip) {
  std::lock_guard lk(mu_);
  heldEvent* h = findLocked(id);
  if (!h) return fail(notFound(id));
  setClipLocked(*h, &clip);
  h->rev += 1;
  h->lastAt = nowLocked();
  detectEvent out = whole(*h);
  Status st = appendEvLocked(out);
  return changeResult{std::move(out), std::move(st)};
}

std::optional<detectEvent> eventStore::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  const heldEvent* h = findLocked(id);
  if (!h) return std::nullopt;
  return whole(*h);
}

size_t eventStore::size() const {
  std::lock_guard lk(mu_);
  return byID_.size();
}

std::optional<WallTime> eventStore::keptSince() const {
  std::lock_guard lk(mu_);
  if (byID_.size() < ops_.maxEvents || order_.empty()) return std::nullopt;
  // An adopted clip's event goes where its start puts it, so it is kept when its start lies past
  // the first entered event's place (after a step back that place can be later than any start).
  return order_.front()->seq;
}

Status eventStore::ack(const std::string& id, int64_t rev, const std::string& cloud, const std::string& code) {
  std::lock_guard lk(mu_);
  heldEvent* h = findLocked(id);
  if (!h) return {};
  return ackLocked(*h, rev, cloud, code);
}

bool eventStore::awaiting(const heldEvent& h) const {
  const std::string_view ack = wordOfLocked(h, hgAck, awCloud);
  return h.ackRev < h.rev && wordOfLocked(h, hgOrigin, owCloud) == "pending" && ack != "rejected" &&
         ack != "dropped";
}

std::vector<detectEvent> eventStore::takePending(const std::string& hostID, std::optional<WallTime> now,
                                                 int64_t limit,
                                                 const std::function<bool(const std::string&)>& skipCamera) {
  std::lock_guard lk(mu_);
  std::vector<const heldEvent*> picked;
  const Duration boot = ops_.boot();
  for (heldEvent* h : byID_) {
    if (!awaiting(*h)) continue;
    // An event of this run ages on the boot clock, one read at load against `now`; none while
    // the clock is in doubt.
    std::optional<Duration> age;
    if (h->has(heldEvent::fBootAged)) age = boot - h->createdBoot;
    else if (now) age = *now - h->created;
    if (age && *age >= 24h) {
      if (auto st = ackLocked(*h, h->rev, "dropped", "EXPIRED"); !st)
        logf("детекция: ack события не записан: {}", st.error());
      continue;
    }
    if (wordOfLocked(*h, hgOrigin, owHost) != hostID) continue;
    picked.push_back(h);
  }
  std::sort(picked.begin(), picked.end(), [](const heldEvent* a, const heldEvent* b) {
    if (a->created != b->created) return a->created < b->created;
    return a->id() < b->id();
  });
  // The camera filter is asked in upload order and only until the batch is full: it answers per
  // camera, so the result is the same as filtering every event first.
  std::vector<detectEvent> out;
  out.reserve(limit > 0 ? std::min(picked.size(), size_t(limit)) : picked.size());
  for (auto* h : picked) {
    if (limit > 0 && out.size() >= size_t(limit)) break;
    if (skipCamera && skipCamera(std::string(wordOfLocked(*h, hgOrigin, owCamera)))) continue;
    out.push_back(whole(*h));
  }
  return out;
}

int64_t eventStore::dropPending(const std::string& newHostID) {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (heldEvent* h : byID_) {
    if (!awaiting(*h)) continue;
    if (!newHostID.empty() && wordOfLocked(*h, hgOrigin, owHost) == newHostID) continue;
    if (auto st = ackLocked(*h, h->rev, "dropped", newHostID.empty() ? "REVOKED" : "HOST_CHANGED"); !st)
      logf("детекция: ack события не записан: {}", st.error());
    ++n;
  }
  return n;
}

eventPage eventStore::list(const eventQuery& q) const {
  int64_t limit = q.Limit < 1 ? 50 : std::min<int64_t>(q.Limit, 200);
  std::lock_guard lk(mu_);
  eventPage page;
  // order_ is the list order backwards: the page walks it from the back.
  size_t at = order_.size();
  if (!q.Before.empty()) {
    const heldEvent* b = findLocked(q.Before);
    if (!b || (!q.Camera.empty() && wordOfLocked(*b, hgOrigin, owCamera) != q.Camera)) return page;
    at = size_t(std::lower_bound(order_.begin(), order_.end(), b, olderFirst) - order_.begin());
  }
  const heldEvent* last = nullptr;
  while (at > 0) {
    const heldEvent& h = *order_[--at];
    const std::string_view camera = wordOfLocked(h, hgOrigin, owCamera);
    if (!q.Camera.empty() && camera != q.Camera) continue;
    if (int64_t(page.items.size()) == limit) {
      page.next = last->id();  // more follow the page
      break;
    }
    eventView v{std::string(h.id()),
                std::string(camera),
                "",
                std::string(wordOfLocked(h, hgOrigin, owKind)),
                std::string(wordOfLocked(h, hgOrigin, owSource)),
                h.start,
                std::nullopt,
                std::nullopt,
                shownCloud(wordOfLocked(h, hgOrigin, owCloud), wordOfLocked(h, hgAck, awCloud)),
                nullptr};
    if (h.has(heldEvent::fEnded)) v.EndedAt = h.end;
    if (h.has(heldEvent::fScore)) v.Score = h.score;
    if (h.has(heldEvent::fClip)) v.Clip = std::make_shared<const clipInfo>(heldClip(h, texts_));
    page.items.push_back(std::move(v));
    last = &h;
  }
  return page;
}

std::optional<WallTime> eventStore::lastEventAt(const std::string& camera) const {
  std::lock_guard lk(mu_);
  std::optional<WallTime> best;
  for (const heldEvent* h : byID_)
    if (wordOfLocked(*h, hgOrigin, owCamera) == camera && (!best || h->start > *best)) best = h->start;
  return best;
}

void eventStore::removeDayLocked(const std::string& day) {
  std::string path = dayFile(day);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    logf("детекция: файл событий {} не удалён: {}", day, Error::lastOS("remove", path));
    return;
  }
  checked_.erase(path);
}

Status eventStore::prune(std::optional<WallTime> now) {
  std::lock_guard lk(mu_);
  auto days = listDayFiles(dir_);
  if (!days) return fail(days.error());
  const std::string cutoff = now ? detectDayName(*now - std::chrono::days{kJournalDays}) : std::string();
  std::vector<std::pair<std::string, uint64_t>> kept;
  uint64_t total = 0;
  for (const auto& day : *days) {
    if (day < cutoff && !runDays_.contains(day) && !lastRunDays_.contains(day)) {
      removeDayLocked(day);
      continue;
    }
    // A link counts nothing: its target is not the journal's.
    struct stat st{};
    uint64_t size = lstat(dayFile(day).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    kept.emplace_back(day, size);
    total += size;
  }
  for (size_t i = 0; total > kJournalMaxBytes && i + 1 < kept.size(); ++i) {
    removeDayLocked(kept[i].first);
    total -= kept[i].second;
  }
  return {};
}

void eventStore::runRetention(const Context& ctx, std::function<std::optional<WallTime>()> ageNow) {
  if (!ageNow) ageNow = [this] { return std::optional<WallTime>(now_()); };
  for (;;) {
    if (auto st = prune(ageNow()); !st) logf("детекция: очистка старых событий: {}", st.error());
    if (!sleepOrWake(ctx, 1h)) return;
  }
}

}  // namespace krv

