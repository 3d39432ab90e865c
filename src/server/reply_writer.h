// How the server puts a reply on the wire: the head (status line, the handler's headers where
// they cannot break the frame, Content-Length and Connection written by the server alone) and
// the body, in memory, from a file or streamed from a descriptor. Also the short replies of a
// request that ends its connection (refusals, parse errors, time-outs) and the 500 of a screen
// or handler that threw.
//
// Internal to src/server: the connection loop's files use it, no other module does.
#pragma once

#include <boost/beast/core/error.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"

namespace krv::wire {

// Appends the head of `res` to `out`: its status line, its headers (a name or value with a line
// break, or a name with a colon, left out; Content-Length and Transfer-Encoding left out), then
// Content-Length when `length` is given and "Connection: close" when `close`.
void appendHead(std::string& out, const HttpResponse& res, std::optional<uint64_t> length, bool close);

// The head of a reply whose body is in memory (`body` or `staticBody`) into `out`; returns the
// body to send after it (empty for HEAD and for statuses without a body).
std::string_view plainReply(std::string& out, const HttpResponse& res, bool head, bool close);

// Whether a reply is all in memory and needs nothing after its write: a loop can send it.
bool inMemory(const HttpResponse& res);

// Writes a reply of any kind, blocking; false when the connection must close (a write failed, a
// file range was wrong, a streamed body was cut short). A streamed body's descriptor is given
// back (`finish`) as soon as the body is out or cannot be sent.
bool writeReply(int fd, const HttpResponse& res, bool head, bool close);

// A reply to a request that ends its connection, from the frame headers and a text. With
// MSG_DONTWAIT in `flags` (an event loop's), best effort: what the socket cannot take at once
// is dropped, since the connection closes anyway.
void writeSimple(int fd, int status, std::string_view text, bool head = false, int flags = 0);

// The reply to a request the parser refused (then the connection closes): 431, 413 or 400.
void writeParseError(int fd, const boost::beast::error_code& ec, int flags = 0);

// A screen or handler that threw is answered 500, with nothing of the reply it began.
void answerThrown(const HttpRequest& req, HttpResponse& res, const std::exception& e);

}  // namespace krv::wire
