#include "cameras/camstore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "cameras/camurl.h"
#include "cameras/streams.h"
#include "core/datadir.h"
#include "core/ipaddr.h"
#include "core/files.h"
#include "core/log.h"
#include "core/sealed.h"

namespace krv {

using namespace std::chrono_literals;

// ---- records -------------------------------------------------------------------------------------

namespace {

bool validName(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool rtspWithHost(const std::string& url) {
  auto u = parseCamURL(url);
  return u && u->scheme == "rtsp" && !u->host.empty();
}

// Reads one member the way a typed decoder does: absent or null keeps the default, another
// type fails the whole document.
template <class T>
bool take(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else {
    if (!it->is_number_integer()) return false;
    auto v = it->get<int64_t>();
    if constexpr (std::is_same_v<T, int>) {
      if (v < INT32_MIN || v > INT32_MAX) return false;
    }
    out = static_cast<T>(v);
  }
  return true;
}

std::string versionText(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
  return fmt::format("{}", v);
}

}  // namespace

bool valid(const camRecord& r) {
  return validName(r.name) && r.port >= 1 && r.port <= 65535 && parseIPv4OrMapped(r.ip) && rtspWithHost(r.rtspURL);
}

bool validSub(const camRecord& r) { return !r.subRtspURL.empty() && rtspWithHost(r.subRtspURL); }

OrderedJson recordJson(const camRecord& r) {
  OrderedJson j = OrderedJson::object();
  j["name"] = r.name;
  j["label"] = r.label;
  j["ip"] = r.ip;
  j["port"] = r.port;
  j["path"] = r.path;
  j["rtsp_url"] = r.rtspURL;
  j["order"] = r.order;
  if (!r.subPath.empty()) j["sub_path"] = r.subPath;
  if (!r.subRtspURL.empty()) j["sub_rtsp_url"] = r.subRtspURL;
  if (!r.videoCodec.empty()) j["video_codec"] = r.videoCodec;
  if (!r.audioCodec.empty()) j["audio_codec"] = r.audioCodec;
  return j;
}

std::string encodeCamFile(const std::vector<camRecord>& records) {
  OrderedJson doc = OrderedJson::object();
  doc["version"] = 1;
  doc["cameras"] = OrderedJson::array();
  for (auto& r : records) doc["cameras"].push_back(recordJson(r));
  return dumpJson(doc);
}

std::optional<camFile> decodeCamFile(std::string_view text) {
  auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  camFile f;
  if (!take(*j, "version", f.version)) return std::nullopt;
  auto it = j->find("cameras");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (auto& c : *it) {
      if (!c.is_object()) return std::nullopt;
      camRecord r;
      if (!take(c, "name", r.name) || !take(c, "label", r.label) || !take(c, "ip", r.ip) ||
          !take(c, "port", r.port) || !take(c, "path", r.path) || !take(c, "rtsp_url", r.rtspURL) ||
          !take(c, "order", r.order) || !take(c, "sub_path", r.subPath) || !take(c, "sub_rtsp_url", r.subRtspURL) ||
          !take(c, "video_codec", r.videoCodec) || !take(c, "audio_codec", r.audioCodec))
        return std::nullopt;
      f.cameras.push_back(std::move(r));
    }
  }
  // The decoded text held passwords: wipe the parser's copies.
  for (auto& c : *j)
    if (c.is_array())
      for (auto& r : c)
        if (r.is_object())
          for (auto& v : r)
            if (v.is_string()) zero(v.get_ref<std::string&>());
  return f;
}

// ---- camStore ------------------------------------------------------------------------------------

namespace {
int renameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

std::string camStore::quarantine() {
  std::string to = path_ + ".corrupt-" + std::to_string(unixNow ? unixNow() : unixSeconds());
  auto rn = renameFn ? renameFn : renameNoReplace;
  if (rn(path_.c_str(), to.c_str()) == 0) {
    logf("камеры: cameras.dat не читается, сохранён как {}", baseName(to));
    return std::string(kNoticeCorrupt);
  }
  logf("камеры: cameras.dat не читается и не переименован: {}", Error::lastOS().message());
  keepOriginal = true;
  return std::string(kNoticeCorruptKept);
}

std::string camStore::quarantineLost() {
  auto q = lostRenameFn ? lostRenameFn(path_) : quarantineUndecryptable(path_);
  bool moved = static_cast<bool>(q.status);
  if (moved)
    logf("камеры: cameras.dat не расшифровывается, сохранён как {}", baseName(q.name));
  else
    logf("камеры: cameras.dat не расшифровывается и не переименован: {}", q.status.error().message());
  if (health) health->gone.fetch_or(kDataCameras);
  if (!moved) {
    keepOriginal = true;
    return std::string(kNoticeLostKept);
  }
  return std::string(kNoticeLost);
}

Result<camStore::loaded> camStore::load() {
  auto pt = openSealedFile(path_, kCamerasLabel, unprotect);
  if (!pt) {
    const Error& e = pt.error();
    if (e.isErrno(ENOENT) && !e.is(errSecretTemporary)) return loaded{};
    if (e.is(errSecretFile)) return loaded{{}, quarantine()};
    if (e.is(errUndecryptable)) return loaded{{}, quarantineLost()};
    return fail(e);
  }
  std::string text = std::move(*pt);
  auto v = peekVersion(text);
  if (v && *v > 1) {
    readOnly = true;
    logf("камеры: cameras.dat создан более новой версией приложения (формат {}), файл только для чтения",
         versionText(*v));
    auto d = decodeCamFile(text);
    zero(text);
    if (!d) {
      unreadable = true;
      return loaded{{}, std::string(kNoticeNewer)};
    }
    return loaded{std::move(d->cameras), {}};
  }
  auto d = decodeCamFile(text);
  zero(text);
  if (!d || d->version <= 0) return loaded{{}, quarantine()};
  return loaded{std::move(d->cameras), {}};
}

Status camStore::save(const std::vector<camRecord>& records) {
  std::string doc = encodeCamFile(records);
  auto st = sealToFile(path_, doc, kCamerasLabel);
  zero(doc);
  return st;
}

// ---- camTable --------------------------------------------------------------------------------------

std::vector<camRecord> camTable::snapshotRecords() const {
  std::vector<camRecord> out;
  {
    std::lock_guard lk(mu);
    out.reserve(cams.size());
    for (auto& [_, c] : cams)
      out.push_back(camRecord{c->name, c->label, c->ip, c->port, c->path, c->rtspURL, c->order, c->subPath,
                              c->subRtspURL, c->videoCodec, c->audioCodec});
  }
  std::sort(out.begin(), out.end(), [](const camRecord& a, const camRecord& b) {
    return a.order != b.order ? a.order < b.order : a.name < b.name;
  });
  return out;
}

int camTable::persistCams() {
  if (!store) return 0;
  std::lock_guard lk(store->mu);
  if (store->skipsSaves()) return 1;
  auto recs = snapshotRecords();
  auto st = store->save(recs);
  for (auto& r : recs) zero(r.rtspURL), zero(r.subRtspURL);
  if (!st) {
    logf("камеры: список не сохранён: {}", st.error().message());
    return 2;
  }
  return 3;
}

bool camTable::replaceCamera(const cameraPtr& old, const cameraPtr& neu) {
  std::lock_guard lk(mu);
  auto it = cams.find(old->name);
  if (it == cams.end() || it->second != old) return false;
  cams.erase(it);
  cams[neu->name] = neu;
  return true;
}

void camTable::setCamsNotice(std::string text) { camsNotice.publish(std::make_shared<const std::string>(std::move(text))); }

std::string camTable::notice() const {
  return camsNotice.read([](const std::string* text) { return text ? *text : std::string(); });
}

cameraPtr camTable::find(const std::string& name) const {
  std::lock_guard lk(mu);
  auto it = cams.find(name);
  return it == cams.end() ? nullptr : it->second;
}

bool camTable::streamAliasClash(const std::string& rtspURL) const {
  auto u = parseCamURL(rtspURL);
  if (!u) return true;
  if (u->scheme != "rtsp" || u->path.empty() || u->path == "/") return false;
  // The decoded path, as go2rtc reads it when it resolves aliases: "/cam%2D1" names "cam-1".
  std::string cand = u->path.substr(1);
  std::lock_guard lk(mu);
  auto taken = [&](const std::string& n) REQUIRES(mu) { return cams.count(n) > 0 || pending.count(n) > 0; };
  if (taken(cand)) return true;
  return cand.ends_with("_sub") && taken(cand.substr(0, cand.size() - 4));
}

bool camTable::srcAllowed(const std::string& name) const {
  std::lock_guard lk(mu);
  if (cams.count(name)) return true;
  if (!name.ends_with("_sub")) return false;
  auto it = cams.find(name.substr(0, name.size() - 4));
  return it != cams.end() && it->second->hasSub;
}

camTable::loadCounts camTable::loadStoredCameras() {
  loadCounts n;
  if (!store || store->off) return n;
  store->health = &dataState;
  auto res = store->load();
  if (!res) {
    const Error& e = res.error();
    if (e.is(errSecretTemporary)) {
      logf("камеры: cameras.dat пока не прочитан, повтор позже: {}", e.message());
      store->locked = true;
      dataState.setTemp(kDataCameras);
      setCamsNotice(std::string(secretDenied(e) ? kNoticeDenied : kNoticeLocked));
      startCamsRetry();
      return n;
    }
    if (e.is(errNoSecretStore))
      logf("камеры: хранилище секретов недоступно, список камер не сохраняется");
    else
      logf("камеры: cameras.dat не прочитан ({}), список камер не сохраняется", e.message());
    {
      std::lock_guard lk(store->mu);
      store->off = true;
      store->locked = false;
    }
    // Changes stay possible but are not saved: say so, or the user would trust them.
    setCamsNotice(std::string(kNoticeOff));
    return n;
  }
  setCamsNotice(res->notice);

  for (auto& r : res->records) {
    bool skip;
    {
      std::lock_guard lk(mu);
      skip = !valid(r) || cams.count(r.name) > 0;
    }
    if (skip) {
      ++n.skipped;
      continue;
    }
    bool registered = false, subRegistered = false;
    uint64_t epoch = 0;
    bool go2rtcDown = false;
    {
      std::lock_guard reg(addMu);
      auto p = curProc();
      epoch = p->epoch;
      go2rtcDown = static_cast<bool>(p->err);
      if (!streamAliasClash(r.rtspURL) && !p->err) {
        std::string sub;
        if (validSub(r) && !streamAliasClash(r.subRtspURL)) sub = r.subRtspURL;
        auto rr = registerCamStreams(*p, r.name, r.rtspURL, sub);
        registered = static_cast<bool>(rr.main);
        subRegistered = rr.subOK;
      }
    }
    if (!registered) ++n.unregistered;
    auto c = std::make_shared<camera>();
    c->name = r.name;
    c->label = r.label;
    c->ip = r.ip;
    c->port = r.port;
    c->path = r.path;
    c->rtspURL = r.rtspURL;
    c->order = r.order;
    c->videoCodec = r.videoCodec;
    c->audioCodec = r.audioCodec;
    if (validSub(r)) {
      c->subPath = r.subPath;
      c->subRtspURL = r.subRtspURL;
      // With go2rtc down nothing was tried: the sub stays, for the process that comes next.
      c->hasSub = go2rtcDown ? !streamAliasClash(r.subRtspURL) : subRegistered;
    }
    {
      std::lock_guard lk(mu);
      cams[r.name] = std::move(c);
      if (r.order >= nextOrder) nextOrder = r.order + 1;
    }
    syncStreams(*this, epoch, r.name);
    ++n.loaded;
  }
  for (auto& r : res->records) zero(r.rtspURL), zero(r.subRtspURL);
  store->locked = false;
  dataState.clearTemp(kDataCameras);
  logf("камеры: загружено {}, не зарегистрировано в go2rtc {}, пропущено некорректных {}", n.loaded, n.unregistered,
       n.skipped);
  return n;
}

void camTable::startCamsRetry() {
  bool expected = false;
  if (!retrying.compare_exchange_strong(expected, true)) return;
  auto st = retryTask_.start(retryCtx, [this](const Context& ctx) {
    struct clearFlag {
      std::atomic<bool>& f;
      ~clearFlag() { f = false; }
    } clear{retrying};
    Duration delay{0};
    for (;;) {
      delay = delay < Duration(30s) ? Duration(30s) : std::min<Duration>(delay * 2, Duration(600s));
      if (!retrySleep(ctx, delay)) return;
      loadStoredCameras();
      if (!store || store->off || !store->locked) return;
    }
  });
  if (!st) {
    retrying = false;
    logf("камеры: повтор чтения файла камер не запущен: {}", st.error().message());
  }
}

}  // namespace krv
