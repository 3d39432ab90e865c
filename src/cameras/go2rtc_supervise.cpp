#include "cameras/go2rtc_supervise.h"

#include "cameras/streams.h"
#include "core/log.h"
#include "core/settings.h"

namespace krv {

go2rtcSupervisor newGo2rtcSupervisor(camTable& a, bool webrtcBusy) {
  go2rtcSupervisor s;
  s.a = &a;
  s.busy = webrtcBusy;
  s.now = [] { return Clock::now(); };
  s.sleep = [](const Context& ctx, Duration d, const signalChan* wake) { return sleepOrWake(ctx, d, wake); };
  s.launch = launchGo2rtcTries;
  s.ping = [](const go2rtcProc& p) { return p.ping(); };
  return s;
}

Status superviseGo2rtc(const Context& ctx, camTable& a, bool webrtcBusy) {
  const go2rtcOps* ops = a.g ? &a.g->opts().ops : nullptr;
  auto s = ops && ops->newSupervisor ? ops->newSupervisor(a, webrtcBusy) : newGo2rtcSupervisor(a, webrtcBusy);
  // Only the service's core ends when go2rtc no longer comes back; a desktop user keeps the rest
  // of the program, and go2rtc keeps being retried.
  s.mayGiveUp = a.g && a.g->opts().service;
  return s.run(ctx);
}

bool go2rtcSupervisor::watch(const Context& ctx, const go2rtcProc& p) {
  int misses = 0;
  for (;;) {
    if (p.exited()) return true;
    if (!sleep(ctx, pingEvery, p.done.get())) return false;
    if (p.exited()) return true;
    if (ping(p)) {
      misses = 0;
      continue;
    }
    if (++misses >= pingFails) {
      logf("go2rtc: API не отвечает {} раз подряд, процесс убивается", misses);
      return true;
    }
  }
}

Status go2rtcSupervisor::run(const Context& ctx) {
  if (!a || !a->g) return {};
  go2rtc& h = *a->g;
  h.supervised = true;
  struct unmark {
    go2rtc& h;
    ~unmark() {
      h.clearRestart();
      h.supervised = false;
    }
  } unmarkOnEnd{h};
  auto p = h.cur();
  TimePoint since = now();
  bool healthy = !p->err;
  Duration delay = backoffMin;
  // The readiness bound of the next launch: doubled after each launch that missed it, back to
  // the options' own after one that came up.
  Duration ready = h.opts().readyWithin;
  const auto grow = [&](const go2rtcProc& r) {
    ready = r.err.is(errGo2rtcNotReady) ? std::min(ready * 2, std::max(kGo2rtcReadyMax, h.opts().readyWithin))
                                        : h.opts().readyWithin;
  };
  if (p->err) grow(*p);
  while (!ctx.done()) {
    if (!p->err) {
      if (!watch(ctx, *p)) return {};
      if (now() - since >= stableAfter) delay = backoffMin;
      logLine("go2rtc: процесс остановился или не отвечает, перезапуск");
    }
    p->stop();
    int fails = 0;
    for (;;) {
      h.setRestartAt(Clock::now() + delay);
      if (!sleep(ctx, delay, nullptr)) return {};
      h.setRestartAt(Clock::now());
      go2rtcOpts o = h.opts();
      o.readyWithin = ready;
      auto np = launch(ctx, o, p->addr.empty() ? go2rtcListenAddr : p->addr);
      if (ctx.done()) {
        np->stop();
        return {};
      }
      delay = std::min(delay * 2, backoffMax);
      grow(*np);
      if (np->err) {
        np->stop();
        h.setRestartErr(np->err);
        logf("go2rtc: перезапуск не удался: {}", np->err.message());
        if (!np->started) continue;
        ++fails;
        if (mayGiveUp && healthy && !busy && fails >= maxRestartFails)
          return fail(Error::withCause(
              fmt::format("go2rtc не удалось перезапустить {} раз подряд: {}", fails, np->err.message()), np->err));
        continue;
      }
      int failed;
      {
        std::lock_guard reg(a->addMu);
        failed = registerStreams(*a, ctx, *np);
        if (ctx.done()) {
          np->stop();
          return {};
        }
        h.publish(np);
      }
      h.clearRestart();
      h.restarts.fetch_add(1);
      if (failed == 0)
        logLine("go2rtc: перезапущен, потоки камер зарегистрированы");
      else
        logf("go2rtc: перезапущен, потоки не зарегистрированы у {} камер", failed);
      since = now();
      p = np;
      healthy = true;
      break;
    }
  }
  return {};
}

}  // namespace krv
