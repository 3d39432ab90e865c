// Wall-clock times of detection: event times, journal lines and day-file names are UTC.
//
// `WallTime` is a CLOCK_REALTIME instant with nanosecond resolution; its zero value (the Unix
// epoch) stands for "no time" where a field is optional by convention (a start time of zero is
// never a real event). Text form: RFC 3339 in UTC with "Z" and a fraction of up to nine digits
// without trailing zeros; the parser also accepts numeric offsets.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace krv {

// WallTime and WallClock come from the clock seam (core/clock.h).

WallTime wallNow();

// "2025-03-07T10:00:05.25Z"
std::string formatRFC3339(WallTime t);
void appendRFC3339(std::string& out, WallTime t);
// Accepts "YYYY-MM-DDTHH:MM:SS[.frac](Z|±hh:mm)"; the result is the UTC instant.
std::optional<WallTime> parseRFC3339(std::string_view s);

// The UTC date of t as "YYYY-MM-DD" (the day-file name without its extension).
std::string detectDayName(WallTime t);
// True for "YYYY-MM-DD" naming a real date (2025-02-30 is not).
bool validDayName(std::string_view s);

// How far the wall clock was stepped between two readings of it and of the boot clock: its
// advance minus the boot clock's. None within kClockStepMin (drift, and the time between the
// two reads of one pair).
inline constexpr std::chrono::seconds kClockStepMin{2};
std::optional<Duration> wallClockStep(WallTime wall0, Duration boot0, WallTime wall1, Duration boot1);
// "+72h0m0s", "-2h0m0s", "+5s": a step as the log prints it (whole seconds).
std::string clockStepText(Duration d);

}  // namespace krv
