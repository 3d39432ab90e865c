// go2rtc's HTTP/1.1 replies as the host reads them: the status line, the header and a body that
// is sized by Content-Length, chunked, or runs to the close. Beast's parser does the reading;
// this file adds the bounds (a 64 KiB head, a cap on the decoded body, a 64 KiB limit on any
// line the parser waits to see whole) and the host's own error texts.
//
// Pure protocol code over a byte source: no sockets, no time-outs (the source owns those), so it
// tests and fuzzes alone. A reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace krv {

// A reply of the API client.
struct go2rtcReply {
  int status = 0;
  std::string body;
};

// The API client's cap on a reply's decoded body.
inline constexpr uint64_t kGo2rtcMaxReply = 4 << 20;
// The most bytes of a head, and of a chunk's size line or the trailer, kept while waiting for
// its end.
inline constexpr size_t kGo2rtcMaxHead = 64 << 10;

// Where a reader gets bytes: up to n into buf, 0 when the peer closed; an error ends the read
// and is passed on unchanged.
using go2rtcRecv = std::function<Result<size_t>(char* buf, size_t n)>;

// One reply, read as it arrives.
class go2rtcReplyReader {
 public:
  // maxBody: the most decoded body bytes accepted; none for an endless stream.
  explicit go2rtcReplyReader(std::optional<uint64_t> maxBody);
  go2rtcReplyReader(const go2rtcReplyReader&) = delete;
  go2rtcReplyReader& operator=(const go2rtcReplyReader&) = delete;
  ~go2rtcReplyReader();

  // Reads up to the end of the head. Bytes of the body that came with it are kept for readBody.
  Status readHead(const go2rtcRecv& recv);
  // After readHead: the status code and the Content-Type value.
  int status() const;
  const std::string& contentType() const;
  // Up to n decoded body bytes (n > 0); 0 once the whole body is in.
  Result<size_t> readBody(char* out, size_t n, const go2rtcRecv& recv);

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// A whole reply (head and body, at most kGo2rtcMaxReply bytes of body) from recv.
Result<go2rtcReply> readGo2rtcReply(const go2rtcRecv& recv);

}  // namespace krv
