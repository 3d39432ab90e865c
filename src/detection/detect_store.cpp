#include "detection/detect_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "detection/detect_json.h"

namespace krv {

namespace jt = json_text;
using namespace std::chrono_literals;

namespace {

// One journal line as read: the members of both line kinds; absent members keep their zero.
struct lineIn {
  std::string t, id;
  int64_t rev = 0;
  std::string camera, kind, source;
  WallTime startedAt{};
  std::optional<WallTime> endedAt;
  std::optional<double> score;
  std::optional<std::string> zone;
  std::optional<bool> armed;
  std::string cloud, cloudHost;
  WallTime created{};
  std::optional<WallTime> at;
  std::string code;
  std::shared_ptr<const clipInfo> clip;
};

// Readers of one typed member value at s[p]; each returns the end of the value or npos when
// the value is not valid JSON or not of the member's type. JSON null leaves the target alone.
bool atNull(std::string_view s, size_t p) { return s.compare(p, 4, "null") == 0; }

size_t readText(std::string_view s, size_t p, std::string& out) {
  if (atNull(s, p)) return p + 4;
  return jt::decodeString(s, p, out);
}

size_t readOptText(std::string_view s, size_t p, std::optional<std::string>& out) {
  if (atNull(s, p)) {
    out.reset();
    return p + 4;
  }
  std::string v;
  size_t e = jt::decodeString(s, p, v);
  if (e != jt::npos) out = std::move(v);
  return e;
}

size_t readInt(std::string_view s, size_t p, int64_t& out) {
  if (atNull(s, p)) return p + 4;
  bool isInt;
  size_t e = jt::scanNumber(s, p, isInt);
  if (e == jt::npos || !isInt) return jt::npos;
  auto r = std::from_chars(s.data() + p, s.data() + e, out);
  if (r.ec != std::errc() || r.ptr != s.data() + e) return jt::npos;
  return e;
}

size_t readFloat(std::string_view s, size_t p, std::optional<double>& out) {
  if (atNull(s, p)) {
    out.reset();
    return p + 4;
  }
  bool isInt;
  size_t e = jt::scanNumber(s, p, isInt);
  if (e == jt::npos) return e;
  double v;
  auto r = std::from_chars(s.data() + p, s.data() + e, v);
  if (r.ec != std::errc() || r.ptr != s.data() + e) return jt::npos;  // out of range
  out = v;
  return e;
}

size_t readBool(std::string_view s, size_t p, bool& out) {
  if (atNull(s, p)) return p + 4;
  if (s.compare(p, 4, "true") == 0) {
    out = true;
    return p + 4;
  }
  if (s.compare(p, 5, "false") == 0) {
    out = false;
    return p + 5;
  }
  return jt::npos;
}

size_t readOptBool(std::string_view s, size_t p, std::optional<bool>& out) {
  if (atNull(s, p)) {
    out.reset();
    return p + 4;
  }
  bool v = false;
  size_t e = readBool(s, p, v);
  if (e != jt::npos) out = v;
  return e;
}

size_t readTime(std::string_view s, size_t p, WallTime& out, std::string& tmp) {
  if (atNull(s, p)) return p + 4;
  size_t e = jt::decodeString(s, p, tmp);
  if (e == jt::npos) return e;
  auto t = parseRFC3339(tmp);
  if (!t) return jt::npos;
  out = *t;
  return e;
}

size_t readOptTime(std::string_view s, size_t p, std::optional<WallTime>& out, std::string& tmp) {
  if (atNull(s, p)) {
    out.reset();
    return p + 4;
  }
  WallTime t{};
  size_t e = readTime(s, p, t, tmp);
  if (e != jt::npos) out = t;
  return e;
}

// Walks the members of the object at s[p], calling fn(key, valuePos) which must return the
// value's end. Returns the end of the object or npos.
template <class F>
size_t forMembers(std::string_view s, size_t p, std::string& key, F&& fn) {
  if (p >= s.size() || s[p] != '{') return jt::npos;
  p = jt::skipWs(s, p + 1);
  if (p < s.size() && s[p] == '}') return p + 1;
  for (;;) {
    p = jt::decodeString(s, p, key);
    if (p == jt::npos) return p;
    p = jt::skipWs(s, p);
    if (p >= s.size() || s[p] != ':') return jt::npos;
    p = jt::skipWs(s, p + 1);
    if (p >= s.size()) return jt::npos;
    p = fn(key, p);
    if (p == jt::npos) return p;
    p = jt::skipWs(s, p);
    if (p >= s.size()) return jt::npos;
    if (s[p] == '}') return p + 1;
    if (s[p] != ',') return jt::npos;
    p = jt::skipWs(s, p + 1);
  }
}

size_t readClip(std::string_view s, size_t p, std::shared_ptr<const clipInfo>& out, std::string& key) {
  if (atNull(s, p)) {
    out.reset();
    return p + 4;
  }
  auto c = std::make_shared<clipInfo>();
  size_t e = forMembers(s, p, key, [&](const std::string& k, size_t v) -> size_t {
    if (k == "state") return readText(s, v, c->State);
    if (k == "duration_ms") return readInt(s, v, c->DurationMS);
    if (k == "pre_ms") return readInt(s, v, c->PreMS);
    if (k == "bytes") return readInt(s, v, c->Bytes);
    if (k == "codec") return readText(s, v, c->Codec);
    if (k == "reason") return readText(s, v, c->Reason);
    if (k == "short_preroll") return readBool(s, v, c->ShortPreroll);
    if (k == "capped") return readBool(s, v, c->Capped);
    if (k == "root") return readText(s, v, c->Root);
    if (k == "unavailable") return readBool(s, v, c->Unavailable);
    return jt::scanValue(s, v);
  });
  if (e != jt::npos) out = std::move(c);
  return e;
}

bool parseLine(std::string_view s, lineIn& l) {
  std::string key, tmp, ckey;
  size_t e = forMembers(s, 0, key, [&](const std::string& k, size_t v) -> size_t {
    switch (k.size() ? k[0] : 0) {
      case 't':
        if (k == "t") return readText(s, v, l.t);
        break;
      case 'i':
        if (k == "id") return readText(s, v, l.id);
        break;
      case 'r':
        if (k == "rev") return readInt(s, v, l.rev);
        break;
      case 'c':
        if (k == "camera") return readText(s, v, l.camera);
        if (k == "cloud") return readText(s, v, l.cloud);
        if (k == "cloud_host") return readText(s, v, l.cloudHost);
        if (k == "created") return readTime(s, v, l.created, tmp);
        if (k == "code") return readText(s, v, l.code);
        if (k == "clip") return readClip(s, v, l.clip, ckey);
        break;
      case 'k':
        if (k == "kind") return readText(s, v, l.kind);
        break;
      case 's':
        if (k == "source") return readText(s, v, l.source);
        if (k == "started_at") return readTime(s, v, l.startedAt, tmp);
        if (k == "score") return readFloat(s, v, l.score);
        break;
      case 'e':
        if (k == "ended_at") return readOptTime(s, v, l.endedAt, tmp);
        break;
      case 'z':
        if (k == "zone") return readOptText(s, v, l.zone);
        break;
      case 'a':
        if (k == "armed") return readOptBool(s, v, l.armed);
        if (k == "at") return readOptTime(s, v, l.at, tmp);
        break;
    }
    return jt::scanValue(s, v);
  });
  return e != jt::npos && jt::skipWs(s, e) == s.size();
}

WallTime lineTime(const lineIn& l) {
  WallTime t = std::max(l.startedAt, l.created);
  if (l.endedAt) t = std::max(t, *l.endedAt);
  if (l.at) t = std::max(t, *l.at);
  return t;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}", v);
}

void appendTimeMember(std::string& out, std::string_view key, WallTime t) {
  out += ",\"";
  out += key;
  out += "\":\"";
  appendRFC3339(out, t);
  out += '"';
}

void appendTextMember(std::string& out, std::string_view key, std::string_view v) {
  out += ",\"";
  out += key;
  out += "\":";
  jt::appendString(out, v);
}

void appendClip(std::string& out, const clipInfo& c) {
  out += "{\"state\":";
  jt::appendString(out, c.State);
  fmt::format_to(std::back_inserter(out), ",\"duration_ms\":{},\"pre_ms\":{},\"bytes\":{}", c.DurationMS, c.PreMS,
                 c.Bytes);
  appendTextMember(out, "codec", c.Codec);
  appendTextMember(out, "reason", c.Reason);
  out += c.ShortPreroll ? ",\"short_preroll\":true" : ",\"short_preroll\":false";
  out += c.Capped ? ",\"capped\":true" : ",\"capped\":false";
  if (!c.Root.empty()) appendTextMember(out, "root", c.Root);
  if (c.Unavailable) out += ",\"unavailable\":true";
  out += '}';
}

const ErrorId errNoEventID{"у события нет идентификатора"};

Error notFound(const std::string& id) { return Error(fmt::format("событие {} не найдено", id)); }

}  // namespace

std::string detectEvLine(const detectEvent& e, WallTime at) {
  std::string out;
  out.reserve(400);
  out += "{\"t\":\"ev\"";
  appendTextMember(out, "id", e.ID);
  fmt::format_to(std::back_inserter(out), ",\"rev\":{}", e.Rev);
  appendTextMember(out, "camera", e.Camera);
  appendTextMember(out, "kind", e.Kind);
  appendTextMember(out, "source", e.Source);
  appendTimeMember(out, "started_at", e.StartedAt);
  if (e.EndedAt) appendTimeMember(out, "ended_at", *e.EndedAt);
  else out += ",\"ended_at\":null";
  out += ",\"score\":";
  if (e.Score) appendNumber(out, *e.Score);
  else out += "null";
  if (e.Zone) appendTextMember(out, "zone", *e.Zone);
  else out += ",\"zone\":null";
  out += ",\"armed\":";
  out += e.Armed ? (*e.Armed ? "true" : "false") : "null";
  appendTextMember(out, "cloud", e.Cloud);
  appendTextMember(out, "cloud_host", e.CloudHost);
  appendTimeMember(out, "created", e.Created);
  appendTimeMember(out, "at", at);
  if (e.Clip) {
    out += ",\"clip\":";
    appendClip(out, *e.Clip);
  }
  out += '}';
  return out;
}

std::string detectAckLine(const std::string& id, int64_t rev, const std::string& cloud, const std::string& code,
                          WallTime at) {
  std::string out = "{\"t\":\"ack\"";
  appendTextMember(out, "id", id);
  fmt::format_to(std::back_inserter(out), ",\"rev\":{}", rev);
  appendTextMember(out, "cloud", cloud);
  if (!code.empty()) appendTextMember(out, "code", code);
  appendTimeMember(out, "at", at);
  out += '}';
  return out;
}

std::string shownCloud(const detectEvent& e) {
  if (e.Cloud == "pending") {
    if (e.AckCloud == "rejected" || e.AckCloud == "dropped") return e.AckCloud;
    if (e.AckCloud == "sent") return "sent";
    return "pending";
  }
  if (e.Cloud.empty()) return "local";
  return e.Cloud;
}

eventStore::eventStore(const std::string& dataDir, WallClock now)
    : dir_(joinPath(dataDir, "events")), now_(now ? std::move(now) : WallClock(wallNow)) {}

std::string eventStore::dayFile(const std::string& day) const { return joinPath(dir_, day + ".jsonl"); }

Result<std::vector<std::string>> eventStore::eventFiles() const {
  std::vector<std::string> days;
  DIR* d = opendir(dir_.c_str());
  if (!d) {
    if (errno == ENOENT) return days;
    return fail(Error::lastOS("open " + dir_));
  }
  errno = 0;
  while (dirent* ent = readdir(d)) {
    std::string_view name = ent->d_name;
    bool isDir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st{};
      isDir = fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir || !name.ends_with(".jsonl")) continue;
    name.remove_suffix(6);
    if (validDayName(name)) days.emplace_back(name);
  }
  closedir(d);
  std::sort(days.begin(), days.end());
  return days;
}

Status eventStore::appendLocked(const std::string& day, const std::string& json) {
  if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::lastOS("mkdir " + dir_));
  std::string path = dayFile(day);
  std::string data;
  data.reserve(json.size() + 2);
  if (!checked_.contains(path)) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char last = 0;
        if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') data += '\n';
        close(fd);
      }
    }
    checked_.insert(path);
  }
  data += json;
  data += '\n';
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::lastOS("open " + path));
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

Status eventStore::ackLocked(detectEvent& e, int64_t rev, const std::string& cloud, const std::string& code) {
  e.AckRev = rev;
  e.AckCloud = cloud;
  e.AckCode = code;
  return appendLocked(detectDayName(e.StartedAt), detectAckLine(e.ID, rev, cloud, code, nowLocked()));
}

void eventStore::evictLocked() {
  if (byID_.size() <= kJournalMaxEvents) return;
  std::vector<std::pair<WallTime, const std::string*>> order;
  order.reserve(byID_.size());
  for (auto& [id, e] : byID_) order.emplace_back(e.StartedAt, &id);
  size_t drop = byID_.size() - kJournalMaxEvents;
  std::nth_element(order.begin(), order.begin() + drop, order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<WallTime, std::string>> gone;
  gone.reserve(drop);
  for (size_t i = 0; i < drop; ++i) gone.emplace_back(order[i].first, *order[i].second);
  for (auto& [start, id] : gone) {
    order_.erase(listKey{start, id});
    byID_.erase(id);
  }
}

Status eventStore::load() {
  std::lock_guard lk(mu_);
  byID_.clear();
  order_.clear();
  struct ackIn {
    int64_t rev;
    std::string cloud, code;
  };
  std::unordered_map<std::string, ackIn> acks;
  WallTime now = nowLocked();
  std::string cutoff = detectDayName(now - std::chrono::days{kJournalDays});
  auto days = eventFiles();
  if (!days) return fail(days.error());
  int64_t bad = 0;

  auto onLine = [&](std::string_view raw) {
    std::string_view line = trimSpace(raw);
    if (line.empty()) return;
    lineIn l;
    if (!parseLine(line, l)) {
      ++bad;
      return;
    }
    if (l.t == "ev") {
      if (l.id.empty() || l.rev <= 0 || l.startedAt == WallTime{}) return;
      auto [it, inserted] = byID_.try_emplace(l.id);
      detectEvent& e = it->second;
      if (!inserted && e.Rev > l.rev) return;
      // A newer (or equal, later) revision replaces the held event; the acknowledgement fields
      // and the latest line time carry over.
      WallTime lastAt = lineTime(l);
      if (!inserted) lastAt = std::max(lastAt, e.lastAt);
      if (inserted) e.ID = l.id;
      e.Rev = l.rev;
      e.Camera = std::move(l.camera);
      e.Kind = std::move(l.kind);
      e.Source = std::move(l.source);
      e.StartedAt = l.startedAt;
      e.EndedAt = l.endedAt;
      e.Score = l.score;
      e.Zone = std::move(l.zone);
      e.Armed = l.armed;
      e.Cloud = std::move(l.cloud);
      e.CloudHost = std::move(l.cloudHost);
      e.Created = l.created;
      e.Clip = std::move(l.clip);
      e.lastAt = lastAt;
    } else if (l.t == "ack" && !l.id.empty()) {
      acks[l.id] = ackIn{l.rev, std::move(l.cloud), std::move(l.code)};
    }
  };

  std::vector<char> chunk(256 * 1024);
  std::string pending;
  for (const auto& day : *days) {
    if (day < cutoff) continue;
    std::string path = dayFile(day);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      // The events read so far stay in effect (unacknowledged and unclosed, as they were read).
      Error err = Error::lastOS("open " + path);
      for (auto& [id, e] : byID_) order_.insert(listKey{e.StartedAt, id});
      return fail(err);
    }
    // Lines of kJournalMaxLine bytes or more are skipped up to their "\n" and counted as bad,
    // so that one damaged line never hides the lines after it.
    pending.clear();
    bool skipping = false;
    for (;;) {
      ssize_t n = read(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        logf("детекция: файл событий {} прочитан не до конца: {}", day, Error::lastOS("read " + path));
        ++bad;
        pending.clear();
        break;
      }
      if (n == 0) break;
      const char* c = chunk.data();
      size_t i = 0, len = size_t(n);
      while (i < len) {
        const char* nl = static_cast<const char*>(std::memchr(c + i, '\n', len - i));
        if (skipping) {
          if (!nl) {
            i = len;
            continue;
          }
          skipping = false;
          i = size_t(nl - c) + 1;
          continue;
        }
        if (!nl) {
          pending.append(c + i, len - i);
          if (pending.size() >= kJournalMaxLine) {
            ++bad;
            skipping = true;
            pending.clear();
          }
          i = len;
          continue;
        }
        size_t pos = size_t(nl - c);
        if (pending.size() + (pos - i) >= kJournalMaxLine) {
          ++bad;
        } else if (pending.empty()) {
          onLine(std::string_view(c + i, pos - i));
        } else {
          pending.append(c + i, pos - i);
          onLine(pending);
        }
        pending.clear();
        i = pos + 1;
      }
    }
    if (!pending.empty()) onLine(pending);
    close(fd);
  }

  for (auto& [id, a] : acks) {
    auto it = byID_.find(id);
    if (it == byID_.end()) continue;
    it->second.AckRev = a.rev;
    it->second.AckCloud = std::move(a.cloud);
    it->second.AckCode = std::move(a.code);
  }
  if (bad > 0) logf("детекция: в файлах событий пропущено повреждённых строк: {}", bad);

  for (auto& [id, e] : byID_) {
    if (e.Cloud != "pending") e.Cloud = "local";
    if (!e.EndedAt) {
      e.EndedAt = e.lastAt < e.StartedAt ? e.StartedAt : e.lastAt;
      e.Rev += 1;
      e.lastAt = now;
      if (auto st = appendEvLocked(e); !st)
        logf("детекция: событие, открытое при остановке, не закрыто в файле: {}", st.error());
    }
  }
  evictLocked();
  for (auto& [id, e] : byID_) order_.insert(listKey{e.StartedAt, id});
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
  byID_[e.ID] = e;
  order_.insert(listKey{e.StartedAt, e.ID});
  evictLocked();
  Status st = appendEvLocked(e);
  return changeResult{std::move(e), std::move(st)};
}

Result<eventStore::changeResult> eventStore::closeEvent(const std::string& id, WallTime end,
                                                        std::optional<double> score) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return fail(notFound(id));
  detectEvent& e = it->second;
  e.EndedAt = end < e.StartedAt ? e.StartedAt : end;
  if (score) e.Score = score;
  e.Rev += 1;
  e.lastAt = nowLocked();
  Status st = appendEvLocked(e);
  return changeResult{e, std::move(st)};
}

Result<eventStore::changeResult> eventStore::setClip(const std::string& id, const clipInfo& clip) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return fail(notFound(id));
  detectEvent& e = it->second;
  e.Clip = std::make_shared<const clipInfo>(clip);
  e.Rev += 1;
  e.lastAt = nowLocked();
  Status st = appendEvLocked(e);
  return changeResult{e, std::move(st)};
}

std::optional<detectEvent> eventStore::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

size_t eventStore::size() const {
  std::lock_guard lk(mu_);
  return byID_.size();
}

Status eventStore::ack(const std::string& id, int64_t rev, const std::string& cloud, const std::string& code) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return {};
  return ackLocked(it->second, rev, cloud, code);
}

bool eventStore::awaiting(const detectEvent& e) const {
  return e.Cloud == "pending" && e.AckCloud != "rejected" && e.AckCloud != "dropped" && e.AckRev < e.Rev;
}

std::vector<detectEvent> eventStore::takePending(const std::string& hostID, WallTime now, int64_t limit,
                                                 const std::function<bool(const std::string&)>& skipCamera) {
  std::lock_guard lk(mu_);
  std::vector<const detectEvent*> picked;
  for (auto& [id, e] : byID_) {
    if (!awaiting(e)) continue;
    if (now - e.Created >= 24h) {
      if (auto st = ackLocked(e, e.Rev, "dropped", "EXPIRED"); !st)
        logf("детекция: ack события не записан: {}", st.error());
      continue;
    }
    if (e.CloudHost != hostID) continue;
    if (skipCamera && skipCamera(e.Camera)) continue;
    picked.push_back(&e);
  }
  std::sort(picked.begin(), picked.end(), [](const detectEvent* a, const detectEvent* b) {
    if (a->Created != b->Created) return a->Created < b->Created;
    return a->ID < b->ID;
  });
  if (limit > 0 && picked.size() > size_t(limit)) picked.resize(size_t(limit));
  std::vector<detectEvent> out;
  out.reserve(picked.size());
  for (auto* e : picked) out.push_back(*e);
  return out;
}

int64_t eventStore::dropPending(const std::string& newHostID) {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (auto& [id, e] : byID_) {
    if (!awaiting(e)) continue;
    if (!newHostID.empty() && e.CloudHost == newHostID) continue;
    if (auto st = ackLocked(e, e.Rev, "dropped", newHostID.empty() ? "REVOKED" : "HOST_CHANGED"); !st)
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
    if (b == byID_.end() || (!q.Camera.empty() && b->second.Camera != q.Camera)) return page;
    it = order_.upper_bound(listKey{b->second.StartedAt, b->first});
  }
  const detectEvent* last = nullptr;
  for (; it != order_.end(); ++it) {
    const detectEvent& e = byID_.at(it->id);
    if (!q.Camera.empty() && e.Camera != q.Camera) continue;
    if (int64_t(page.items.size()) == limit) {
      page.next = last->ID;  // more follow the page
      break;
    }
    page.items.push_back(eventView{e.ID, e.Camera, "", e.Kind, e.Source, e.StartedAt, e.EndedAt, e.Score,
                                   shownCloud(e), e.Clip});
    last = &e;
  }
  return page;
}

std::optional<WallTime> eventStore::lastEventAt(const std::string& camera) const {
  std::lock_guard lk(mu_);
  std::optional<WallTime> best;
  for (auto& [id, e] : byID_)
    if (e.Camera == camera && (!best || e.StartedAt > *best)) best = e.StartedAt;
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
  auto days = eventFiles();
  if (!days) return fail(days.error());
  std::string cutoff = detectDayName(now - std::chrono::days{kJournalDays});
  std::vector<std::pair<std::string, uint64_t>> kept;
  uint64_t total = 0;
  for (const auto& day : *days) {
    if (day < cutoff) {
      removeDayLocked(day);
      continue;
    }
    struct stat st{};
    uint64_t size = stat(dayFile(day).c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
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
