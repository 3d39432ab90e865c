// The HTTP/1.1 connection to go2rtc (its Unix socket, or a loopback TCP address), shared by the
// API calls (go2rtc_api.cpp) and the media stream (go2rtc_stream.cpp); nothing outside the go2rtc
// files uses it.
//
// Stateless; every function works on the descriptor its caller owns, from any thread. A wait that
// runs past `until` fails as ETIMEDOUT "ожидание"; a context (may be null) ends it early.
#pragma once

#include <string>
#include <string_view>

#include "cameras/go2rtc.h"
#include "core/context.h"
#include "core/error.h"

namespace krv {

// A connected non-blocking socket to the record's address (a Unix socket's path, or "host:port"
// with an IPv4 or bracketed IPv6 literal), by `until`.
Result<int> dial(const std::string& addr, TimePoint until, const Context* ctx);
Status sendAllUntil(int fd, std::string_view data, TimePoint until, const Context* ctx);
// One receive with the exchange's deadline: 0 when the peer closed.
Result<size_t> recvUntil(int fd, char* buf, size_t n, TimePoint until, const Context* ctx);
// The head of a request without a body ("Connection: close", no compression); Host is the
// address, or "localhost" for a Unix socket.
std::string buildRequest(const std::string& method, const std::string& addr, const std::string& target,
                         const std::string& auth);
// The query text, members sorted by key (stable), each part escaped.
std::string encodeQuery(go2rtcProc::query q);

}  // namespace krv
