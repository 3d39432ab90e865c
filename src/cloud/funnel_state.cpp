// The funnel's state file: its load by step and its codec.
#include "cloud/funnel_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "cloud/funnel_tables.h"
#include "core/files.h"
#include "core/log.h"

namespace krv {

// Loading goes by step: the file is read (no link, no folder, at most 1 MiB), parsed, refused
// when a newer build wrote it, decoded with every member checked for its type, then made
// consistent with this build's tables. Content that fails a check is moved aside.

namespace {

using sv = std::string_view;
using namespace std::chrono_literals;

constexpr size_t kStateCap = 1 << 20;

bool validFunnelID(sv s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One kept language event as the file holds it, before the tables have judged it.
struct pendingDoc {
  std::string step, outcome, detail;
  std::optional<int64_t> count;
};

}  // namespace

// funnel-state.json with every member of the right type; absent members keep these values.
struct funnelStateDoc {
  int64_t version = 0;
  bool isTest = false;
  std::string funnelID, consent, installKind, consentOutcome;
  bool consentSent = false, consentReported = false;
  std::vector<int> seen;  // marked keys this build can produce
  std::vector<pendingDoc> pending;
};

namespace {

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
std::optional<funnelStateDoc> decodeState(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto v = member<int64_t>(j, "version");
  if (!v || *v <= 0 || *v > 2) return std::nullopt;
  funnelStateDoc d;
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

// A version 1 file: an upgrade with its test mark, written again as version 2.
funnelReporter::loaded funnelReporter::loaded::fromVersion1(const funnelStateDoc& d) {
  loaded st;
  st.isTest = d.isTest;
  st.installKind = "upgrade";
  st.write = true;
  return st;
}

// A version 2 file made consistent: an unknown install kind reads as "fresh" and is written
// again; only "none" and "granted" are kept as consents, anything else reads as a denial; the
// marks and outcome of an unanswered or denied consent are dropped; a kept language event the
// tables refuse, or one past the limit, is dropped and the file written again.
funnelReporter::loaded funnelReporter::loaded::fromVersion2(const funnelStateDoc& d) {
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
    logf("воронка: {} не разбирается, сохранён как {}, состояние с нуля", kFunnelStateName, baseName(to));
    return loaded::freshState();
  }
  logf("воронка: {} не разбирается и не переименован, отправка до перезапуска выключена: {}", kFunnelStateName,
       Error::lastOS("rename").message());
  return loaded::readOnlyState();
}

std::string encodeFunnelState(const funnelStateCopy& s) {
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
      e["step"] = std::string(funnelRowOfKey(p.key).step);
      e["outcome"] = std::string(funnelOutcomeOfKey(p.key));
      if (!p.detail.empty()) e["detail"] = std::string(p.detail);
      if (p.count) e["count"] = *p.count;
      arr.push_back(std::move(e));
    }
  }
  return dumpJson(j);
}

std::string_view funnelConsentName(int c) {
  static constexpr sv names[] = {"none", "granted", "denied"};
  return names[c];
}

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
  funnelStateCopy c;
  {
    std::lock_guard lk(mu_);
    c.funnelID.assign(funnelID_.data(), idLen_);
    c.isTest = stateIsTest_;
    for (size_t k = 0; k < seen_.size(); k++)
      if (seen_[k]) c.seen.push_back(int(k));
    c.consent = funnelConsentName(int(consent_));
    c.installKind = installKind_;
    c.consentOutcome = consentOutcome_;
    c.consentSent = consentSent_;
    c.consentReported = consentReported_;
    c.pending = pending_;
  }
  return encodeFunnelState(c);
}

}  // namespace krv
