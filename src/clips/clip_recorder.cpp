#include "clips/clip_recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/camtag.h"
#include "core/reaper.h"

namespace krv {

namespace {

// go2rtc's stream.mp4 body as the recorder reads it.
class go2rtcByteStream final : public clipByteStream {
 public:
  explicit go2rtcByteStream(std::unique_ptr<go2rtcStream> s) : s_(std::move(s)) {}
  Result<size_t> read(char* buf, size_t n) override { return s_->read(buf, n); }

 private:
  std::unique_ptr<go2rtcStream> s_;
};

Result<std::unique_ptr<clipByteStream>> openGo2rtc(const Context& ctx, const go2rtcProc& p, const std::string& cam) {
  auto s = p.openStream(ctx, "/api/stream.mp4", {{"src", cam}});
  if (!s) return fail(s.error());
  return std::unique_ptr<clipByteStream>(std::make_unique<go2rtcByteStream>(std::move(*s)));
}

std::string reasonOf(const Error& e) { return e.is(errStreamBad) ? "STREAM_BAD" : "STREAM_FAILED"; }

}  // namespace

std::string clipDurText(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
}

bool hasSoundTrack(const mp4Init& in) {
  return std::any_of(in.Tracks.begin(), in.Tracks.end(), [](const mp4Track& t) { return t.Handler == "soun"; });
}

std::string clipAudioLost(bool clipAudio, const clipState& st, std::string_view cameraAudio) {
  if (!clipAudio || st.status != "ready" || st.sound || cameraAudio.empty()) return {};
  return std::string(cameraAudio);
}

std::shared_ptr<clipRecorder> clipRecorder::make(std::shared_ptr<clipRecorderHost> host, std::string camera) {
  return std::shared_ptr<clipRecorder>(new clipRecorder(std::move(host), std::move(camera)));
}

clipRecorder::clipRecorder(std::shared_ptr<clipRecorderHost> host, std::string camera)
    : host_(std::move(host)),
      clock_(host_->clock() ? host_->clock() : systemClock()),
      name_(std::move(camera)),
      tag_(camTag(name_)),
      squeezeKey_("squeeze-" + name_),
      squeezeLine_(fmt::format("клип: камера {}: кольцо 16 МиБ не вмещает pre-roll, начало клипов короче 5 с", tag_)),
      ring_(clipRingMax) {
  std::tie(ctx_, cancel_) = Context::withCancel(host_->context());
  open = openGo2rtc;
  sleep = [](const Context& ctx, Duration d, const signalChan* wake) { return sleepOrWake(ctx, d, wake); };
}

clipRecorder::~clipRecorder() { cancel_(); }

clipState clipRecorder::stateCopy() const {
  std::lock_guard lk(mu_);
  return state_;
}

void clipRecorder::setState(clipState s) {
  std::lock_guard lk(mu_);
  setStateLocked(std::move(s));
}

void clipRecorder::setStateLocked(clipState s) {
  state_ = std::move(s);
  ready_.store(state_.status == "ready", std::memory_order_release);
}

size_t clipRecorder::writerCount() const {
  std::lock_guard lk(mu_);
  return writers_.size();
}

void clipRecorder::closeConn(std::string reason, bool immediate) {
  std::lock_guard lk(mu_);
  closeConnLocked(std::move(reason), immediate);
}

void clipRecorder::closeConnLocked(std::string reason, bool immediate) {
  if (!inConn_) return;
  if (connReason_.empty()) connReason_ = std::move(reason);
  connGap_ = connGap_ || immediate;
  connCancel_();
}

bool clipRecorder::stop() {
  cancel_();
  if (!ran_.exchange(true)) {
    // Never ran: nothing to wait for, and a later run returns at once.
    setState({"off", "", ""});
    done_->close();
    return true;
  }
  if (done_->waitFor(Context::background(), clipStopWait)) return true;
  host_->log(fmt::format("клип: камера {}: рекордер останавливается дольше {}", tag_, clipDurText(clipStopWait)));
  return false;
}

void clipRecorder::run() {
  if (ran_.exchange(true)) return;
  auto self = shared_from_this();
  host_->log(fmt::format("клип: камера {}: рекордер запущен", tag_));
  auto watchDone = std::make_shared<signalChan>();
  bool watching = false;

  Duration backoff = clipBackoffMin;
  bool first = true;
  while (!ctx_.done()) {
    attempt a;
    // No connection without the watchdog that ends a stalled one; a refused thread is a failed
    // connection, retried after the same back-off.
    if (!watching) {
      auto st = spawnReaped([self, watchDone] { self->watch(watchDone); });
      watching = st.has_value();
      if (!watching) {
        setState({"unavailable", "NO_THREAD", ""});
        a.reason = "NO_THREAD";
      }
    }
    if (watching) {
      a = connect(first);
      first = false;
    }
    connectionLost();
    if (ctx_.done()) break;
    host_->countReconnect();
    clipTime t = now();
    if (!lastLog_ || t - *lastLog_ >= clipLostLogEvery) {
      lastLog_ = t;
      host_->log(fmt::format("клип: камера {}: поток прерван ({}), переподключение", tag_,
                             a.reason.empty() ? "без причины" : a.reason));
    }
    if (a.stable) backoff = clipBackoffMin;
    if (a.immediate) continue;
    if (!sleep(ctx_, backoff, a.wake.get())) break;
    backoff = std::min<Duration>(backoff * 2, clipBackoffMax);
  }
  cancel_();  // the loop is over whatever ended it: the watchdog ends with it
  stopWriters();
  if (watching) watchDone->waitFor(Context::background(), Duration(-1));
  setState({"off", "", ""});
  host_->log(fmt::format("клип: камера {}: рекордер остановлен", tag_));
  done_->close();
}

clipRecorder::attempt clipRecorder::connect(bool first) {
  attempt a;
  auto g = host_->go2rtcHandle();
  if (!g) {
    setState({"unavailable", "GO2RTC_DOWN", ""});
    a.reason = "GO2RTC_DOWN";
    return a;
  }
  a.wake = g->changed();
  auto proc = g->cur();
  if (!proc || proc->err || proc->addr.empty() || proc->done->closed()) {
    setState({"unavailable", "GO2RTC_DOWN", ""});
    a.reason = "GO2RTC_DOWN";
    return a;
  }

  auto [cctx, ccancel] = Context::withCancel(ctx_);
  uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    if (first) setStateLocked({"connecting", "", ""});
    else setStateLocked({"reconnecting", state_.reason, ""});
    connCancel_ = ccancel;
    inConn_ = true;
    seq = ++connSeq_;
    connReason_.clear();
    connGap_ = false;
    lastBox_ = now();
    live_ = false;
  }

  // go2rtc restarted under this connection: reconnect at once to the new process.
  auto outlived = std::make_shared<std::atomic<bool>>(false);
  {
    auto self = shared_from_this();
    auto chg = a.wake;
    Context wctx = cctx;
    auto st = spawnReaped([self, chg, wctx, outlived, seq] {
      if (chg->waitFor(wctx, Duration(-1))) {
        outlived->store(true);
        // Only this connection: a watcher that wakes late must not end the next one.
        std::lock_guard lk(self->mu_);
        if (self->connSeq_ == seq) self->closeConnLocked("GO2RTC_DOWN", true);
      }
    });
    if (!st) {
      ccancel();
      std::lock_guard lk(mu_);
      inConn_ = false;
      setStateLocked({"unavailable", "NO_THREAD", ""});
      a.reason = "NO_THREAD";
      return a;
    }
  }

  auto body = [&]() -> void {
    auto s = open(cctx, *proc, name_);
    if (!s) {
      a.reason = "STREAM_FAILED";
      return;
    }
    std::unique_ptr<clipByteStream> stream = std::move(*s);
    clipBoxReader rd(*stream);
    auto init = readInit(rd);
    if (!init) {
      a.reason = reasonOf(init.error());
      return;
    }
    auto& [bytes, in] = *init;
    if (!prevInit_.empty() && prevInit_ != *bytes)
      host_->log(fmt::format(
          "клип: камера {}: init потока изменился (кодек, разрешение или параметры), кольцо начато заново", tag_));
    prevInit_ = *bytes;
    {
      std::lock_guard lk(mu_);
      ring_.reset(in->Video);
      init_ = bytes;
      in_ = in;
      live_ = true;
      lastBox_ = now();
      setStateLocked({"ready", "", in->Codec, hasSoundTrack(*in)});
    }
    clipTime began = now();
    auto r = readFragments(rd, *in);
    a.stable = now() - began >= clipStableAfter;
    a.reason = reasonOf(r.error());
  };
  body();
  ccancel();

  std::lock_guard lk(mu_);
  connCancel_ = CancelFunc();
  inConn_ = false;
  if (!connReason_.empty()) a.reason = connReason_;
  a.immediate = connGap_ || outlived->load();
  if (a.reason.empty()) a.reason = "STREAM_FAILED";
  if (!ctx_.done()) setStateLocked({"reconnecting", a.reason, ""});
  return a;
}

Result<std::pair<std::shared_ptr<const std::vector<uint8_t>>, std::shared_ptr<const mp4Init>>>
clipRecorder::readInit(clipBoxReader& rd) {
  std::vector<uint8_t> init;
  for (;;) {
    auto b = rd.header();
    if (!b) return fail(b.error());
    if (b->type == boxMoof || b->type == boxMdat) return mp4Fail(errMP4NoMoov);
    if (b->type != boxFtyp && b->type != boxMoov) {
      if (auto s = rd.skip(*b); !s) return fail(s.error());
      continue;
    }
    if (init.size() + b->size > mp4InitMax) return mp4Fail(errMP4TooBig);
    if (auto s = rd.body(*b, moofBuf_); !s) return fail(s.error());
    auto v = moofBuf_.view();
    init.insert(init.end(), v.begin(), v.end());
    if (b->type != boxMoov) continue;
    auto in = parseInit(init);
    if (!in) return fail(in.error());
    return std::pair{std::make_shared<const std::vector<uint8_t>>(std::move(init)),
                     std::make_shared<const mp4Init>(std::move(*in))};
  }
}

Status clipRecorder::readFragments(clipBoxReader& rd, const mp4Init& in) {
  bool waiting = false;
  bool anyVideo = false;
  uint64_t lastVideo = 0;
  mp4Frag fr;
  for (;;) {
    auto b = rd.header();
    if (!b) return fail(b.error());
    switch (b->type) {
      case boxMoof: {
        if (waiting) return mp4Fail(errMP4NotMoof);
        if (auto s = rd.body(*b, moofBuf_); !s) return s;
        auto f = parseFragment(moofBuf_.view(), in);
        if (!f) return fail(f.error());
        if (f->Track == in.Video) {
          if (anyVideo && f->Tfdt < lastVideo) return mp4Fail(errMP4TfdtBack);
          anyVideo = true;
          lastVideo = f->Tfdt;
        }
        fr = *f;
        waiting = true;
        break;
      }
      case boxMdat: {
        if (!waiting) return mp4Fail(errMP4NotMoof);
        if (b->size - b->hdr < fr.Bytes) return mp4Fail(errMP4Samples);
        waiting = false;
        if (auto s = store(rd, *b, fr); !s) return s;
        break;
      }
      case boxFtyp:
      case boxMoov:
        return mp4Fail(errMP4NotMoof);
      default:
        if (auto s = rd.skip(*b); !s) return s;
    }
  }
}

// The moof and the mdat go straight into the room the ring reserves for the pair, the mdat read
// from the stream into its place. The fill waits on the stream, so it runs without the lock: the
// room is no live entry's and only this loop changes the ring, so no other thread touches those
// bytes before `deliver` commits them under the lock. A failed read commits nothing.
Status clipRecorder::store(clipBoxReader& rd, const mp4Box& b, const mp4Frag& fr) {
  const bytesView moof = moofBuf_.view();
  uint8_t* room = nullptr;
  {
    std::lock_guard lk(mu_);
    if (live_) {
      ring_.trim(now() - clipRingKeep);
      bool evicted = false;
      room = ring_.reserve(moof.size() + size_t(b.size), evicted);
      if (evicted) host_->logEvery(squeezeKey_, squeezeLine_);
    }
  }
  if (!room) {  // over the ring's ceiling: read past it, store and offer nothing
    if (auto s = rd.skip(b); !s) return s;
    deliver(fr, now(), false);
    return {};
  }
  std::memcpy(room, moof.data(), moof.size());
  if (auto s = rd.bodyTo(b, room + moof.size()); !s) return s;
  deliver(fr, now(), true);
  return {};
}

void clipRecorder::deliver(const mp4Frag& fr, clipTime arrival, bool stored) {
  std::lock_guard lk(mu_);
  if (!live_) return;
  if (fr.Track == in_->Video) lastBox_ = arrival;
  if (!stored || !ring_.commit({0, 0, arrival, fr.Track, fr.Key, fr.Tfdt, fragDur(fr.Dur)})) return;
  const frag& f = ring_.at(ring_.len() - 1);
  // Newest first. An offer may remove only the writer it was given, which shifts only the
  // writers already offered, so the walk needs no copy of the list (nothing allocated per fragment).
  for (size_t i = writers_.size(); i-- > 0;) {
    std::shared_ptr<clipWriter> w = writers_[i];
    offerLocked(w, f);
  }
}

void clipRecorder::connectionLost() {
  std::lock_guard lk(mu_);
  live_ = false;
  init_.reset();
  in_.reset();
  ring_.clear();
  const char* why = ctx_.done() ? "STOPPED" : "STREAM_LOST";
  auto ws = writers_;
  for (auto& w : ws)
    if (w->started && !w->finishing) finishLocked(w, {"partial", why, false});
}

void clipRecorder::stopWriters() {
  std::lock_guard lk(mu_);
  auto ws = writers_;
  for (auto& w : ws) finishLocked(w, {"partial", "STOPPED", false});
}

void clipRecorder::watch(std::shared_ptr<signalChan> watchDone) {
  // A suspend shows as a jump of the boot clock; a step of the wall clock alone is no gap: the
  // stream goes on, and nothing here is timed on the wall clock.
  clipTime prev = now();
  while (ctx_.sleepFor(tickEvery)) {
    clipTime t = now();
    bool gap = t - prev > clipGapAfter;
    prev = t;
    std::lock_guard lk(mu_);
    if (gap) {
      closeConnLocked("", true);
    } else if (inConn_) {
      auto limit = live_ ? clipStallAfter : clipInitWait;
      if (t - lastBox_ > limit) closeConnLocked(live_ ? "STREAM_STALL" : "STREAM_FAILED", false);
    }
    auto ws = writers_;
    for (auto& w : ws)
      if (!w->started && !w->finishing && t - w->openedAt > clipStartDeadline)
        finishLocked(w, {"failed", "STREAM_DOWN", false});
  }
  watchDone->close();
}

}  // namespace krv
