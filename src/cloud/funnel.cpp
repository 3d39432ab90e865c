// The funnel's reporter: the two recording operations, the queue and the consent.
#include "cloud/funnel.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cloud/funnel_state.h"
#include "cloud/funnel_tables.h"
#include "core/devclient.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version.h"

namespace krv {

namespace {

using sv = std::string_view;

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

funnelReporter::funnelReporter(const Context& ctx, options o)
    : o_(std::move(o)), hc_(o_.http ? *o_.http : newDevClient(kFunnelTimeout, kFunnelBodyCap)) {
  if (!o_.now) o_.now = [] { return Clock::now(); };
  if (!o_.rename) o_.rename = [](const char* a, const char* b) { return ::rename(a, b); };
  if (!o_.random) o_.random = defaultRandom;
  if (!o_.getenv) o_.getenv = [](const char* n) { return static_cast<const char*>(std::getenv(n)); };
  if (o_.version.empty()) o_.version = std::string(kAppVersion);
  if (!o_.dataDir.empty()) path_ = joinPath(o_.dataDir, kFunnelStateName);
  version_ = funnelAppVersion(o_.version);
  auto [c, cancel] = Context::withCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;

  const size_t keys = funnelTab().keyNames.size();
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
  if (st.write || repaired) ignoreError(save(), "writeState logs it; the state in memory stands");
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
  const funnelStepRow* r = funnelTab().row(step);
  if (!r || r->ui) return;
  int key = -1;
  for (size_t i = 0; i < r->outcomes.size(); i++)
    if (r->outcomes[i] == outcome) key = r->keyBase + int(i);
  if (key < 0) return;
  sv d;
  if (!detail.empty()) {
    auto m = funnelFindIn(r->details, detail);
    if (!m) return;
    d = *m;
  }
  if (!r->allowCount) count.reset();
  else if (count) count = std::clamp<int64_t>(*count, 0, 1024);
  // Only the throttle reads the clock.
  TimePoint now = funnelTab().windows[size_t(key)] > Duration::zero() ? o_.now() : TimePoint();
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
  const Duration window = funnelTab().windows[k];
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
  TimePoint now = funnelTab().windows[size_t(ev->key)] > Duration::zero() ? o_.now() : TimePoint();
  {
    std::lock_guard lk(mu_);
    if (closed_ || readOnly_) return;
    if (consent_ == consentKind::granted) return enqueueLocked(ev->key, ev->detail, ev->count, now);
    if (consent_ != consentKind::none || !step.starts_with("lang_") || pending_.size() >= kFunnelPendingMax) return;
    pending_.push_back({ev->key, ev->detail, ev->count});
  }
  ignoreError(save(), "writeState logs it; the state in memory stands");
}

std::string funnelReporter::consentState() const {
  std::lock_guard lk(mu_);
  return std::string(funnelConsentName(int(consent_)));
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
    funnelStateCopy next;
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
      next.consent = funnelConsentName(int(want));
      next.installKind = installKind_;
      next.consentOutcome = outcome;
    }
    if (!o_.dataDir.empty())
      if (auto st = writeState(encodeFunnelState(next)); !st) return st;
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
  ignoreError(save(), "the consent itself is written above; writeState logs this one");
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
  s.consent = funnelConsentName(int(consent_));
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
