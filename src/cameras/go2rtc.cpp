// The record of one launched go2rtc (`go2rtcProc`: its life, its wait task, its stop), the
// handle (`go2rtc`) that publishes the current record, and the one-shot signal both use. The
// launch itself is go2rtc_launch.cpp, the API calls go2rtc_api.cpp, the media stream
// go2rtc_stream.cpp.
//
// Owned by the core (the handle) and by whoever holds a record. Any thread may read a record;
// `stop` is serialized by the record's own lock, and the wait task is joined by the record's
// destructor.
#include "cameras/go2rtc.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "cameras/go2rtc_dir.h"
#include "core/task.h"

namespace krv {

using namespace std::chrono_literals;

// ---- signalChan ---------------------------------------------------------------------------------

void signalChan::close() {
  {
    std::lock_guard lk(mu_);
    closed_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool signalChan::waitFor(const Context& ctx, Duration d) const {
  auto reg = ctx.onCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  auto pred = [&] { return closed() || ctx.done(); };
  if (d.count() < 0)
    cv_.wait(lk, pred);
  else
    cv_.wait_for(lk, d, pred);
  return closed() && !ctx.done();
}

bool sleepOrWake(const Context& ctx, Duration d, const signalChan* wake) {
  if (!wake) return ctx.sleepFor(d) || !ctx.done();
  if (ctx.done()) return false;
  wake->waitFor(ctx, d);
  return !ctx.done();
}

// ---- go2rtcProc --------------------------------------------------------------------------------------

go2rtcProc::go2rtcProc() = default;

go2rtcProc::~go2rtcProc() {
  // A record dropped without stop must not leave its process or its password file behind.
  if (started || !dir.empty()) stop();
  if (waiter_.joinable()) {
    waiter_.request_stop();
    waiter_.join();
  }
}

Status go2rtcProc::startWaiter() {
  auto child = cmd;
  auto sig = done;
  auto t = startThread([child, sig](std::stop_token st) {
    while (!st.stop_requested()) {
      if (child->waitFor(200ms)) {
        sig->close();
        return;
      }
    }
  });
  if (!t) return fail(t.error());
  waiter_ = std::move(*t);
  return {};
}

bool go2rtcProc::exited() const { return done && done->closed(); }

void go2rtcProc::stop() {
  std::lock_guard lk(stopMu_);
  if (started && cmd && !exited()) {
    cmd->killGroup();
    done->waitFor(Context::background(), 5s);
  }
  if (cmd) cmd->killGroup();  // what a go2rtc that ended by itself left behind, and its reaper
  if (job) job->close();
  if (!stopped_) {
    stopped_ = true;
    removeTree(dir);
    if (dirLock >= 0) ::close(dirLock);
    dirLock = -1;
  }
}

std::shared_ptr<go2rtcProc> emptyGo2rtcProc() {
  static auto p = [] {
    auto r = std::make_shared<go2rtcProc>();
    r->done = nullptr;
    return r;
  }();
  return p;
}

// ---- go2rtc (the handle) -------------------------------------------------------------------------

std::shared_ptr<go2rtcProc> go2rtc::cur() const { return snap_.get(); }

void go2rtc::publish(std::shared_ptr<go2rtcProc> p) {
  // The record replaced ends here when nobody else holds it.
  snap_.publishWith([&](const std::shared_ptr<go2rtcProc>& old) {
    p->epoch = old->epoch + 1;
    return std::move(p);
  });
  rerr_.publish(nullptr);
  std::lock_guard lk(mu_);
  if (chg_) {
    chg_->close();
    chg_.reset();
  }
}

std::shared_ptr<signalChan> go2rtc::changed() {
  std::lock_guard lk(mu_);
  if (!chg_) chg_ = std::make_shared<signalChan>();
  return chg_;
}

Error go2rtc::lastErr() const {
  auto p = cur();
  if (p->err) return p->err;
  if (auto e = rerr_.get()) return *e;
  return {};
}

Error go2rtc::downErr() const {
  auto p = cur();
  Error last = lastErr();
  if (!last && p->running()) return {};
  Error cause = last ? last : p->exited() ? Error(errGo2rtcExited) : Error(errGo2rtcNotRunning);
  std::string text = condition(*p, false).text;
  if (text.empty()) return cause;
  return Error::withCause(std::move(text), cause);
}

std::optional<TimePoint> go2rtc::restartAt() const {
  const int64_t t = restartAt_.load();
  if (t == kNoRestart) return std::nullopt;
  return TimePoint(TimePoint::duration(t));
}

namespace {

std::string_view launchState(const Error& e) {
  if (e.is(errGo2rtcNotFound)) return "missing";
  if (e.is(errGo2rtcTooOld)) return "too_old";
  if (e.is(errGo2rtcPortBusy)) return "port_busy";
  return "start_failed";
}

}  // namespace

go2rtcCondition go2rtc::condition(const go2rtcProc& p, bool alive) const {
  go2rtcCondition c;
  // The newest failure first: a restart error is always later than the current record's launch.
  auto rerr = rerr_.get();
  const Error* err = rerr && *rerr ? rerr.get() : p.err ? &p.err : nullptr;
  if (alive) {
    if (err) c.text = err->message();
    return c;
  }
  auto at = restartAt();
  if (!at && supervised.load() && p.started && p.exited()) at = Clock::now();  // not yet noticed
  if (at) {
    auto left = std::chrono::ceil<std::chrono::seconds>(*at - Clock::now()).count();
    c.restartIn = std::max<int64_t>(0, left);
    // A reason a restart by itself does not cure is named as it is; the restart still follows.
    auto why = err ? launchState(*err) : std::string_view();
    c.state = why.empty() || why == "start_failed" ? "restarting" : why;
    c.text = restartTexts_.with([&](restartText& t) {
      // Health asks on every request; the text changes once a second at most.
      const std::string_view errText = err ? std::string_view(err->message()) : std::string_view();
      if (!t.made || t.hasErr != (err != nullptr) || t.left != *c.restartIn || t.errText != errText) {
        std::string when = *c.restartIn > 0 ? fmt::format("перезапуск через {} с", *c.restartIn) : "перезапуск идёт";
        t.text = err ? fmt::format("{}; {}", errText, when) : fmt::format("go2rtc остановился, {}", when);
        t.made = true;
        t.hasErr = err != nullptr;
        t.errText = errText;
        t.left = *c.restartIn;
      }
      return t.text;
    });
    return c;
  }
  if (err) {
    c.state = launchState(*err);
    c.text = err->message();
  } else {
    c.state = "not_answering";
  }
  return c;
}

}  // namespace krv
