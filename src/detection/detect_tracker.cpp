#include "detection/detect_tracker.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/camtag.h"
#include "core/datadir.h"
#include "core/log.h"

namespace krv {

eventTracker::eventTracker(std::string camera, const std::string& source, IDFunc newID, LogFunc logFn)
    : camera_(std::move(camera)),
      newID_(newID ? std::move(newID) : IDFunc(newUUIDv4)),
      log_(logFn ? std::move(logFn) : LogFunc([](const std::string& l) { logLine(l); })) {
  setSourceLocked(source);
}

void eventTracker::setSourceLocked(const std::string& source) {
  source_ = source;
  openNeed_ = source == "camera" ? 1 : 2;
  consec_ = 0;
}

void eventTracker::setSource(const std::string& source) {
  std::lock_guard lk(mu_);
  setSourceLocked(source);
}

void eventTracker::reset() {
  std::lock_guard lk(mu_);
  consec_ = 0;
}

eventChange eventTracker::changeLocked(const char* type) const {
  eventChange c;
  c.Type = type;
  c.ID = id_;
  c.Camera = camera_;
  c.Source = source_;
  c.StartedAt = startedAt_;
  if (source_ == "snapshot") c.Score = best_;
  return c;
}

eventChange eventTracker::closeLocked(Duration endBoot) {
  eventChange c = changeLocked("close");
  c.EndedAt = startedAt_ + std::max(Duration::zero(), endBoot - startBoot_);
  open_ = false;
  id_.clear();
  consec_ = 0;
  return c;
}

void eventTracker::advanceLocked(Duration now, std::vector<eventChange>& out) {
  if (!open_) return;
  bool camera = source_ == "camera";
  if (now - startBoot_ >= kTrackerLongest) {
    out.push_back(closeLocked(startBoot_ + kTrackerLongest));
  } else if ((!camera || inactive_) && now - lastActive_ >= kTrackerIdle) {
    out.push_back(closeLocked(lastActive_));
  } else if (camera && lastSignal_ && now - *lastSignal_ >= kTrackerLost) {
    out.push_back(closeLocked(*lastSignal_));
  }
}

size_t eventTracker::recentOpensLocked(Duration t) const {
  size_t n = 0;
  for (auto o : opens_)
    if (t - o < kTrackerStormWindow) ++n;
  return n;
}

std::optional<eventChange> eventTracker::openLocked(const motionSignal& sig) {
  const Duration at = sig.boot;
  while (!opens_.empty() && at - opens_.front() >= kTrackerStormWindow) opens_.pop_front();
  if (opens_.size() >= kTrackerStormLimit) {
    lastDenied_ = at;
    if (!lastStormLog_ || at - *lastStormLog_ >= kTrackerStormWindow) {
      lastStormLog_ = at;
      // Detection log lines never show camera names: the camera appears by its tag.
      log_(fmt::format("детекция: {}: шторм событий (более {} в час), новые не создаются", camTag(camera_),
                       kTrackerStormLimit));
    }
    return std::nullopt;
  }
  auto id = newID_();
  if (!id) return std::nullopt;
  opens_.push_back(at);
  open_ = true;
  id_ = *id;
  // The event starts at the first signal of its run (the same signal for "camera").
  bool fromRun = consecBoot_ <= at && consec_ > 0;
  startedAt_ = fromRun ? consecAt_ : sig.at;
  startBoot_ = fromRun ? consecBoot_ : at;
  lastActive_ = at;
  inactive_ = false;
  best_ = consecBest_;
  return changeLocked("open");
}

std::vector<eventChange> eventTracker::feed(const motionSignal& sig) {
  std::lock_guard lk(mu_);
  std::vector<eventChange> out;
  advanceLocked(sig.boot, out);
  if (!lastSignal_ || sig.boot > *lastSignal_) lastSignal_ = sig.boot;
  if (!sig.active) {
    consec_ = 0;
    if (open_ && source_ == "camera") {
      lastActive_ = sig.boot;
      inactive_ = true;
    }
    return out;
  }
  if (!open_) {
    if (consec_ == 0) {
      consecAt_ = sig.at;
      consecBoot_ = sig.boot;
      consecBest_ = 0;
    }
    ++consec_;
    if (sig.score > consecBest_) consecBest_ = sig.score;
    if (consec_ >= openNeed_) {
      if (auto c = openLocked(sig)) out.push_back(std::move(*c));
      consec_ = 0;
    }
    return out;
  }
  lastActive_ = sig.boot;
  inactive_ = false;
  if (source_ == "snapshot" && sig.score > best_) best_ = sig.score;
  return out;
}

std::vector<eventChange> eventTracker::tick(Duration now) {
  std::lock_guard lk(mu_);
  std::vector<eventChange> out;
  advanceLocked(now, out);
  return out;
}

std::vector<eventChange> eventTracker::flush(Duration boot) {
  std::lock_guard lk(mu_);
  std::vector<eventChange> out;
  consec_ = 0;
  if (!open_) return out;
  Duration end = lastActive_;
  if (source_ == "camera" && !inactive_) end = std::clamp(boot, lastActive_, startBoot_ + kTrackerLongest);
  out.push_back(closeLocked(end));
  return out;
}

bool eventTracker::storm(Duration now) {
  std::lock_guard lk(mu_);
  return lastDenied_ && now - *lastDenied_ < kTrackerStormWindow && recentOpensLocked(now) >= kTrackerStormLimit;
}

}  // namespace krv
