#include "detection/detect_runner.h"

#include <vector>

#include "core/camtag.h"
#include "core/log.h"
#include "core/mask.h"
#include "core/reaper.h"

namespace krv {

namespace {

std::atomic<uint64_t> nextToken{1};

}  // namespace

camRunner::camRunner(std::shared_ptr<runnerHost> host, camRecord rec, camSettings cfg)
    : host_(std::move(host)),
      rec_(std::move(rec)),
      cfg_(std::move(cfg)),
      token_(nextToken.fetch_add(1)),
      // Storms are logged by apply, with the camera's tag; the tracker's own lines are dropped.
      tracker_(std::make_shared<eventTracker>(rec_.name, "camera", eventTracker::IDFunc{},
                                              [](const std::string&) {})),
      sens_(std::make_shared<const std::string>(cfg_.Sensitivity)) {
  state_ = camState{};
}

bool camRunner::waitDone(Duration d) {
  std::unique_lock lk(doneMu_);
  return doneCv_.wait_for(lk, d, [this] { return done_; });
}

camState camRunner::stateCopy() const {
  std::lock_guard lk(stMu_);
  return state_;
}

void camRunner::setState(camState s) {
  camState old;
  {
    std::lock_guard lk(stMu_);
    old = state_;
    state_ = s;
    running_.store(s.Status == "running", std::memory_order_release);
  }
  if (old.Status == s.Status && old.Reason == s.Reason) return;
  if (!s.Reason.empty())
    logf("детекция: камера {}: статус {}, причина {}", camTag(rec_.name), s.Status, s.Reason);
  else
    logf("детекция: камера {}: статус {}", camTag(rec_.name), s.Status);
}

std::string camRunner::sensitivity() const {
  auto s = sens_.load();
  return s && !s->empty() ? *s : std::string("medium");
}

void camRunner::setSensitivity(const std::string& s) { sens_.store(std::make_shared<const std::string>(s)); }

bool camRunner::sameSetup(const camRecord& rec, const camSettings& cfg) const {
  return rec.ip == rec_.ip && rec.port == rec_.port && rec.rtspURL == rec_.rtspURL && cfg.Mode == cfg_.Mode &&
         cfg.Source == cfg_.Source;
}

void camRunner::run(const Context& ctx) {
  while (!ctx.done()) {
    Duration wait = pass(ctx);
    if (ctx.done() || !host_->sleep(ctx, wait)) break;
  }
  host_->releaseSlot(rec_.name, token_);
  std::lock_guard lk(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

Duration camRunner::pass(const Context& ctx) {
  std::vector<std::string> order;
  if (cfg_.Source == "camera" || cfg_.Source == "snapshot") order = {cfg_.Source};
  else order = {"camera", "snapshot"};
  std::vector<std::string> reasons;
  for (const auto& kind : order) {
    if (kind == "snapshot") {
      while (!host_->acquireSlot(rec_.name, token_)) {
        setState({"limit", "none", "", std::nullopt, 0});
        if (!host_->sleep(ctx, kRunnerSlotWait)) return Duration::zero();
      }
    }
    Status r = runSource(ctx, kind);
    if (kind == "snapshot") host_->releaseSlot(rec_.name, token_);
    if (ctx.done()) return Duration::zero();
    const detectError* d = r ? nullptr : asDetectError(r.error());
    if (!d) {
      logf("детекция: камера {}: источник остановился: {}", camTag(rec_.name),
           r ? std::string("источник завершился без причины") : maskURL(r.error().message()));
      setState({"error", "none", "", std::nullopt, 0});
      return kRunnerRetryError;
    }
    if (d->Status != "unsupported") {
      setState({d->Status, "none", d->Reason, std::nullopt, 0});
      return kRunnerRetryDetect;
    }
    reasons.push_back(d->Reason);
  }
  std::string reason;
  for (const auto& r : reasons)
    if (r == "UNSAFE_URI" || r == "SNAPSHOT_TOO_LARGE") {
      reason = r;
      break;
    }
  if (reason.empty()) {
    bool allNoOnvif = !reasons.empty();
    for (const auto& r : reasons) allNoOnvif = allNoOnvif && r == "NO_ONVIF";
    reason = allNoOnvif ? "NO_ONVIF" : "NO_EVENTS_NO_SNAPSHOT";
  }
  setState({"unsupported", "none", reason, std::nullopt, 0});
  if (order.size() == 2) noteSupport("none");
  return kRunnerRetryDetect;
}

Status camRunner::runSource(const Context& ctx, const std::string& kind) {
  auto [sctx, scancel] = Context::withCancel(ctx);
  auto q = std::make_shared<signalQueue>(16);
  auto self = shared_from_this();
  auto clock = host_->clock();

  sourceEnv env;
  auto sawRunning = std::make_shared<std::atomic<bool>>(false);
  env.Report = [self, kind, sawRunning](const sourceReport& r) {
    self->setState({r.Status, r.ActiveSource.empty() ? kind : r.ActiveSource, r.Reason, std::nullopt, r.IntervalMS});
    if (r.Status == "running" && !sawRunning->exchange(true)) self->noteSupport(kind);
  };
  env.Clock = clock;
  env.Sensitivity = [self] { return self->sensitivity(); };
  auto host = host_;
  env.Slowdown = [host] { return host->slowdown(); };
  env.Decode = host_->pool();
  env.OnDecode = [host](Duration d) { host->onDecode(d); };
  std::shared_ptr<motionSource> src = host_->makeSource(kind, rec_, std::move(env));

  tracker_->setSource(kind);
  setState({"starting", kind, "", std::nullopt, 0});

  struct resultBox {
    std::mutex mu;
    std::optional<Status> r;
  };
  auto box = std::make_shared<resultBox>();
  auto taken = [box]() -> std::optional<Status> {
    std::lock_guard lk(box->mu);
    return box->r;
  };
  if (src) {
    auto started = spawnReaped([src, q, box, c = sctx]() {
      Status st = src->run(c, *q);
      {
        std::lock_guard lk(box->mu);
        box->r = std::move(st);
      }
      q->poke();
    });
    // A source without a thread fails as a source that ended does, and is retried the same way.
    if (!started) box->r = Status(fail(started.error()));
  } else {
    box->r = Status(fail(Error::text("детекция: источник не создан")));
  }

  Status result;
  Duration lastTickBoot = clock->boot();
  TimePoint nextTick = Clock::now() + kRunnerTick;
  for (;;) {
    if (ctx.done()) {
      scancel();
      TimePoint until = Clock::now() + kRunnerSourceWait;
      std::optional<Status> r;
      while (!(r = taken()) && Clock::now() < until)
        q->waitUntil(Context::background(), std::min(until, Clock::now() + std::chrono::milliseconds(50)));
      result = r ? *r : Status(fail(ctx.err()));
      break;
    }
    if (auto r = taken()) {
      result = *r;
      break;
    }
    if (Clock::now() >= nextTick) {
      Duration b = clock->boot();
      apply(tracker_->tick(b), b);
      // A pause of the process (the computer slept) must not join two runs of active signals.
      if (b - lastTickBoot > kRunnerTickGap) tracker_->reset();
      lastTickBoot = b;
      nextTick = Clock::now() + kRunnerTick;
      continue;
    }
    if (auto s = q->tryTake()) {
      apply(tracker_->feed(*s), s->boot);
      continue;
    }
    q->waitUntil(ctx, nextTick);
  }
  while (auto s = q->tryTake()) apply(tracker_->feed(*s), s->boot);
  const Duration now = clock->boot();
  apply(tracker_->flush(now), now);
  scancel();
  return result;
}

void camRunner::apply(const std::vector<eventChange>& changes, Duration boot) {
  for (const auto& c : changes) {
    if (c.Type == "open") host_->openEvent(c);
    else if (c.Type == "close") host_->closeEvent(c);
  }
  bool s = tracker_->storm(boot);
  if (s && !storm_.load())
    host_->logEvery("storm-" + rec_.name,
                    fmt::format("детекция: камера {}: больше 30 событий в час, новые события не создаются", camTag(rec_.name)));
  storm_.store(s);
}

void camRunner::noteSupport(const std::string& v) {
  auto settings = host_->settings();
  if (!settings) return;
  // The stored value as it is, not normalised: compare before writing.
  auto all = settings->all();
  auto it = all.find(rec_.name);
  if (it != all.end() && it->second.Support == v) return;
  if (auto st = settings->setSupport(rec_.name, v); !st && !st.error().is(errDetectReadOnly))
    logf("детекция: камера {}: итог проверки источников не сохранён: {}", camTag(rec_.name), st.error().message());
}

}  // namespace krv
