// The event store's API over its held events (see detect_store.h); the day files are in
// detect_day_file.cpp, the start-up load in detect_load.cpp.
#include "detection/detect_store.h"

#include <fcntl.h>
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
#include "detection/detect_load.h"

namespace krv {

using namespace std::chrono_literals;

namespace {

const ErrorId errNoEventID{"у события нет идентификатора"};

Error notFound(const std::string& id) { return Error(fmt::format("событие {} не найдено", id)); }

// The interned-text memo of an adoption: texts a memo knows at once (direct-mapped).
constexpr size_t kMemo = 64;

}  // namespace

std::string shownCloud(const detectEvent& e) {
  if (e.Cloud == "pending") {
    if (e.AckCloud == "rejected" || e.AckCloud == "dropped") return e.AckCloud;
    if (e.AckCloud == "sent") return "sent";
    return "pending";
  }
  if (e.Cloud.empty()) return "local";
  return e.Cloud;
}

void eventStore::setID(heldEvent& h, std::string_view id) {
  if (id.size() <= kInlineID) {
    h.setInlineID(id);
    return;
  }
  char* p = static_cast<char*>(nodes_.allocate(id.size(), 1));
  std::memcpy(p, id.data(), id.size());
  h.id = std::string_view(p, id.size());
}

heldPtr eventStore::makeHeld(const detectEvent& e) {
  void* place = places_.take();
  heldEvent* fresh = nullptr;
  try {
    fresh = new (place) heldEvent();
    fresh->ev = e;
    setID(*fresh, e.ID);
  } catch (...) {
    if (fresh) fresh->~heldEvent();
    places_.give(place);
    throw;
  }
  heldPtr h(fresh, heldDelete{&nodes_, &places_});
  h->cloudHost = hostLocked(e.CloudHost);
  h->camera = cameraLocked(e.Camera);
  h->ev.Camera.clear();
  h->ev.Camera.shrink_to_fit();
  h->ev.ID.clear();
  h->ev.ID.shrink_to_fit();
  h->ev.CloudHost.clear();
  h->ev.CloudHost.shrink_to_fit();
  return h;
}

detectEvent eventStore::whole(const heldEvent& h) {
  detectEvent e = h.ev;
  e.ID.assign(h.id);
  e.CloudHost.assign(h.cloudHost);
  e.Camera = *h.camera;
  return e;
}

const std::string* eventStore::cameraLocked(std::string_view camera) {
  auto it = cameras_.find(camera);
  if (it == cameras_.end()) it = cameras_.emplace(camera).first;
  return &*it;
}

std::string_view eventStore::hostLocked(std::string_view host) {
  if (host.empty()) return {};
  auto it = hosts_.find(host);
  if (it == hosts_.end()) it = hosts_.emplace(host).first;
  return *it;
}

eventStore::eventStore(const std::string& dataDir, WallClock now, eventStoreOps ops)
    : dir_(joinPath(dataDir, "events")), now_(now ? std::move(now) : WallClock(wallNow)),
      ops_(withSystemCalls(std::move(ops))) {}

eventStore::~eventStore() { nodes_.ending = true; }

std::string eventStore::dayFile(const std::string& day) const { return dayFilePath(dir_, day); }


Status eventStore::appendLocked(const std::string& day, const std::string& json) {
  if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::lastOS("mkdir " + dir_));
  auto dfd = openEventsDir(dir_);
  if (!dfd) return fail(dfd.error());
  const std::string name = day + ".jsonl";
  std::string path = dayFile(day);
  // Read and write: the first append of a run reads the file's last byte through the same
  // descriptor, so that only the checked regular file is ever read or written.
  auto opened = openDayFile(ops_, *dfd, name, path, O_RDWR | O_APPEND | O_CREAT);
  ::close(*dfd);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  std::string data;
  data.reserve(json.size() + 2);
  if (!checked_.contains(path)) {
    struct stat st{};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      char last = 0;
      if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') data += '\n';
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
      werr = Error::lastOS("write " + path);
      break;
    }
    off += size_t(n);
  }
  int cr = close(fd);
  if (werr) return fail(werr);
  if (cr != 0) return fail(Error::lastOS("close " + path));
  return {};
}

Status eventStore::appendEvLocked(const detectEvent& e) {
  return appendLocked(detectDayName(e.StartedAt), detectEvLine(e, nowLocked()));
}

Status eventStore::ackLocked(heldEvent& h, int64_t rev, const std::string& cloud, const std::string& code) {
  detectEvent& e = h.ev;
  e.AckRev = rev;
  e.AckCloud = cloud;
  e.AckCode = code;
  return appendLocked(detectDayName(e.StartedAt), detectAckLine(std::string(h.id), rev, cloud, code, nowLocked()));
}

void eventStore::evictLocked() {
  // order_ is newest first, so the oldest events are at its end.
  while (byID_.size() > ops_.maxEvents && !order_.empty()) {
    auto last = std::prev(order_.end());
    auto it = byID_.find(last->id);
    order_.erase(last);
    if (it != byID_.end()) byID_.erase(it);  // the event goes with its node
  }
}

void eventStore::rebuildOrderLocked() {
  std::vector<listKey> keys;
  keys.reserve(byID_.size());
  for (auto& [id, h] : byID_) keys.push_back(listKey{h->ev.StartedAt, id, h.get()});
  std::sort(keys.begin(), keys.end());
  order_.clear();
  for (auto& k : keys) order_.insert(order_.end(), k);
}

// What a load's taking-in carries from run to run: the events to close once all are in, and
// the interned texts of the run being taken. A kept text's address names it within its run: a
// memo by address finds its interned text without a look-up by content.
struct eventStore::adoption {
  std::vector<heldEvent*> toClose;
  std::vector<heldPtr> goneOpen;  // evicted, but closed in the file first
  struct named {
    const char* at = nullptr;
    size_t size = 0;
    bool hostKnown = false;
    std::string_view host;
    const std::string* camera = nullptr;  // never null once known
  };
  std::array<named, kMemo> hostSeen{}, camSeen{};
  static named& slot(std::array<named, kMemo>& memo, std::string_view t) {
    named& m = memo[mix64(reinterpret_cast<uintptr_t>(t.data())) % kMemo];
    if (m.at != t.data() || m.size != t.size()) m = named{t.data(), t.size()};
    return m;
  }
};

void eventStore::adoptRunLocked(loadedJournal& j, size_t lo, size_t hi, adoption& a) {
  if (lo == 0) byID_.reserve(j.size);
  const bool complete = !j.openErr;
  a.hostSeen.fill({});  // the texts of the runs before are other addresses
  a.camSeen.fill({});
  for (size_t i = lo; i < hi; ++i) {
    heldPtr p(j.at(i), heldDelete{&nodes_, &places_});
    if (!j.good[i]) continue;  // counted as bad by the load
    heldEvent* h = p.get();
    if (!h->inlineID()) setID(*h, h->id);
    adoption::named& hs = adoption::slot(a.hostSeen, j.hostText[i]);
    if (!hs.hostKnown) {
      hs.host = hostLocked(j.hostText[i]);
      hs.hostKnown = true;
    }
    h->cloudHost = hs.host;
    adoption::named& cs = adoption::slot(a.camSeen, j.camText[i]);
    if (!cs.camera) cs.camera = cameraLocked(j.camText[i]);
    h->camera = cs.camera;
    if (!j.stays[i]) {
      if (complete) a.goneOpen.push_back(std::move(p));
      continue;
    }
    if (!byID_.try_emplace(std::string_view(h->id), std::move(p)).second) {
      j.good[i] = 0;  // not reached: every record has its own id
      continue;
    }
    if (complete && !h->ev.EndedAt) a.toClose.push_back(h);
  }
}

void eventStore::adoptOrderLocked(const loadedJournal& j) {
  for (const listKey& k : j.order) {
    const size_t i = j.indexOf(k.ev);
    const heldEvent* h = j.at(i);
    if (j.good[i]) order_.emplace_hint(order_.end(), listKey{h->ev.StartedAt, h->id, h});  // not gone at insertion
  }
}

Status eventStore::load() {
  std::lock_guard lk(mu_);
  order_.clear();  // its keys view the held events
  byID_.clear();
  hosts_.clear();
  cameras_.clear();
  const WallTime now = nowLocked();
  adoption taken;
  auto loaded = loadJournal(journalLoadIn{dir_, now, ops_, places_},
                            [&](loadedJournal& j, size_t lo, size_t hi) { adoptRunLocked(j, lo, hi, taken); });
  if (!loaded) return fail(loaded.error());
  adoptOrderLocked(*loaded);
  if (loaded->openErr) return fail(loaded->openErr);
  if (loaded->bad > 0) logf("детекция: в файлах событий пропущено повреждённых строк: {}", loaded->bad);

  // Events left open by a stop end at their last line's time.
  auto closeAtLoad = [&](heldEvent& h) {
    detectEvent& e = h.ev;
    e.EndedAt = e.lastAt < e.StartedAt ? e.StartedAt : e.lastAt;
    e.Rev += 1;
    e.lastAt = now;
    if (auto st = appendEvLocked(whole(h)); !st)
      logf("детекция: событие, открытое при остановке, не закрыто в файле: {}", st.error());
  };
  for (heldEvent* h : taken.toClose) closeAtLoad(*h);
  for (heldPtr& e : taken.goneOpen) closeAtLoad(*e);
  return {};
}

Result<eventStore::changeResult> eventStore::create(const detectEvent& in) {
  if (in.ID.empty()) return fail(errNoEventID);
  std::lock_guard lk(mu_);
  if (byID_.contains(in.ID)) return failf("событие {} уже есть", in.ID);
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
  heldPtr p = makeHeld(e);
  const heldEvent* held = p.get();
  byID_.try_emplace(std::string_view(held->id), std::move(p));
  order_.insert(listKey{held->ev.StartedAt, held->id, held});
  evictLocked();
  Status st = appendEvLocked(e);
  return changeResult{std::move(e), std::move(st)};
}

Result<eventStore::changeResult> eventStore::closeEvent(const std::string& id, WallTime end,
                                                        std::optional<double> score) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return fail(notFound(id));
  detectEvent& e = it->second->ev;
  e.EndedAt = end < e.StartedAt ? e.StartedAt : end;
  if (score) e.Score = score;
  e.Rev += 1;
  e.lastAt = nowLocked();
  detectEvent out = whole(*it->second);
  Status st = appendEvLocked(out);
  return changeResult{std::move(out), std::move(st)};
}

Result<eventStore::changeResult> eventStore::setClip(const std::string& id, const clipInfo& clip) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return fail(notFound(id));
  detectEvent& e = it->second->ev;
  e.Clip = std::make_shared<const clipInfo>(clip);
  e.Rev += 1;
  e.lastAt = nowLocked();
  detectEvent out = whole(*it->second);
  Status st = appendEvLocked(out);
  return changeResult{std::move(out), std::move(st)};
}

std::optional<detectEvent> eventStore::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return whole(*it->second);
}

size_t eventStore::size() const {
  std::lock_guard lk(mu_);
  return byID_.size();
}

Status eventStore::ack(const std::string& id, int64_t rev, const std::string& cloud, const std::string& code) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return {};
  return ackLocked(*it->second, rev, cloud, code);
}

bool eventStore::awaiting(const detectEvent& e) const {
  return e.Cloud == "pending" && e.AckCloud != "rejected" && e.AckCloud != "dropped" && e.AckRev < e.Rev;
}

std::vector<detectEvent> eventStore::takePending(const std::string& hostID, WallTime now, int64_t limit,
                                                 const std::function<bool(const std::string&)>& skipCamera) {
  std::lock_guard lk(mu_);
  std::vector<const heldEvent*> picked;
  for (auto& [id, held] : byID_) {
    detectEvent& e = held->ev;
    if (!awaiting(e)) continue;
    if (now - e.Created >= 24h) {
      if (auto st = ackLocked(*held, e.Rev, "dropped", "EXPIRED"); !st)
        logf("детекция: ack события не записан: {}", st.error());
      continue;
    }
    if (held->cloudHost != hostID) continue;
    picked.push_back(held.get());
  }
  std::sort(picked.begin(), picked.end(), [](const heldEvent* a, const heldEvent* b) {
    if (a->ev.Created != b->ev.Created) return a->ev.Created < b->ev.Created;
    return a->id < b->id;
  });
  // The camera filter is asked in upload order and only until the batch is full: it answers per
  // camera, so the result is the same as filtering every event first.
  std::vector<detectEvent> out;
  out.reserve(limit > 0 ? std::min(picked.size(), size_t(limit)) : picked.size());
  for (auto* h : picked) {
    if (limit > 0 && out.size() >= size_t(limit)) break;
    if (skipCamera && skipCamera(*h->camera)) continue;
    out.push_back(whole(*h));
  }
  return out;
}

int64_t eventStore::dropPending(const std::string& newHostID) {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (auto& [id, held] : byID_) {
    detectEvent& e = held->ev;
    if (!awaiting(e)) continue;
    if (!newHostID.empty() && held->cloudHost == newHostID) continue;
    if (auto st = ackLocked(*held, e.Rev, "dropped", newHostID.empty() ? "REVOKED" : "HOST_CHANGED"); !st)
      logf("детекция: ack события не записан: {}", st.error());
    ++n;
  }
  return n;
}

eventPage eventStore::list(const eventQuery& q) const {
  int64_t limit = q.Limit < 1 ? 50 : std::min<int64_t>(q.Limit, 200);
  std::lock_guard lk(mu_);
  eventPage page;
  auto it = order_.begin();
  if (!q.Before.empty()) {
    auto b = byID_.find(q.Before);
    if (b == byID_.end() || (!q.Camera.empty() && *b->second->camera != q.Camera)) return page;
    it = order_.upper_bound(listKey{b->second->ev.StartedAt, b->first});
  }
  const heldEvent* last = nullptr;
  for (; it != order_.end(); ++it) {
    const detectEvent& e = it->ev->ev;
    const std::string& camera = *it->ev->camera;
    if (!q.Camera.empty() && camera != q.Camera) continue;
    if (int64_t(page.items.size()) == limit) {
      page.next = last->id;  // more follow the page
      break;
    }
    page.items.push_back(eventView{std::string(it->ev->id), camera, "", e.Kind, e.Source, e.StartedAt, e.EndedAt,
                                   e.Score, shownCloud(e), e.Clip});
    last = it->ev;
  }
  return page;
}

std::optional<WallTime> eventStore::lastEventAt(const std::string& camera) const {
  std::lock_guard lk(mu_);
  std::optional<WallTime> best;
  for (auto& [id, h] : byID_)
    if (*h->camera == camera && (!best || h->ev.StartedAt > *best)) best = h->ev.StartedAt;
  return best;
}

void eventStore::removeDayLocked(const std::string& day) {
  std::string path = dayFile(day);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    logf("детекция: файл событий {} не удалён: {}", day, Error::lastOS("remove " + path));
    return;
  }
  checked_.erase(path);
}

Status eventStore::prune(WallTime now) {
  std::lock_guard lk(mu_);
  auto days = listDayFiles(dir_);
  if (!days) return fail(days.error());
  std::string cutoff = detectDayName(now - std::chrono::days{kJournalDays});
  std::vector<std::pair<std::string, uint64_t>> kept;
  uint64_t total = 0;
  for (const auto& day : *days) {
    if (day < cutoff) {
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

void eventStore::runRetention(const Context& ctx) {
  for (;;) {
    if (auto st = prune(now_()); !st) logf("детекция: очистка старых событий: {}", st.error());
    if (!sleepOrWake(ctx, 1h)) return;
  }
}

}  // namespace krv

