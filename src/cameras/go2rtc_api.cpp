// The API calls of a launched go2rtc (`doRequest`, `call`, the pings): one whole exchange per
// request over a fresh connection (go2rtc's Unix socket, or the TCP address given), with the
// record's credentials and an overall time-out. The stream registrations (streams.cpp) and the supervisor's pings go through here.
//
// A record is immutable once published, so any number of threads call at once; each call owns
// its own connection.
#include "cameras/go2rtc.h"

#include <unistd.h>

#include <algorithm>

#include "cameras/go2rtc_conn.h"

namespace krv {

namespace {

// A whole exchange with an overall time-out.
Result<go2rtcReply> exchange(const std::string& addr, const std::string& method, const std::string& target,
                             const std::string& auth, Duration timeout) {
  auto until = Clock::now() + timeout;
  auto fd = dial(addr, until, nullptr);
  if (!fd) return fail(fd.error());
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{*fd};
  if (auto st = sendAllUntil(*fd, buildRequest(method, addr, target, auth), until, nullptr); !st) return fail(st.error());
  // A reply with a length ends when the length is in, even if the peer keeps the connection.
  return readGo2rtcReply([&](char* buf, size_t n) { return recvUntil(*fd, buf, n, until, nullptr); });
}

}  // namespace

Result<go2rtcReply> go2rtcProc::doRequest(const std::string& method, const std::string& path, const query& q,
                                          bool withAuth, std::optional<Duration> timeout) const {
  return requestWithin(method, path, q, withAuth, timeout ? std::min(*timeout, clientTimeout) : clientTimeout);
}

Result<go2rtcReply> go2rtcProc::requestWithin(const std::string& method, const std::string& path, const query& q,
                                              bool withAuth, Duration timeout) const {
  if (exited()) return fail(errGo2rtcExited);
  if (!hasClient) return fail(errGo2rtcNotRunning);
  std::string target = path;
  if (!q.empty()) {
    // Appended in two steps: `"?" + text` trips GCC 12's false -Wrestrict (its bug 105651).
    target += '?';
    target += encodeQuery(q);
  }
  return exchange(addr, method, target, withAuth ? auth : std::string(), timeout);
}

bool go2rtcProc::ping() const {
  auto r = doRequest("GET", "/api");
  return r && r->status == 200;
}

bool go2rtcProc::pingWithin(Duration timeout) const {
  auto r = doRequest("GET", "/api", {}, true, timeout);
  return r && r->status == 200;
}

bool go2rtcProc::unauthorizedWithoutPassword() const {
  if (!hasClient) return false;
  auto r = doRequest("GET", "/api", {}, false);
  return r && r->status == 401;
}

bool go2rtcProc::running() const { return !err && cmd && !exited(); }

bool go2rtcProc::alive() const { return running() && ping(); }

Status go2rtcProc::call(const std::string& method, const std::string& path, const query& q) const {
  if (err) return fail(err);
  auto r = doRequest(method, path, q);
  if (!r) {
    if (r.error().is(errGo2rtcExited) || r.error().is(errGo2rtcNotRunning)) return fail(r.error());
    return fail(errGo2rtcNoAnswer);
  }
  if (r->status < 200 || r->status > 299) return failf("go2rtc ответил {}", r->status);
  return {};
}

Result<streamMedia> go2rtcProc::mediaOf(const std::string& stream, std::optional<Duration> timeout) const {
  if (err) return fail(err);
  auto r = requestWithin("GET", "/api/streams", {{"src", stream}, {"video", "all"}, {"audio", "all"}}, true,
                         timeout.value_or(clientTimeout));
  if (!r) {
    if (r.error().is(errGo2rtcExited) || r.error().is(errGo2rtcNotRunning)) return fail(r.error());
    return fail(errGo2rtcNoAnswer);
  }
  if (r->status != 200) return failf("go2rtc ответил {}", r->status);
  return parseStreamMedia(r->body);
}

}  // namespace krv
