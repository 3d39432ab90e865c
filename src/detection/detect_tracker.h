// The event tracker of one camera: turns its motion signals into event openings and closings.
//
// ONVIF events (source "camera") say when motion starts and ends and carry no score; snapshot
// differencing (any other source) sends a scored sample every interval. An event opens on the
// first active camera signal, or on the second consecutive active sample; it closes after 10 s
// without activity (for "camera" only once the camera said motion ended), after 30 s without any
// signal ("camera"), or at 300 s of length. More than 30 openings within an hour are refused
// (the storm rule). All times come from the signals and ticks, so the tracker has no clock.
// Lengths, idle times and the storm window are measured on the signals' CLOCK_BOOTTIME readings;
// the wall clock gives only the stored start, and an end is that start plus the measured
// length. So a step of the wall clock during an event changes neither its length nor its rules.
//
// Owned by one camera runner; every operation takes the tracker's mutex, so `storm` may be
// asked from other threads.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/motion.h"
#include "detection/detect_time.h"

namespace krv {


struct eventChange {
  std::string Type;  // "open" | "close"
  std::string ID;
  std::string Camera;
  std::string Kind = "motion";
  std::string Source;
  WallTime StartedAt{};
  std::optional<WallTime> EndedAt;  // "close" only
  std::optional<double> Score;      // snapshot events only
};

inline constexpr std::chrono::seconds kTrackerIdle{10};
inline constexpr std::chrono::seconds kTrackerLost{30};
inline constexpr std::chrono::seconds kTrackerLongest{300};
inline constexpr size_t kTrackerStormLimit = 30;
inline constexpr std::chrono::hours kTrackerStormWindow{1};

class eventTracker {
 public:
  using IDFunc = std::function<Result<std::string>()>;
  using LogFunc = std::function<void(const std::string& line)>;

  // newID defaults to a random version-4 UUID; logLine defaults to the program log.
  eventTracker(std::string camera, const std::string& source, IDFunc newID = {}, LogFunc logLine = {});
  eventTracker(const eventTracker&) = delete;
  eventTracker& operator=(const eventTracker&) = delete;

  // Changes the source; an open event stays open and later changes carry the new source.
  void setSource(const std::string& source);
  // The run of active signals starts anew.
  void reset();
  std::vector<eventChange> feed(const motionSignal& sig);
  // `boot` is CLOCK_BOOTTIME now (clockSeam::boot).
  std::vector<eventChange> tick(Duration boot);
  // Closes an open event (a source run ended: a stop, or its camera edited or deleted) at its
  // last activity; a camera's motion still on at `boot` (the flush's time) ends there, as the
  // camera says nothing more while its motion lasts. Never past the longest event.
  std::vector<eventChange> flush(Duration boot);
  bool storm(Duration boot);

 private:
  void setSourceLocked(const std::string& source);
  void advanceLocked(Duration boot, std::vector<eventChange>& out);
  std::optional<eventChange> openLocked(const motionSignal& sig);
  // Ends the open event at a boot reading: its start plus the length up to it (never negative).
  eventChange closeLocked(Duration endBoot);
  size_t recentOpensLocked(Duration boot) const;
  eventChange changeLocked(const char* type) const;

  std::mutex mu_;
  const std::string camera_;
  std::string source_;
  IDFunc newID_;
  LogFunc log_;
  int64_t openNeed_ = 2;
  int64_t consec_ = 0;
  // The first signal of the current run of active ones.
  WallTime consecAt_{};
  Duration consecBoot_{};
  double consecBest_ = 0;
  bool open_ = false;
  std::string id_;
  WallTime startedAt_{};
  // Boot readings from here on.
  Duration startBoot_{};
  Duration lastActive_{};
  std::optional<Duration> lastSignal_;
  double best_ = 0;
  bool inactive_ = false;
  std::deque<Duration> opens_;
  std::optional<Duration> lastDenied_;
  std::optional<Duration> lastStormLog_;
};

}  // namespace krv
