// A motion event and its clip result as the journal holds them, written and read back by the
// day files (detect_day_file.h) and handed out by the event store (detect_store.h). Plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "detection/detect_time.h"

namespace krv {

// The clip result of an event; clip recording owns the meaning of the values.
struct clipInfo {
  std::string State;
  int64_t DurationMS = 0;
  int64_t PreMS = 0;
  int64_t Bytes = 0;
  std::string Codec;
  std::string Reason;
  bool ShortPreroll = false;
  bool Capped = false;
  std::string Root;          // omitted from JSON when empty
  bool Unavailable = false;  // omitted from JSON when false
  bool operator==(const clipInfo&) const = default;
};

struct detectEvent {
  std::string ID;
  int64_t Rev = 0;
  std::string Camera;
  std::string Kind;
  std::string Source;
  WallTime StartedAt{};
  std::optional<WallTime> EndedAt;
  std::optional<double> Score;
  std::optional<std::string> Zone;
  std::optional<bool> Armed;
  std::string Cloud;  // "pending" or "local"
  std::string CloudHost;
  WallTime Created{};
  std::shared_ptr<const clipInfo> Clip;  // replaced whole, never changed in place
  int64_t AckRev = 0;
  std::string AckCloud;  // "sent" | "rejected" | "dropped" | ""
  std::string AckCode;
  WallTime lastAt{};  // memory only: time of the event's latest journal line
  // The event's place in the journal's order of entry, which the list follows: its start, or
  // just past the event entered before it when a clock stepped back put its start below that
  // one's. Zero: its start. Written as "seq" (nanoseconds) only where it is not the start.
  WallTime Seq{};
};

}  // namespace krv
