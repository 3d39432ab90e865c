// The funnel's tables, the two recording operations and the consent.
#include "cloud/funnel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <thread>

#include "core/devclient.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version.h"

namespace krv {

namespace {

using sv = std::string_view;
using namespace std::chrono_literals;

// One step of either table: its outcomes in order, the details it allows (none: only an empty
// one), whether a count is passed on, and the number of its first key.
struct stepRow {
  sv step;
  std::vector<sv> outcomes;
  std::vector<sv> details;
  bool allowCount = false;
  bool ui = false;
  int keyBase = 0;
};

constexpr sv kInstaller[] = {"fresh", "reinstall"};
constexpr sv kModes[] = {"service", "app"};

struct tables {
  std::vector<stepRow> rows;
  std::vector<std::string> keyNames;
  std::vector<Duration> windows;  // by key; zero: not throttled

  tables() {
    auto add = [&](sv step, std::initializer_list<sv> outs, std::initializer_list<sv> dets, bool count, bool ui) {
      rows.push_back({step, outs, dets, count, ui, 0});
    };
    auto inst = {kInstaller[0], kInstaller[1]};
    auto modes = {kModes[0], kModes[1]};
    add("stats_consent", {"granted", "enabled"}, {"fresh", "upgrade"}, false, false);
    add("installer_started", {"ok"}, inst, false, false);
    add("installer_completed", {"ok", "tray_launch_failed"}, inst, false, false);
    add("installer_failed",
        {"session_running", "quit_agents_failed", "service_stop_failed", "service_install_failed",
         "service_start_failed"},
        inst, false, false);
    add("installer_cancelled", {"cancelled"}, inst, false, false);
    add("host_started", {"ok", "go2rtc_failed", "webrtc_port_busy"}, modes, false, false);
    add("ui_opened", {"ok"}, modes, false, false);
    add("camera_scan", {"found", "empty"}, {"no_private_if", "no_reply", "wide_mask"}, true, false);
    add("camera_add",
        {"ok", "save_failed", "auth_failed", "no_rtsp_answer", "unreachable", "invalid_input", "go2rtc_down",
         "go2rtc_failed", "data_locked", "cancelled"},
        {"onvif", "rtsp_scan", "manual"}, true, false);
    add("camera_patch",
        {"ok", "save_failed", "auth_failed", "unreachable", "invalid_input", "go2rtc_down", "go2rtc_failed",
         "data_locked"},
        {}, false, false);
    add("camera_stream_view", {"ok", "go2rtc_down", "live", "nosignal", "error"}, {"sub", "main", "full", "tile"},
        true, false);
    add("auth_login",
        {"ok", "invalid_credentials", "mfa_required", "rate_limited", "forbidden", "validation", "app_unsupported",
         "cloud_unavailable", "cloud_error"},
        {}, false, false);
    add("auth_register",
        {"ok", "user_exists", "weak_password", "rate_limited", "forbidden", "validation", "app_unsupported",
         "cloud_unavailable", "cloud_error"},
        {}, false, false);
    add("auth_enroll",
        {"ok", "waiting_email", "host_limit", "replace_online", "replace_failed", "login_expired", "login_failed",
         "validation", "forbidden", "rate_limited", "app_unsupported", "cloud_unavailable", "cloud_error"},
        {}, false, false);
    add("auth_pair_code",
        {"started", "ok", "denied", "expired", "cancelled", "abandoned", "rate_limited", "app_unsupported",
         "cloud_unavailable", "cloud_error"},
        {}, false, false);
    add("open_plans",
        {"ok", "not_linked", "revoked", "forbidden", "unsupported_endpoint", "rate_limited", "invalid_url",
         "cloud_unavailable", "cloud_error"},
        {"plans", "homes", "billing"}, false, false);
    // The interface's steps; their details are checked by validUIFunnelEvent.
    add("lang_screen", {"shown", "skipped", "chosen_same", "chosen_other", "chosen_fallback"}, {}, true, true);
    add("lang_other_open", {"first_run", "menu"}, {}, false, true);
    add("lang_other_select", {"first_run", "menu"}, {}, false, true);
    add("add_screen", {"shown"}, {"first", "empty", "menu", "manual"}, false, true);
    add("camera_kind", {"ip", "cloud_brand", "webcam", "none"}, {}, false, true);
    add("invite_login", {"shown", "clicked", "dismissed"}, {"after_video", "menu", "remote_btn"}, false, true);
    add("open_site", {"ok", "failed"}, {"pair", "download", "help"}, false, true);
    add("sub_screen", {"shown", "clicked"}, {"plans", "topup"}, false, true);
    int k = 0;
    for (auto& r : rows) {
      r.keyBase = k;
      for (auto o : r.outcomes) {
        keyNames.push_back(std::string(r.step) + ":" + std::string(o));
        windows.push_back(Duration::zero());
        k++;
      }
    }
    auto window = [&](sv step, sv outcome, Duration d) { windows[size_t(funnelKeyIDIn(step, outcome))] = d; };
    window("ui_opened", "ok", 5min);
    for (auto o : {"ok", "go2rtc_down", "live", "nosignal", "error"}) window("camera_stream_view", o, 10min);
  }

  const stepRow* row(sv step) const {
    for (auto& r : rows)
      if (r.step == step) return &r;
    return nullptr;
  }
  int funnelKeyIDIn(sv step, sv outcome) const {
    const stepRow* r = row(step);
    if (!r) return -1;
    for (size_t i = 0; i < r->outcomes.size(); i++)
      if (r->outcomes[i] == outcome) return r->keyBase + int(i);
    return -1;
  }
};

const tables& tab() {
  static const tables t;
  return t;
}

const stepRow& rowOfKey(int key) {
  const auto& t = tab();
  for (size_t i = t.rows.size(); i-- > 0;)
    if (t.rows[i].keyBase <= key) return t.rows[i];
  return t.rows.front();
}

sv outcomeOfKey(int key) {
  const auto& r = rowOfKey(key);
  return r.outcomes[size_t(key - r.keyBase)];
}

constexpr sv kLangSix[] = {"en", "ru", "de", "es", "fr", "pt"};
constexpr sv kLangOther[] = {"ar", "az", "be", "bg", "bs", "ca", "cnr", "cs", "da", "el", "et", "fi", "ga",
                             "he", "hr", "hu", "hy", "is", "it", "ka", "lb", "lt", "lv", "mk", "mt", "nl",
                             "no", "pl", "rm", "ro", "sk", "sl", "sq", "sr", "sv", "tr", "uk"};
constexpr int64_t kScreenBuckets[] = {5, 10, 30, 60, 300, 1024};

template <size_t N>
std::optional<sv> findIn(const sv (&list)[N], sv s) {
  for (auto x : list)
    if (x == s) return x;
  return std::nullopt;
}
std::optional<sv> findIn(const std::vector<sv>& list, sv s) {
  for (auto x : list)
    if (x == s) return x;
  return std::nullopt;
}

constexpr sv kStateName = "funnel-state.json";
constexpr size_t kStateCap = 1 << 20;

bool validFunnelID(sv s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status defaultRandom(unsigned char* out, size_t n) {
  if (RAND_bytes(out, int(n)) != 1) return fail(Error("воронка: нет случайных чисел"));
  return {};
}

// A new funnel id: 16 random bytes in lower-case hex; id is left as it was when random fails.
Status newFunnelID(const std::function<Status(unsigned char*, size_t)>& random, std::array<char, 32>& id) {
  unsigned char raw[16];
  if (auto st = random(raw, sizeof raw); !st) return st;
  static constexpr char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; i++) {
    id[2 * i] = hex[raw[i] >> 4];
    id[2 * i + 1] = hex[raw[i] & 15];
  }
  return {};
}

}  // namespace

int funnelKeyID(std::string_view step, std::string_view outcome) { return tab().funnelKeyIDIn(step, outcome); }

std::string funnelKeyName(int key) {
  const auto& t = tab();
  if (key < 0 || size_t(key) >= t.keyNames.size()) return {};
  return t.keyNames[size_t(key)];
}

std::string_view normalizeFunnelLang(std::string_view s) {
  s = trimSpace(s);
  auto cut = s.find_first_of("-_");
  if (cut != sv::npos) s = s.substr(0, cut);
  if (s.size() > 4) return "other";
  std::string low = asciiLower(s);
  sv l(low);
  if (auto m = findIn(kLangSix, l)) return *m;
  if (auto m = findIn(kLangOther, l)) return *m;
  return "other";
}

std::optional<funnelUIEvent> validUIFunnelEvent(std::string_view step, std::string_view outcome,
                                                std::string_view detail, std::optional<int64_t> count) {
  const stepRow* r = tab().row(step);
  if (!r || !r->ui) return std::nullopt;
  int key = tab().funnelKeyIDIn(step, outcome);
  if (key < 0) return std::nullopt;
  funnelUIEvent ev;
  ev.key = key;
  if (count) {
    if (step != "lang_screen" || *count < 0 || *count > 1024) return std::nullopt;
    for (auto b : kScreenBuckets)
      if (b >= *count) {
        ev.count = b;
        break;
      }
  }
  if (step == "lang_screen") {
    if (outcome == "skipped") {
      if (!detail.empty()) return std::nullopt;
    } else if (!detail.empty()) {
      ev.detail = normalizeFunnelLang(detail);
      if (outcome != "shown" && !findIn(kLangSix, ev.detail)) return std::nullopt;
    }
  } else if (step == "lang_other_select") {
    if (detail.empty()) return std::nullopt;
    auto d = findIn(kLangOther, normalizeFunnelLang(detail));
    if (!d) return std::nullopt;
    ev.detail = *d;
  } else if (!detail.empty()) {
    auto d = findIn(r->details, detail);
    if (!d) return std::nullopt;
    ev.detail = *d;
  }
  return ev;
}

std::string funnelAppVersion(std::string_view v) {
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  bool ok = !v.empty() && v.size() <= 32 && alnum(v[0]) &&
            std::all_of(v.begin() + 1, v.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '+' || c == '-'; });
  return ok ? std::string(v) : std::string("unknown");
}

// ---- state file ---------------------------------------------------------------------------
//
// Loading goes by step: the file is read (no link, no folder, at most 1 MiB), parsed, refused
// when a newer build wrote it, decoded with every member checked for its type, then made
// consistent with this build's tables. Content that fails a check is moved aside.

namespace {

// One kept language event as the file holds it, before the tables have judged it.
struct pendingDoc {
  std::string step, outcome, detail;
  std::optional<int64_t> count;
};

// funnel-state.json with every member of the right type; absent members keep these values.
struct stateDoc {
  int64_t version = 0;
  bool isTest = false;
  std::string funnelID, consent, installKind, consentOutcome;
  bool consentSent = false, consentReported = false;
  std::vector<int> seen;  // marked keys this build can produce
  std::vector<pendingDoc> pending;
};

// A member that is there and not null.
const Json* present(const Json& j, const char* k) {
  auto it = j.find(k);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// A text member into dst; false when present but not a text.
bool readText(const Json& j, const char* k, std::string& dst) {
  const Json* v = present(j, k);
  if (!v) return true;
  if (!v->is_string()) return false;
  dst = v->get<std::string>();
  return true;
}

bool readFlag(const Json& j, const char* k, bool& dst) {
  const Json* v = present(j, k);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  dst = v->get<bool>();
  return true;
}

// "seen": an object of booleans by "step:outcome".
bool readSeen(const Json& j, std::vector<int>& out) {
  const Json* seen = present(j, "seen");
  if (!seen) return true;
  if (!seen->is_object()) return false;
  for (auto& [k, val] : seen->items()) {
    if (!val.is_boolean()) return false;
    int key = -1;
    if (auto c = k.find(':'); c != std::string::npos) key = funnelKeyID(sv(k).substr(0, c), sv(k).substr(c + 1));
    // Keys this build cannot produce are dropped: no event of theirs can be sent.
    if (val.get<bool>() && key >= 0) out.push_back(key);
  }
  return true;
}

// "pending_lang": an array of objects with a text step and outcome, an optional text detail and
// an optional integer count.
bool readPending(const Json& j, std::vector<pendingDoc>& out) {
  const Json* list = present(j, "pending_lang");
  if (!list) return true;
  if (!list->is_array()) return false;
  for (auto& p : *list) {
    if (!p.is_object()) return false;
    pendingDoc d;
    if (!present(p, "step") || !present(p, "outcome")) return false;
    if (!readText(p, "step", d.step) || !readText(p, "outcome", d.outcome) || !readText(p, "detail", d.detail))
      return false;
    if (const Json* n = present(p, "count")) {
      if (!n->is_number_integer()) return false;
      d.count = n->get<int64_t>();
    }
    out.push_back(std::move(d));
  }
  return true;
}

// A version above this build's: the file is another build's to read and is left as it is.
bool newerThanThisBuild(const Json& doc) {
  if (!doc.is_object()) return false;
  auto it = doc.find("version");
  return it != doc.end() && it->is_number() && it->get<double>() > 2;
}

// The version 1 and 2 shapes; nullopt for any other content. Version 1 holds only the test mark.
std::optional<stateDoc> decodeState(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto v = member<int64_t>(j, "version");
  if (!v || *v <= 0 || *v > 2) return std::nullopt;
  stateDoc d;
  d.version = *v;
  if (!readFlag(j, "is_test", d.isTest)) return std::nullopt;
  if (d.version == 1) return d;
  if (!readText(j, "funnel_id", d.funnelID) || !readText(j, "consent", d.consent) ||
      !readText(j, "install_kind", d.installKind) || !readText(j, "consent_outcome", d.consentOutcome) ||
      !readFlag(j, "consent_sent", d.consentSent) || !readFlag(j, "consent_reported", d.consentReported))
    return std::nullopt;
  if (!readSeen(j, d.seen) || !readPending(j, d.pending)) return std::nullopt;
  return d;
}

}  // namespace

struct funnelReporter::loaded {
  consentKind consent = consentKind::none;
  std::string_view installKind = "fresh", consentOutcome;
  std::string funnelID;
  bool isTest = false, consentSent = false, consentReported = false;
  std::vector<int> seen;
  std::vector<funnelPending> pending;
  bool write = false, readOnly = false;

  // Nothing is sent and nothing written until the next start.
  static loaded readOnlyState() {
    loaded st;
    st.consent = consentKind::denied;
    st.readOnly = true;
    return st;
  }
  // No state yet: a fresh one, written at once.
  static loaded freshState() {
    loaded st;
    st.write = true;
    return st;
  }
  // A version 1 file: an upgrade with its test mark, written again as version 2.
  static loaded fromVersion1(const stateDoc& d) {
    loaded st;
    st.isTest = d.isTest;
    st.installKind = "upgrade";
    st.write = true;
    return st;
  }
  static loaded fromVersion2(const stateDoc& d);
};

// A version 2 file made consistent: an unknown install kind reads as "fresh" and is written
// again; only "none" and "granted" are kept as consents, anything else reads as a denial; the
// marks and outcome of an unanswered or denied consent are dropped; a kept language event the
// tables refuse, or one past the limit, is dropped and the file written again.
funnelReporter::loaded funnelReporter::loaded::fromVersion2(const stateDoc& d) {
  loaded st;
  st.isTest = d.isTest;
  st.consentSent = d.consentSent;
  st.consentReported = d.consentReported;
  st.seen = d.seen;
  if (d.installKind == "fresh" || d.installKind == "upgrade")
    st.installKind = d.installKind == "fresh" ? sv("fresh") : sv("upgrade");
  else
    st.write = true;
  if (d.consentOutcome == "granted" || d.consentOutcome == "enabled")
    st.consentOutcome = d.consentOutcome == "granted" ? sv("granted") : sv("enabled");
  if (d.consent == "granted") st.consent = consentKind::granted;
  else if (d.consent == "none") st.consent = consentKind::none;
  else st.consent = consentKind::denied;
  if (st.consent != consentKind::granted) {
    st.seen.clear();
    st.consentOutcome = {};
    st.consentSent = st.consentReported = false;
  } else if (validFunnelID(d.funnelID)) {
    st.funnelID = d.funnelID;
  }
  if (st.consent == consentKind::denied) return st;
  for (auto& p : d.pending) {
    auto ev = validUIFunnelEvent(p.step, p.outcome, p.detail, p.count);
    if (!ev || !p.step.starts_with("lang_") || st.pending.size() >= kFunnelPendingMax) {
      st.write = true;
      continue;
    }
    st.pending.push_back({ev->key, ev->detail, ev->count});
  }
  return st;
}

funnelReporter::loaded funnelReporter::loadState() {
  if (o_.dataDir.empty()) return {};
  auto text = readDataFile(path_, kStateCap);
  if (!text) {
    if (text.error().isErrno(ENOENT)) return loaded::freshState();
    logf("воронка: состояние не прочитано, отправка до перезапуска выключена: {}", text.error().message());
    return loaded::readOnlyState();
  }
  auto doc = parseJson(*text);
  if (doc && newerThanThisBuild(*doc)) return loaded::readOnlyState();
  auto d = doc ? decodeState(*doc) : std::nullopt;
  if (!d) return quarantine();
  return d->version == 1 ? loaded::fromVersion1(*d) : loaded::fromVersion2(*d);
}

// Content this build cannot read is kept beside the state under a new name, and the state
// starts over; when it cannot be moved, nothing is sent until the next start.
funnelReporter::loaded funnelReporter::quarantine() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string to = path_ + ".corrupt-" + std::to_string(ns);
  if (o_.rename(path_.c_str(), to.c_str()) == 0) {
    logf("воронка: {} не разбирается, сохранён как {}, состояние с нуля", kStateName, baseName(to));
    return loaded::freshState();
  }
  logf("воронка: {} не разбирается и не переименован, отправка до перезапуска выключена: {}", kStateName,
       Error::lastOS("rename").message());
  return loaded::readOnlyState();
}

namespace {

// The state as written: taken under `mu`, encoded and written outside it.
struct stateCopy {
  std::string funnelID;
  bool isTest = false;
  std::vector<int> seen;
  std::string_view consent, installKind, consentOutcome;
  bool consentSent = false, consentReported = false;
  std::vector<funnelPending> pending;
};

std::string encodeState(const stateCopy& s) {
  OrderedJson j;
  j["version"] = 2;
  if (!s.funnelID.empty()) j["funnel_id"] = s.funnelID;
  if (s.isTest) j["is_test"] = true;
  j["seen"] = OrderedJson::object();
  for (int k : s.seen) j["seen"][funnelKeyName(k)] = true;
  j["consent"] = std::string(s.consent);
  j["install_kind"] = std::string(s.installKind);
  if (!s.consentOutcome.empty()) j["consent_outcome"] = std::string(s.consentOutcome);
  if (s.consentSent) j["consent_sent"] = true;
  if (s.consentReported) j["consent_reported"] = true;
  if (!s.pending.empty()) {
    auto& arr = j["pending_lang"] = OrderedJson::array();
    for (auto& p : s.pending) {
      OrderedJson e;
      e["step"] = std::string(rowOfKey(p.key).step);
      e["outcome"] = std::string(outcomeOfKey(p.key));
      if (!p.detail.empty()) e["detail"] = std::string(p.detail);
      if (p.count) e["count"] = *p.count;
      arr.push_back(std::move(e));
    }
  }
  return dumpJson(j);
}

std::string_view consentName(int c) {
  static constexpr sv names[] = {"none", "granted", "denied"};
  return names[c];
}

}  // namespace

Status funnelReporter::writeState(const std::string& body) {
  Status st;
  for (int i = 0; i < 3; i++) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    st = writeFileAtomic(path_, body);
    if (st) return st;
  }
  logf("воронка: состояние не записано: {}", st.error().message());
  return st;
}

Status funnelReporter::save() {
  if (o_.dataDir.empty() || readOnly_) return {};
  std::lock_guard sl(saveMu_);
  std::string body = encodeStateLocked();
  return writeState(body);
}

std::string funnelReporter::encodeStateLocked() const {
  stateCopy c;
  {
    std::lock_guard lk(mu_);
    c.funnelID.assign(funnelID_.data(), idLen_);
    c.isTest = stateIsTest_;
    for (size_t k = 0; k < seen_.size(); k++)
      if (seen_[k]) c.seen.push_back(int(k));
    c.consent = consentName(int(consent_));
    c.installKind = installKind_;
    c.consentOutcome = consentOutcome_;
    c.consentSent = consentSent_;
    c.consentReported = consentReported_;
    c.pending = pending_;
  }
  return encodeState(c);
}

// ---- the reporter -------------------------------------------------------------------------

funnelReporter::funnelReporter(const Context& ctx, options o)
    : o_(std::move(o)), hc_(o_.http ? *o_.http : newDevClient(kFunnelTimeout, kFunnelBodyCap)) {
  if (!o_.now) o_.now = [] { return Clock::now(); };
  if (!o_.rename) o_.rename = [](const char* a, const char* b) { return ::rename(a, b); };
  if (!o_.random) o_.random = defaultRandom;
  if (!o_.getenv) o_.getenv = [](const char* n) { return static_cast<const char*>(std::getenv(n)); };
  if (o_.version.empty()) o_.version = std::string(kAppVersion);
  if (!o_.dataDir.empty()) path_ = joinPath(o_.dataDir, kStateName);
  version_ = funnelAppVersion(o_.version);
  auto [c, cancel] = Context::withCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;

  const size_t keys = tab().keyNames.size();
  seen_.assign(keys, 0);
  inFlight_.assign(keys, 0);
  lastSent_.assign(keys, TimePoint::min());
  pending_.reserve(kFunnelPendingMax);

  loaded st = loadState();
  adopt(st);

  const char* env = o_.getenv("KORVANE_FUNNEL_TEST");
  isTest_ = stateIsTest_ || o_.test || (env && trimSpace(env) == "1");
  eventTest_ = isTest_ || o_.version.find("-dev") != std::string::npos || o_.version.find("-rc") != std::string::npos;

  bool repaired = repairGrant();
  if (st.write || repaired) (void)save();
  if (consent_ == consentKind::granted && !consentReported_) kick_ = true;
  {
    std::lock_guard lk(mu_);
    gateLocked();
  }

  stopReg_ = ctx_.onCancel([this] {
    std::lock_guard lk(mu_);
    stopSeen_ = true;
    cv_.notify_all();
  });
  if (auto st = loop_.start(Context::background(), [this](const Context& c) { loop(c); }); !st) {
    logf("статистика: отправка не запущена: {}", st.error().message());
    // No loop will say it ended: `close` must not wait for one.
    std::lock_guard lk(mu_);
    loopDone_ = true;
  }
}

void funnelReporter::adopt(const loaded& st) {
  readOnly_ = st.readOnly;
  consent_ = st.consent;
  installKind_ = st.installKind;
  consentOutcome_ = st.consentOutcome;
  consentSent_ = st.consentSent;
  consentReported_ = st.consentReported;
  stateIsTest_ = st.isTest;
  for (int k : st.seen) seen_[size_t(k)] = 1;
  for (auto& p : st.pending) pending_.push_back(p);
  std::copy(st.funnelID.begin(), st.funnelID.end(), funnelID_.begin());
  idLen_ = uint8_t(st.funnelID.size());
}

// A granted state without an id starts over under a new one: nothing seen, the consent not yet
// reported. A granted consent not yet sent always names how it was given. True when the state
// changed and is to be written.
bool funnelReporter::repairGrant() {
  if (consent_ != consentKind::granted) return false;
  bool changed = false;
  if (idLen_ == 0) {
    if (newFunnelID(o_.random, funnelID_)) idLen_ = 32;
    std::fill(seen_.begin(), seen_.end(), 0);
    consentSent_ = consentReported_ = false;
    if (consentOutcome_.empty()) consentOutcome_ = "granted";
    changed = true;
  }
  if (consentOutcome_.empty() && !consentSent_) consentOutcome_ = "granted";
  return changed;
}

funnelReporter::~funnelReporter() {
  close();
  stopReg_.reset();
  loop_.stop();
}

void funnelReporter::gateLocked() {
  dropAll_.store(closed_ || readOnly_ || consent_ != consentKind::granted || size_ == kFunnelQueue,
                 std::memory_order_relaxed);
}

void funnelReporter::record(std::string_view step, std::string_view outcome, std::string_view detail,
                            std::optional<int64_t> count) {
  // The same test as under `mu`, read without it: an event that would be dropped anyway (full
  // queue, no consent, closed) costs no lock. A stale "drop" is an event that came just before
  // the queue made room; a stale "keep" is tested again under `mu`.
  if (dropAll_.load(std::memory_order_relaxed)) return;
  const stepRow* r = tab().row(step);
  if (!r || r->ui) return;
  int key = -1;
  for (size_t i = 0; i < r->outcomes.size(); i++)
    if (r->outcomes[i] == outcome) key = r->keyBase + int(i);
  if (key < 0) return;
  sv d;
  if (!detail.empty()) {
    auto m = findIn(r->details, detail);
    if (!m) return;
    d = *m;
  }
  if (!r->allowCount) count.reset();
  else if (count) count = std::clamp<int64_t>(*count, 0, 1024);
  // Only the throttle reads the clock.
  TimePoint now = tab().windows[size_t(key)] > Duration::zero() ? o_.now() : TimePoint();
  std::lock_guard lk(mu_);
  enqueueLocked(key, d, count, now);
}

funnelEvent funnelReporter::buildLocked(int key, std::string_view detail, std::optional<int64_t> count) const {
  funnelEvent ev;
  ev.key = key;
  ev.detail = detail;
  ev.count = count;
  ev.firstTime = key >= 0 && !seen_[size_t(key)] && !inFlight_[size_t(key)];
  ev.isTest = eventTest_;
  ev.idLen = idLen_;
  ev.funnelID = funnelID_;
  ev.gen = gen_;
  return ev;
}

void funnelReporter::enqueueLocked(int key, std::string_view detail, std::optional<int64_t> count, TimePoint now) {
  // A full queue is tested first: it drops the event whatever the throttle would say, and
  // neither test changes anything.
  if (closed_ || readOnly_ || consent_ != consentKind::granted || size_ == kFunnelQueue) return;
  const size_t k = size_t(key);
  const Duration window = tab().windows[k];
  const bool throttled = window > Duration::zero();
  if (throttled && lastSent_[k] != TimePoint::min() && now - lastSent_[k] < window) return;
  funnelEvent& ev = ring_[(head_ + size_) % kFunnelQueue];
  ev = buildLocked(key, detail, count);
  size_++;
  gateLocked();
  if (ev.firstTime) inFlight_[k] = 1;
  if (throttled) lastSent_[k] = now;
  cv_.notify_one();
}

bool funnelReporter::popLocked(funnelEvent& out) {
  if (size_ == 0) return false;
  out = ring_[head_];
  head_ = (head_ + 1) % kFunnelQueue;
  size_--;
  gateLocked();
  return true;
}

void funnelReporter::recordUI(std::string_view step, std::string_view outcome, std::string_view detail,
                              std::optional<int64_t> count) {
  // Checking again interns the texts into the tables' storage; for a cleaned event it is a no-op.
  auto ev = validUIFunnelEvent(step, outcome, detail, count);
  if (!ev) return;
  TimePoint now = tab().windows[size_t(ev->key)] > Duration::zero() ? o_.now() : TimePoint();
  {
    std::lock_guard lk(mu_);
    if (closed_ || readOnly_) return;
    if (consent_ == consentKind::granted) return enqueueLocked(ev->key, ev->detail, ev->count, now);
    if (consent_ != consentKind::none || !step.starts_with("lang_") || pending_.size() >= kFunnelPendingMax) return;
    pending_.push_back({ev->key, ev->detail, ev->count});
  }
  (void)save();
}

std::string funnelReporter::consentState() const {
  std::lock_guard lk(mu_);
  return std::string(consentName(int(consent_)));
}

Status funnelReporter::setConsent(std::string_view answer, std::string_view source) {
  if (answer != "granted" && answer != "denied") return {};
  const bool grant = answer == "granted";
  const consentKind want = grant ? consentKind::granted : consentKind::denied;
  std::array<char, 32> id{};
  uint8_t idLen = 0;
  sv outcome;
  {
    std::unique_lock sl(saveMu_);
    stateCopy next;
    {
      std::lock_guard lk(mu_);
      if (closed_ || consent_ == want) return {};
      if (readOnly_) return fail(errFunnelReadOnly);
      if (grant) {
        if (auto st = newFunnelID(o_.random, id); !st) return st;
        idLen = 32;
        outcome = source == "status" ? sv("enabled") : sv("granted");
        next.pending = pending_;
      }
      next.funnelID.assign(id.data(), idLen);
      next.isTest = stateIsTest_;
      next.consent = consentName(int(want));
      next.installKind = installKind_;
      next.consentOutcome = outcome;
    }
    if (!o_.dataDir.empty())
      if (auto st = writeState(encodeState(next)); !st) return st;
    std::lock_guard lk(mu_);
    gen_++;
    consent_ = want;
    gateLocked();
    funnelID_ = id;
    idLen_ = idLen;
    consentOutcome_ = outcome;
    std::fill(seen_.begin(), seen_.end(), 0);
    std::fill(inFlight_.begin(), inFlight_.end(), 0);
    std::fill(lastSent_.begin(), lastSent_.end(), TimePoint::min());
    consentSent_ = consentReported_ = false;
    if (!grant) pending_.clear();
  }
  (void)save();
  if (grant) kickLoop();
  return {};
}

void funnelReporter::kickLoop() {
  std::lock_guard lk(mu_);
  kick_ = true;
  cv_.notify_all();
}

bool funnelReporter::isClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

funnelReporter::snapshot funnelReporter::peek() const {
  std::lock_guard lk(mu_);
  snapshot s;
  s.consent = consentName(int(consent_));
  s.installKind = installKind_;
  s.consentOutcome = consentOutcome_;
  s.funnelID.assign(funnelID_.data(), idLen_);
  s.isTest = eventTest_;
  s.readOnly = readOnly_;
  s.consentSent = consentSent_;
  s.consentReported = consentReported_;
  for (size_t k = 0; k < seen_.size(); k++) {
    if (seen_[k]) s.seen.push_back(funnelKeyName(int(k)));
    if (inFlight_[k]) s.inFlight.push_back(funnelKeyName(int(k)));
  }
  s.pending = pending_.size();
  s.queued = size_;
  s.gen = gen_;
  return s;
}

}  // namespace krv
