// Fuzz entry point: lines of the event journal (one per line of the input), read by the fast
// reader of the written shapes and by the general reader. Whatever the fast reader accepts, the
// general one reads to the same values and, for an "ev" line, the same line time.
// One reader serves all the lines, as one day file's load does, so its date cache is in play.
#include <cstdlib>
#include <string>

#include "detection/detect_line.h"

namespace {

bool same(const krv::detectLineIn& a, const krv::detectLineIn& b) {
  auto clipsEqual = [](const auto& x, const auto& y) { return (!x && !y) || (x && y && *x == *y); };
  return a.t == b.t && a.id == b.id && a.rev == b.rev && a.camera == b.camera && a.kind == b.kind &&
         a.source == b.source && a.startedAt == b.startedAt && a.endedAt == b.endedAt && a.score == b.score &&
         a.zone == b.zone && a.armed == b.armed && a.cloud == b.cloud && a.cloudHost == b.cloudHost &&
         a.created == b.created && a.at == b.at && a.code == b.code && clipsEqual(a.clip, b.clip) &&
         a.seq == b.seq;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  krv::detectLineReader reader;
  while (!in.empty()) {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

    krv::detectLineIn general;
    const bool slow = krv::parseDetectLine(line, general);
    krv::detectLineView v;
    if (reader.readFast(line, v)) {
      if (!slow) std::abort();  // the fast reader took a line the general one refuses
      auto fast = krv::detectLineFromView(v);
      if (!same(fast, general)) std::abort();
      // The load reads the time of "ev" lines only; the view's leaves an ack's `at` out.
      if (!v.isAck && v.lineTime() != krv::detectLineTime(general)) std::abort();
    }
  }
  return 0;
}
