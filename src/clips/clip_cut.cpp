// Clip cutting: which fragments of a camera's live stream belong to a clip. A clip begins at the
// last video key frame that arrived at or before 5 s before its event (else at the ring's oldest
// one, a short pre-roll, else at the next live key frame), ends with the first video fragment
// that arrives 10 s or more after the event's end, and holds at most 60 s of media from its
// first key frame. The post-roll is measured by arrival on the manager's boot clock
// (CLOCK_BOOTTIME), the cap by media time, or by arrival for a stream whose media time runs
// ahead of it (clipTimingAhead); the event's wall-clock times are placed on the boot clock once,
// when the clip begins. Everything here runs under the recorder lock; queue sends never block.
#include <fmt/format.h>

#include "clips/clip_origin.h"
#include "clips/clip_recorder.h"
#include "core/task.h"

namespace krv {

namespace {

clipInfo failedInfo(std::string reason) {
  clipInfo c;
  c.State = "failed";
  c.Reason = std::move(reason);
  return c;
}

// "Decode time plus duration minus base" in media units. The difference comes first (callers
// drop fragments below base), so a stream near the top of the 64-bit range neither wraps nor
// loses its duration to a saturated sum; only the final addition saturates.
uint64_t mediaEnd(uint64_t tfdt, uint64_t dur, uint64_t base) {
  uint64_t d = tfdt - base;
  return d > UINT64_MAX - dur ? UINT64_MAX : d + dur;
}

}  // namespace

clipBegin clipRecorder::beginIn(bool audio, clipFolderRef ref, const detectEvent& ev) {
  clipBegin out;
  std::shared_ptr<clipWriter> w;
  {
    std::lock_guard lk(mu_);
    if (ctx_.done()) {
      out.info = failedInfo("STOPPED");
      return out;
    }
    if (state_.status != "ready" && state_.status != "connecting" && state_.status != "reconnecting") {
      out.info = failedInfo(state_.reason.empty() ? "STREAM_DOWN" : state_.reason);
      return out;
    }
    if (writers_.size() >= clipWritersMax) {
      out.info = failedInfo("BUSY");
      return out;
    }

    // The writer reports through the host; it must not own itself through its own callback.
    auto slot = std::make_shared<std::weak_ptr<clipWriter>>();
    w = std::make_shared<clipWriter>(
        ev.ID, ref.fs, ref.release,
        [host = host_, slot, key = ref.rootKey](const clipWriteResult& r) {
          if (auto self = slot->lock()) host->finished(self, key, r);
        });
    *slot = w;
    w->folderLost = ref.lost;
    w->origin = encodeClipOrigin(ev);
    // The event began moments ago (at its first signal): its age on the wall clock places it on
    // the boot clock. A start further ahead of the wall clock than readings of two threads can
    // differ means a step back since: it counts as now.
    const clipTime bootNow = now();
    Duration age = clock_->wall() - ev.StartedAt;
    if (age < -Duration(clipStartAhead)) age = Duration::zero();
    w->evWall = ev.StartedAt;
    w->evStart = bootNow - age;
    w->audio = audio;
    w->openedAt = bootNow;
    w->shortPre = true;
    w->limit = clipQueueMax;

    out.info.State = "recording";
    out.info.ShortPreroll = true;
    if (live_) {
      out.info.Codec = in_->Codec;
      auto sp = ring_.startPoint(w->evStart - clipPreRoll);
      if (sp.ok) {
        size_t total = 0;
        for (size_t i = sp.pos; i < ring_.len(); i++) total += ring_.at(i).n;
        w->limit = total + clipQueueMax;
        w->shortPre = sp.shortPre;
        for (size_t i = sp.pos; i < ring_.len() && !w->finishing; i++) {
          const frag& f = ring_.at(i);
          offerLocked(w, f);
        }
        out.info.ShortPreroll = w->shortPre;
        out.info.PreMS = w->preMS;
      }
    }
    if (!w->finishing) writers_.push_back(w);
  }

  // Outside the recorder lock: the manager's wait group has its own lock.
  auto started = host_->spawn([w](const Context& ctx) { w->run(ctx); });
  if (!started) {
    std::lock_guard lk(mu_);
    if (!w->finishing) {
      w->finishing = true;
      std::erase(writers_, w);
    }
    out.info = failedInfo(started.error().is(errNoThread) ? "NO_THREAD" : "STOPPED");
    return out;
  }
  out.writer = std::move(w);
  return out;
}

void clipRecorder::offerLocked(const std::shared_ptr<clipWriter>& w, const frag& f) {
  if (w->finishing || !live_ || !in_) return;
  const bool video = f.track == in_->Video;
  if (!w->started) {
    if (!video || !f.key) return;
    const mp4Track* t = in_->track(f.track);
    if (!t || t->Timescale == 0) return;
    w->started = true;
    w->base = f.tfdt;
    w->ts = t->Timescale;
    w->firstArrival = f.arrival;
    w->init = init_;
    w->in = in_;
    if (f.arrival < w->evStart)
      w->preMS = std::chrono::duration_cast<std::chrono::milliseconds>(w->evStart - f.arrival).count();
  }
  if (video) {
    if (w->hasEnd && f.arrival >= w->endAt + clipPostRoll) {
      finishLocked(w, {"ready", "", false});
      return;
    }
    if (f.tfdt < w->base) return;
    const Duration arrived = f.arrival - w->firstArrival;
    if (!w->mistimed && arrived >= clipTimingWindow &&
        double(f.tfdt - w->base) > clipTimingAhead * std::chrono::duration<double>(arrived).count() * w->ts) {
      w->mistimed = true;
      if (!mistimedLogged_) {
        mistimedLogged_ = true;
        host_->log(fmt::format("клип: камера {}: время кадров потока опережает время их прихода, длина клипа "
                               "считается по времени прихода",
                               tag_));
      }
    }
    const bool capped = w->mistimed ? arrived >= Duration(std::chrono::seconds(clipMediaCapSec))
                                    : mediaEnd(f.tfdt, f.dur, w->base) > clipMediaCapSec * w->ts;
    if (capped) {
      finishLocked(w, {"ready", "", true});
      return;
    }
  } else if (!w->audio) {
    return;
  }
  if (!w->enqueue(ring_.lend(f), f)) finishLocked(w, {"partial", "DISK_SLOW", false});
}

void clipRecorder::finishLocked(const std::shared_ptr<clipWriter>& w, clipFinish fin) {
  if (w->finishing) return;
  w->finishing = true;
  std::erase(writers_, w);
  w->sendFinish(std::move(fin));
}

void clipRecorder::setEnd(const std::shared_ptr<clipWriter>& w, WallTime end) {
  if (!w) return;
  std::lock_guard lk(mu_);
  w->hasEnd = true;
  w->endAt = w->evStart + std::max(Duration::zero(), end - w->evWall);
}

void clipRecorder::finish(const std::shared_ptr<clipWriter>& w, std::string state, std::string reason, bool capped) {
  if (!w) return;
  std::lock_guard lk(mu_);
  finishLocked(w, {std::move(state), std::move(reason), capped});
}

}  // namespace krv
