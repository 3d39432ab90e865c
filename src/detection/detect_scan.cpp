// The first pass of the journal's load: reading the day files' lines into records (see
// detect_scan.h).
#include "detection/detect_scan.h"

#include <unistd.h>

#include <cerrno>

#include "core/log.h"

namespace krv::journal_load {

void journalScan::scanFile(int fd, uint32_t file, const std::string& day, const std::string& path) {
  size_t have = 0;    // bytes of an unfinished line kept at the front of the buffer
  uint64_t base = 0;  // file offset of buf[0]
  bool skipping = false;
  const uint64_t fileTag = uint64_t(file) << kLocShift;
  char* const buf = room_.buffer();
  for (;;) {
    ssize_t n = read(fd, buf + have, kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      logf("детекция: файл событий {} прочитан не до конца: {}", day, Error::lastOS("read", path));
      ++bad;
      return;  // the unfinished line is dropped; the lines before it stay in effect
    }
    if (n == 0) break;
    const char* c = buf;
    size_t end = have + size_t(n), i = 0;
    // The kept part was searched already; a "\n" can only be in the new bytes.
    size_t from = have;
    while (const char* nl = static_cast<const char*>(std::memchr(c + from, '\n', end - from))) {
      size_t pos = size_t(nl - c);
      if (skipping) skipping = false;  // end of an over-long line, counted when it was found
      else if (pos - i >= kJournalMaxLine) ++bad;
      else onLine(std::string_view(c + i, pos - i), fileTag | (base + i));
      i = pos + 1;
      from = i;
    }
    if (skipping) {
      i = end;
    } else if (end - i >= kJournalMaxLine) {
      // Lines of kJournalMaxLine bytes or more are skipped up to their "\n" and counted as
      // bad, so that one damaged line never hides the lines after it.
      ++bad;
      skipping = true;
      i = end;
    }
    if (i > 0 && i < end) std::memmove(buf, c + i, end - i);
    base += i;
    have = end - i;
  }
  if (!skipping && have > 0) onLine(std::string_view(buf, have), fileTag | base);
}

void journalScan::onLine(std::string_view raw, uint64_t loc) {
  std::string_view line = trimSpace(raw);
  if (line.empty()) return;
  prefetchID(line);
  detectLineView v;
  if (reader_.readFast(line, v)) {
    if (!v.isAck) noteEv(v.id, v.rev, v.startedAt, v.seq, !v.endedAt, v.lineTime(), loc);
    else if (!v.id.empty()) noteAck(v.id, v.rev, v.cloud, v.code);
    return;
  }
  haveEarly_ = false;  // the general reader may find another id (a later duplicate member)
  general_ = detectLineIn{};
  if (!parseDetectLine(line, general_)) {
    ++bad;
    return;
  }
  const detectLineIn& l = general_;
  if (l.t == "ev") noteEv(l.id, l.rev, l.startedAt, l.seq, !l.endedAt, detectLineTime(l), loc);
  else if (l.t == "ack" && !l.id.empty()) noteAck(l.id, l.rev, l.cloud, l.code);
}

}  // namespace krv::journal_load
