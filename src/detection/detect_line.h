// Readers of one event-journal line ("ev" and "ack" lines, without the "\n").
//
// Two readers that must agree on every line:
//   - parseDetectLine, the general reader: any JSON object whose known members have the right
//     types (members in any order, white space, escapes, duplicates: the last one counts;
//     unknown members are skipped; null leaves a member at its zero);
//   - detectLineReader::readFast, which accepts only the exact shapes the journal itself writes
//     (members in the written order, no white space, strings without escapes, times in the
//     written "Z" form) and answers false for anything else, valid or not, so that the caller
//     falls back to the general reader. It allocates nothing: the view points into the line.
//
// Pure functions; a detectLineReader keeps a small cache and belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "detection/detect_event.h"
#include "detection/detect_time.h"

namespace krv {

// One journal line as read: the members of both line kinds; absent members keep their zero.
struct detectLineIn {
  std::string t, id;
  int64_t rev = 0;
  std::string camera, kind, source;
  WallTime startedAt{};
  std::optional<WallTime> endedAt;
  std::optional<double> score;
  std::optional<std::string> zone;
  std::optional<bool> armed;
  std::string cloud, cloudHost;
  WallTime created{};
  std::optional<WallTime> at;
  std::string code;
  std::shared_ptr<const clipInfo> clip;
  int64_t seq = 0;  // "seq": the place in the order of entry, in nanoseconds; 0: absent
};

// The general reader; false when the line is not one JSON object of the expected member types.
bool parseDetectLine(std::string_view line, detectLineIn& out);

// The latest time a line carries: started_at, created, and ended_at and at when present.
WallTime detectLineTime(const detectLineIn& l);
// An "ev" line's place in the journal's order of entry: its "seq" when it has one, else its start.
inline WallTime detectLineSeq(int64_t seq, WallTime startedAt) {
  return seq != 0 ? WallTime(std::chrono::nanoseconds(seq)) : startedAt;
}

// A line read by the fast reader; every text points into the line.
struct detectLineView {
  bool isAck = false;  // "ack" line; otherwise an "ev" line
  std::string_view id;
  int64_t rev = 0;
  std::string_view camera, kind, source;
  WallTime startedAt{};
  std::optional<WallTime> endedAt;
  std::string_view score;  // the number as written; empty for null (see detectLineScore)
  std::optional<std::string_view> zone;
  std::optional<bool> armed;
  std::string_view cloud, cloudHost;
  WallTime created{};
  WallTime at{};
  int64_t seq = 0;
  std::string_view code;
  bool hasClip = false;
  std::string_view clipState, clipCodec, clipReason, clipRoot;
  int64_t clipDurationMS = 0, clipPreMS = 0, clipBytes = 0;
  bool clipShortPreroll = false, clipCapped = false, clipUnavailable = false;

  WallTime lineTime() const;
};

class detectLineReader {
 public:
  // true: the line has one of the written shapes and v describes it (the general reader would
  // read the same values); false: the line is left to the general reader.
  bool readFast(std::string_view line, detectLineView& v);

 private:
  // The last date seen ("YYYY-MM-DD") and its day number: the times of one day file share it.
  char date_[10] = {};
  int64_t dateDays_ = 0;
  bool haveDate_ = false;
  friend struct fastTimeParser;
};

// The score of a view (already checked to be in range when the view was read).
std::optional<double> detectLineScore(const detectLineView& v);
// The view as the general reader's result (texts copied).
detectLineIn detectLineFromView(const detectLineView& v);
// Copies a line view's clip fields into `c` (whatever memory holds it).
void fillClipFromView(clipInfo& c, const detectLineView& v);
// The clip of a view that has one (texts copied).
std::shared_ptr<const clipInfo> detectClipFromView(const detectLineView& v);
// Either reader: the fast one, then the general one. false: not a valid line.
bool readDetectLine(detectLineReader& r, std::string_view line, detectLineIn& out);

}  // namespace krv
