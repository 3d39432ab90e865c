// The clip routes: GET (and HEAD) and DELETE "/api/detection/clips/{id}", served from a clip file
// that the clip manager opened, with byte ranges and conditional requests done here by hand.
//
// The routes see the clip manager only through `clipAccess`, the three operations they need of
// it; the manager implements it, tests use a double. A GET answers from the open descriptor with
// positioned reads (pread), so the file is never looked up again by name and several readers of
// one clip never disturb each other.
//
// Ownership: the open clip (`clipOpen`: its descriptor and the release of its storage folder) is
// owned by the reply. A small body is read inside the handler and the clip is closed before the
// handler returns; a larger body (and every HEAD) is a streamed body (`HttpBodyStream`) that the
// server reads as it sends it on the kept-alive connection, and that closes the clip once the body
// is out, once the client has gone mid-body, or once the server's stop has cut the reply after its
// grace — in every case exactly once.
//
// Thread-safety: the handlers keep no state; `clipAccess` implementations are thread-safe.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/http.h"

namespace krv {

// A body up to this size is read into the reply; a larger one is streamed by the server.
inline constexpr uint64_t clipServeInlineMax = 256 * 1024;
// Several ranges are answered as one multipart reply up to this count; more, or overlapping
// ones, get the whole file.
inline constexpr size_t clipServeRangesMax = 16;

// A finished clip file open for reading, with the release of the folder that holds it. Closing
// (explicitly or on destruction) closes the descriptor and calls the release exactly once.
class clipOpen {
 public:
  clipOpen() = default;
  clipOpen(int fd, std::function<void()> release) : fd_(fd), release_(std::move(release)) {}
  clipOpen(clipOpen&& o) noexcept : fd_(std::exchange(o.fd_, -1)), release_(std::exchange(o.release_, {})) {}
  clipOpen& operator=(clipOpen&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
      release_ = std::exchange(o.release_, {});
    }
    return *this;
  }
  clipOpen(const clipOpen&) = delete;
  clipOpen& operator=(const clipOpen&) = delete;
  ~clipOpen() { close(); }

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (auto r = std::exchange(release_, {})) r();
  }

 private:
  int fd_ = -1;
  std::function<void()> release_;
};

// What the clip routes and the preview need of the clip manager.
class clipAccess {
 public:
  virtual ~clipAccess() = default;
  // The finished clip `id` for reading. Errors: a malformed id (errDetectBadValue wrapped as
  // "id: ..."), errClipNotFound, errClipRecording (a writer or a ".part" file exists),
  // errClipUnavailable (the folder known to hold it cannot be reached).
  virtual Result<clipOpen> openForRead(const std::string& id) = 0;
  // Deletes the finished clip and marks it deleted in its event. Errors: those of openForRead,
  // errClipBusy (another program holds the file), or any other failure of the removal.
  virtual Status remove(const std::string& id) = 0;
  // The pre-roll stored in the event's clip result, in milliseconds; 0 when the event or its
  // clip result is unknown.
  virtual int64_t storedPreMS(const std::string& id) = 0;
};

// One route of the local API.
struct clipRoute {
  std::string method, path;
  HttpHandler handler;
};

// GET and DELETE "/api/detection/clips/{id}" over the manager; without one (development mode)
// both answer 404 DETECTION_UNAVAILABLE.
std::vector<clipRoute> clipRoutes(std::shared_ptr<clipAccess> m);
HttpHandler handleClipGet(std::shared_ptr<clipAccess> m);
HttpHandler handleClipDelete(std::shared_ptr<clipAccess> m);

// ---- the file-serving rules, exposed for tests ----

// The Content-Disposition of a clip reply. Without `download` the clip is shown in the page
// under its own name "<id>.mp4". With it (the query member "download", sent when the page falls
// back to an ordinary download) it is an attachment under that name: made safe as a file name
// (`safeFileName`, at most 120 characters), always ending in ".mp4", the clip's own name when
// nothing is left; an ASCII "filename" for old clients and the UTF-8 "filename*".
std::string clipDisposition(const std::string& id, const std::optional<std::string>& download);

// An inclusive byte range [first, last].
struct byteRange {
  uint64_t first = 0, last = 0;
  bool operator==(const byteRange&) const = default;
};

// The "Range" header against a file of `size` bytes. nullopt: the header is not a byte-range
// set this server understands (the whole file is served). An empty list: nothing in it is
// satisfiable (416). Otherwise the satisfiable ranges, clamped to the file, in request order;
// reading stops after clipServeRangesMax + 1 of them (so many get the whole file anyway).
std::optional<std::vector<byteRange>> parseByteRanges(std::string_view header, uint64_t size);

// HTTP-date (IMF-fixdate, RFC 850 and asctime forms) in seconds since the epoch.
std::optional<int64_t> parseHTTPDate(std::string_view s);
std::string formatHTTPDate(int64_t secs);

// The body plan of a clip reply: status, the headers beyond the fixed ones, and the body as
// pieces of text and file ranges.
struct clipBodyPiece {
  std::string text;           // sent first
  std::optional<byteRange> file;  // then these bytes of the file
};
struct clipReplyPlan {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<clipBodyPiece> body;
  uint64_t length = 0;  // the whole body's length
};
// What a request gets for a file of `size` bytes last modified at `mtime` (whole seconds).
clipReplyPlan planClipReply(const HttpRequest& req, uint64_t size, int64_t mtime, std::string_view boundary);

}  // namespace krv
