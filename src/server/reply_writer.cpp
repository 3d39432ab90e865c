#include "server/reply_writer.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "core/files.h"
#include "core/log.h"
#include "server/guard.h"
#include "server/socket_io.h"

namespace krv::wire {

namespace http = boost::beast::http;

namespace {

std::string_view reasonPhrase(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// "bytes a-b/n" of a 206 file reply.
bool parseContentRange(std::string_view v, uint64_t& from, uint64_t& to) {
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  auto dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  auto num = [](std::string_view s, uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  return num(v.substr(0, dash), from) && num(v.substr(dash + 1, slash - dash - 1), to) && from <= to;
}

bool bodyForbidden(int status) { return status < 200 || status == 204 || status == 304; }

// Whether a header name (`name`) or value holds a byte that would end it on the wire. It runs
// over every header of every reply, so eight bytes at a time: a word has a byte b when
// (w ^ b...b) has a zero byte, which `(x - 0x01..01) & ~x & 0x80..80` finds exactly.
bool breaksLine(std::string_view t, bool name) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has = [](uint64_t w, unsigned char b) {
    uint64_t x = w ^ (ones * b);
    return ((x - ones) & ~x & highs) != 0;
  };
  auto breaks = [&](size_t i) {
    uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    return has(w, '\r') || has(w, '\n') || (name && has(w, ':'));
  };
  const size_t n = t.size();
  if (n < 8) {
    for (char c : t)
      if (c == '\r' || c == '\n' || (name && c == ':')) return true;
    return false;
  }
  for (size_t i = 0; i + 8 <= n; i += 8)
    if (breaks(i)) return true;
  // The last word overlaps the one before when the length is not a multiple of eight.
  return n % 8 != 0 && breaks(n - 8);
}
}  // namespace

void appendHead(std::string& out, const HttpResponse& res, std::optional<uint64_t> length, bool close) {
  using namespace std::string_view_literals;
  // Room for the status line (a status of any int, the longest reason), Content-Length,
  // Connection and the blank line, and for every header: the head is written in one pass.
  size_t most = 128;
  for (auto [k, v] : res.baseHeaders) most += k.size() + v.size() + 4;
  for (const auto& [k, v] : res.headers) most += k.size() + v.size() + 4;
  const size_t at = out.size();
  out.resize_and_overwrite(at + most, [&](char* p, size_t) {
    char* w = p + at;
    auto put = [&w](std::string_view t) {
      std::memcpy(w, t.data(), t.size());
      w += t.size();
    };
    put("HTTP/1.1 "sv);
    w = std::to_chars(w, w + 16, res.status).ptr;
    *w++ = ' ';
    put(reasonPhrase(res.status));
    put("\r\n"sv);
    auto header = [&](std::string_view k, std::string_view v) {
      put(k);
      put(": "sv);
      put(v);
      put("\r\n"sv);
    };
    // Plain headers by their contract.
    for (auto [k, v] : res.baseHeaders)
      if (!res.setsHeader(k)) header(k, v);
    for (const auto& [k, v] : res.headers) {
      // Header values never carry line breaks onto the wire.
      if (breaksLine(k, true) || breaksLine(v, false)) continue;
      // The server frames the body itself.
      if (framingHeaderName(k)) continue;
      header(k, v);
    }
    if (length) {
      put("Content-Length: "sv);
      w = std::to_chars(w, w + 24, *length).ptr;
      put("\r\n"sv);
    }
    if (close) put("Connection: close\r\n"sv);
    put("\r\n"sv);
    return size_t(w - p);
  });
}

std::string_view plainReply(std::string& out, const HttpResponse& res, bool head, bool close) {
  std::string_view body = res.bodyText();
  if (bodyForbidden(res.status)) {
    appendHead(out, res, std::nullopt, close);
    return {};
  }
  appendHead(out, res, body.size(), close);
  return head ? std::string_view() : body;
}

namespace {

// A range up to kStreamInline bytes is read and sent together with the text before it (one write
// for a small range reply); a larger one goes with sendfile, or in chunks of kStreamChunk where
// the descriptor cannot be a sendfile source.
constexpr size_t kStreamInline = 64 * 1024;
constexpr size_t kStreamChunk = 256 * 1024;

// Sends the body of a streamed reply after `out` (the head). false when the connection must
// close: the client went, or a read failed or ended early (then the body is short of its
// Content-Length, and only closing the connection tells the client so).
bool sendStream(int fd, std::string& out, const HttpBodyStream& s) {
  char small[kStreamInline];
  std::unique_ptr<char[]> chunk;
  for (const auto& p : s.pieces) {
    out += p.text;
    if (p.length == 0) continue;
    if (p.length <= kStreamInline) {
      if (!preadAll(s.fd, small, size_t(p.length), p.offset)) return false;
      if (!sendAll(fd, out, std::string_view(small, size_t(p.length)))) return false;
      out.clear();
      continue;
    }
    if (!sendAll(fd, out, {}, MSG_MORE)) return false;
    out.clear();
    off_t off = off_t(p.offset);
    uint64_t left = p.length;
    while (left > 0) {
      ssize_t n = ::sendfile(fd, s.fd, &off, size_t(std::min<uint64_t>(left, 1 << 20)));
      if (n > 0) {
        left -= uint64_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The descriptor is no sendfile source: read and write in chunks below.
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && left == p.length) break;
      return false;  // the client went, the read failed, or the file ended early (n == 0)
    }
    while (left > 0) {
      size_t n = size_t(std::min<uint64_t>(left, kStreamChunk));
      if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(kStreamChunk);
      if (!preadAll(s.fd, chunk.get(), n, uint64_t(off))) return false;
      if (!sendAll(fd, std::string_view(chunk.get(), n))) return false;
      off += off_t(n), left -= n;
    }
  }
  return out.empty() || sendAll(fd, out);
}

}  // namespace

bool writeReply(int fd, const HttpResponse& res, bool head, bool close) {
  std::string out;
  out.reserve(512);
  if (res.stream) {
    HttpBodyStream& s = *res.stream;
    bool ok;
    if (bodyForbidden(res.status)) {
      appendHead(out, res, std::nullopt, close);
      ok = sendAll(fd, out);
    } else {
      appendHead(out, res, s.size(), close);
      ok = head ? sendAll(fd, out) : sendStream(fd, out, s);
    }
    // The descriptor is given back as soon as the body is out (or cannot be sent), not when the
    // connection ends.
    s.finish();
    return ok;
  }
  if (!res.filePath.empty()) {
    int f = ::open(res.filePath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (f < 0 || ::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (f >= 0) ::close(f);
      HttpResponse nf;
      nf.headers = res.headers;
      nf.baseHeaders = res.baseHeaders;
      nf.status = 404;
      nf.setHeader("Content-Type", "text/plain; charset=utf-8");
      nf.body = "404 page not found\n";
      return writeReply(fd, nf, head, close);
    }
    uint64_t from = 0, to = st.st_size ? uint64_t(st.st_size) - 1 : 0;
    uint64_t len = uint64_t(st.st_size);
    if (res.status == 206) {
      auto cr = res.header("Content-Range");
      if (!cr || !parseContentRange(*cr, from, to) || to >= uint64_t(st.st_size)) {
        ::close(f);
        return false;
      }
      len = to - from + 1;
    }
    appendHead(out, res, len, close);
    bool ok = sendAll(fd, out);
    off_t off = off_t(from);
    while (ok && !head && len > 0) {
      ssize_t n = ::sendfile(fd, f, &off, std::min<uint64_t>(len, 1 << 20));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      len -= uint64_t(n);
    }
    ::close(f);
    return ok;
  }
  std::string_view body = plainReply(out, res, head, close);
  return sendAll(fd, out, body);
}

void writeSimple(int fd, int status, std::string_view text, bool head, int flags) {
  HttpResponse res;
  setFrameHeaders(res);
  writePlain(res, status, text);
  std::string out;
  std::string_view body = plainReply(out, res, head, true);
  sendAll(fd, out, body, flags);
}

void writeParseError(int fd, const boost::beast::error_code& ec, int flags) {
  if (ec == http::error::header_limit) return writeSimple(fd, 431, "request header too large", false, flags);
  if (ec == http::error::body_limit) return writeSimple(fd, 413, "request body too large", false, flags);
  writeSimple(fd, 400, "bad request", false, flags);
}

void answerThrown(const HttpRequest& req, HttpResponse& res, const std::exception& e) {
  logf("сервер: обработчик {} {} завершился исключением: {}", req.method, req.path, e.what());
  res = HttpResponse{};
  setFrameHeaders(res);
  writePlain(res, 500, "internal error");
}

bool inMemory(const HttpResponse& res) { return !res.stream && res.filePath.empty() && !res.upgrade && !res.afterWrite; }

}  // namespace krv::wire
