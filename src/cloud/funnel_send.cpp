// The funnel's delivery: one task posts the queue to the usage receiver, after the consent event
// and the kept language events of the current consent generation; at the stop it drains the
// queue for at most 2 s. Delivery is at most once per event; only the consent report is kept
// (in the state file) for a later try.
#include "cloud/funnel.h"

#include "core/log.h"

namespace krv {

std::string funnelReporter::encodeEvent(const funnelEvent& ev) const {
  std::string name = funnelKeyName(ev.key);
  auto colon = name.find(':');
  OrderedJson j;
  j["step"] = name.substr(0, colon);
  j["outcome"] = name.substr(colon + 1);
  if (!ev.detail.empty()) j["detail"] = std::string(ev.detail);
  if (ev.count) j["count"] = *ev.count;
  if (ev.firstTime) j["first_time"] = true;
  j["platform"] = "windows";
  j["app_version"] = version_;
  if (ev.idLen) j["funnel_id"] = std::string(ev.funnelID.data(), ev.idLen);
  if (ev.isTest) j["is_test"] = true;
  return dumpJson(j);
}

Result<int> funnelReporter::postFunnel(const Context& ctx, const funnelEvent& ev) const {
  if (o_.apiBase.empty()) return fail(errFunnelNoBase);
  // A deadline that has passed may not have ended its context yet (the timer fires it); a post
  // started then could still reach the receiver within the client's 1 ms floor.
  if (auto st = ctx.check(); !st) return fail(st.error());
  if (auto left = ctx.remaining(); left && *left <= Duration::zero()) return fail(errDeadline);
  httpReq r;
  r.method = "POST";
  r.url = o_.apiBase + "/api/desktop-funnel";
  r.headers = {{"Content-Type", "application/json"},
               {"Accept", "application/json"},
               {"User-Agent", "korvane-host/" + o_.version}};
  r.body = encodeEvent(ev);
  // The reply's body is read up to the client's 4096-byte cap and dropped; only the status counts.
  auto rep = hc_.send(ctx, r);
  if (!rep) return fail(rep.error());
  return rep->status;
}

bool funnelReporter::sendFunnelHTTP(const Context& ctx, const funnelEvent& ev) const {
  auto st = postFunnel(ctx, ev);
  return st && *st >= 200 && *st <= 299;
}

bool funnelReporter::sameGen(uint64_t gen) const {
  std::lock_guard lk(mu_);
  return gen == gen_ && consent_ == consentKind::granted;
}

bool funnelReporter::ensureConsentReported(const Context& ctx) {
  std::lock_guard rl(reportMu_);
  for (;;) {
    funnelEvent ev;
    bool isPending = false;
    uint64_t gen = 0;
    {
      std::lock_guard lk(mu_);
      if (consent_ != consentKind::granted) return false;
      if (consentReported_) return true;
      gen = gen_;
      if (consentSent_) {
        if (pending_.empty()) {
          consentReported_ = true;
        } else {
          const auto& p = pending_.front();
          ev = buildLocked(p.key, p.detail, p.count);
          isPending = true;
        }
      } else {
        int key = funnelKeyID("stats_consent", consentOutcome_.empty() ? "granted" : consentOutcome_);
        ev = buildLocked(key, installKind_, std::nullopt);
      }
    }
    if (ev.key < 0) {
      ignoreError(save(), "writeState logs it; the state in memory stands");
      return true;
    }
    auto st = postFunnel(ctx, ev);
    if (!st) return false;
    const int status = *st;
    if (status == 429 || status >= 500) return false;
    const bool ok = status >= 200 && status <= 299;
    if (!ok) {
      std::string name = funnelKeyName(ev.key);
      auto colon = name.find(':');
      logf("воронка: приёмник отклонил {}/{}: {}", name.substr(0, colon), name.substr(colon + 1), status);
    }
    {
      std::lock_guard lk(mu_);
      if (gen_ != gen || consent_ != consentKind::granted) return false;
      if (ok) seen_[size_t(ev.key)] = 1;
      if (isPending) pending_.erase(pending_.begin());
      else consentSent_ = true;
    }
    ignoreError(save(), "writeState logs it; the state in memory stands");
  }
}

bool funnelReporter::deliverable(const Context& ctx, const funnelEvent& ev) {
  return sameGen(ev.gen) && ensureConsentReported(ctx) && sameGen(ev.gen);
}

void funnelReporter::send(const Context& ctx, const funnelEvent& ev) {
  const bool del = deliverable(ctx, ev);
  const bool ok = del && sendFunnelHTTP(ctx, ev);
  if (!ev.firstTime) return;
  bool grew = false;
  {
    std::lock_guard lk(mu_);
    const size_t k = size_t(ev.key);
    inFlight_[k] = 0;
    if (ok && ev.gen == gen_ && !seen_[k]) {
      seen_[k] = 1;
      grew = true;
    }
  }
  if (grew) ignoreError(save(), "writeState logs it; the state in memory stands");
}

void funnelReporter::drain(std::optional<funnelEvent> first) {
  const TimePoint end = Clock::now() + kFunnelDrain;
  auto [ctx, cancel] = Context::withDeadline(Context::background(), end);
  if (first) send(ctx, *first);
  while (!ctx.done() && Clock::now() < end) {
    funnelEvent ev;
    {
      std::lock_guard lk(mu_);
      if (!popLocked(ev)) break;
    }
    send(ctx, ev);
  }
  cancel();
}

void funnelReporter::loop(const Context&) {
  for (;;) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopSeen_ || kick_ || size_ > 0 || queueClosed_; });
    if (stopSeen_) {
      lk.unlock();
      drain(std::nullopt);
      break;
    }
    if (kick_) {
      kick_ = false;
      lk.unlock();
      // Each request is bounded by the client's own time-out.
      ensureConsentReported(Context::background());
      continue;
    }
    funnelEvent ev;
    if (!popLocked(ev)) break;  // closed and empty
    const bool last = closed_;
    lk.unlock();
    if (last) {
      drain(ev);
      break;
    }
    send(Context::background(), ev);
  }
  std::lock_guard lk(mu_);
  loopDone_ = true;
  cv_.notify_all();
}

void funnelReporter::close() {
  {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    queueClosed_ = true;
    gateLocked();
    cv_.notify_all();
    cv_.wait(lk, [&] { return loopDone_; });
  }
  cancel_();
}

}  // namespace krv
