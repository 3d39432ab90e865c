// The media stream of a launched go2rtc: `openStream` sends one GET, takes the reply's head under
// its own bounds and hands the connection to a `go2rtcStream`, which reads the endless body.
//
// A stream belongs to the one task that opened it (the clip recorder, the remote relay); the
// cancellation of its context, from any thread, only shuts the socket down.
#include "cameras/go2rtc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cameras/go2rtc_conn.h"

namespace krv {

using namespace std::chrono_literals;

// ---- go2rtcStream ---------------------------------------------------------------------------------

go2rtcStream::go2rtcStream(int fd, std::unique_ptr<go2rtcReplyReader> reply, const Context& ctx)
    : fd_(fd), reply_(std::move(reply)), ctx_(ctx) {
  // The body is read with blocking receives: a reader wakes when bytes come, not once more to find
  // none and poll. The context's end (cancellation or deadline) shuts the socket down, which ends
  // a receive that waits.
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  reg_ = ctx_.onCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
}

go2rtcStream::~go2rtcStream() { close(); }

void go2rtcStream::close() {
  reg_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<size_t> go2rtcStream::rawRead(char* buf, size_t n) {
  if (fd_ < 0) return fail(errGo2rtcNoStream);
  for (;;) {
    if (ctx_.done()) return fail(ctx_.err());
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) {
      if (r == 0 && ctx_.done()) return fail(ctx_.err());
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 200);
      continue;
    }
    return fail(Error::lastOS("recv"));
  }
}

Result<size_t> go2rtcStream::read(char* buf, size_t n) {
  if (eof_ || n == 0) return size_t{0};
  bool transportFailed = false;
  auto r = reply_->readBody(buf, n, [&](char* b, size_t k) {
    auto got = rawRead(b, k);
    transportFailed = !got;
    return got;
  });
  if (!r) {
    // A transport failure or the context's end keeps its own error; a body go2rtc framed wrongly
    // (or cut off inside a chunk) ends the stream as one it did not give.
    if (transportFailed) return r;
    return fail(Error::withCause(std::string(errGo2rtcNoStream.text), r.error()).setId(errGo2rtcNoStream));
  }
  if (*r == 0) eof_ = true;
  return r;
}

Result<std::unique_ptr<go2rtcStream>> go2rtcProc::openStream(const Context& ctx, const std::string& path,
                                                             const query& q) const {
  if (addr.empty() || err) return fail(errGo2rtcNotRunning);
  if (exited()) return fail(errGo2rtcExited);
  if (path.empty() || path[0] != '/' || path.find_first_of(" \r\n") != std::string::npos)
    return fail(errGo2rtcStreamRequest);
  std::string target = path;
  if (!q.empty()) target += "?" + encodeQuery(q);
  auto transport = [&]() -> Error { return ctx.done() ? ctx.err() : Error(errGo2rtcNoStream); };
  auto fd = dial(addr, Clock::now() + 3s, &ctx);
  if (!fd) return fail(transport());
  auto headUntil = Clock::now() + 10s;
  if (!sendAllUntil(*fd, buildRequest("GET", addr, target, auth), headUntil, &ctx)) {
    ::close(*fd);
    return fail(transport());
  }
  // The stream's body has no end and no cap; only its head is bounded (64 KiB, 10 s).
  auto reply = std::make_unique<go2rtcReplyReader>(std::nullopt);
  auto head = reply->readHead([&](char* buf, size_t n) { return recvUntil(*fd, buf, n, headUntil, &ctx); });
  if (!head) {
    ::close(*fd);
    return fail(transport());
  }
  if (reply->status() != 200) {
    ::close(*fd);
    return failf("go2rtc ответил {} на запрос потока", reply->status());
  }
  return std::make_unique<go2rtcStream>(*fd, std::move(reply), ctx);
}

}  // namespace krv
