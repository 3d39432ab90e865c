// The RTSP messages of the prober (rtsp.h): the DESCRIBE request as it goes on the wire, the
// reply head read within a byte budget (status, WWW-Authenticate values, the body by its
// Content-Length: a 200's kept as the stream's description, any other skipped), and the
// Authorization value answering a reply's challenges (Basic or Digest, cameras/httpauth.h).
//
// Pure code: no sockets. The reader takes its bytes from a function the caller gives it (the
// prober's connection, a test's or a fuzzer's buffer), so every rule here runs without a peer.
// A reader belongs to one connection and one thread at a time; the functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace krv {

inline constexpr size_t rtspReplyBudget = 65536;  // bytes per connection, all its replies together
inline constexpr size_t rtspReadBuffer = 4096;
inline constexpr int rtspMaxHeaderLines = 64;

// A connection was accepted but no complete reply line came before the deadline.
inline const ErrorId errNoAnswer{"нет ответа по RTSP"};
// The peer closed, or the connection's byte budget is used up, before the reply ended.
inline const ErrorId errReplyEnd{"ответ RTSP оборвался"};

// One reply: its status (0 when no usable reply came), its WWW-Authenticate values in reply
// order, and an error only when the wait itself failed (errNoAnswer at the deadline, or the
// context's end).
struct describeResult {
  int code = 0;
  std::vector<std::string> challenges;
  Error err;
  // A 200's body (the SDP), as far as the byte budget let it be read.
  std::string sdp = {};
};

// Up to n bytes into buf; 0 when the peer closed. The reader passes its errors on.
using rtspByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

// The reply reader of one connection: a 4096-byte buffer over a 64 KiB budget, counting the
// bytes taken from the source. A body longer than the budget is dropped as far as it goes.
class rtspReader {
 public:
  explicit rtspReader(rtspByteSource src) : src_(std::move(src)) {}
  rtspReader(const rtspReader&) = delete;
  rtspReader& operator=(const rtspReader&) = delete;

  // One line up to and including "\n". Errors: errReplyEnd when the source ended or the
  // budget is used up, else the source's own error.
  Result<std::string> readLine();
  Status discard(size_t n);
  // Up to n bytes appended to out; a source's end or the budget's stops it early (errReplyEnd).
  Status readInto(size_t n, std::string& out);
  size_t buffered() const { return w_ - r_; }
  // The byte budget is used up: the connection can carry no further reply.
  bool spent() const { return left_ == 0; }
  int64_t count() const { return n_; }

 private:
  Status fill();
  rtspByteSource src_;
  char buf_[rtspReadBuffer];
  size_t r_ = 0, w_ = 0;
  size_t left_ = rtspReplyBudget;
  int64_t n_ = 0;
};

// The DESCRIBE request of `uri` with sequence number cseq, and an Authorization header when
// authz is not empty.
std::string describeRequest(std::string_view uri, std::string_view authz, int cseq);

// The status code of an RTSP status line ("RTSP/<version> <3 digits> ..."), 100 to 599; 0 for
// any other line.
int rtspStatusCode(std::string_view line);

// Reads one reply head and its body, which a 200 keeps in `sdp` and any other reply skips. A
// source's errIOTimeout reads as errNoAnswer, its errCanceled or errDeadline is passed on; any
// other failure, and any malformed head, is code 0 without an error.
describeResult readResponse(rtspReader& rd);

// An Authorization value for DESCRIBE of `uri`, or empty.
std::string buildAuth(std::span<const std::string> challenges, std::string_view user, std::string_view pass,
                      std::string_view uri);

// The Authorization value to send once more when an authorised request was refused only because
// its nonce had expired (a 401 with a Digest challenge saying stale=true); empty otherwise.
std::string staleAuthz(const describeResult& r, std::string_view user, std::string_view pass, std::string_view uri);

}  // namespace krv
