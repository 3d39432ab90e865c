#include "cameras/rtsp_codec.h"

#include <algorithm>
#include <cstring>

#include "cameras/httpauth.h"
#include "core/context.h"
#include "core/net.h"
#include "core/text.h"

namespace krv {

// ---- the request ----

std::string describeRequest(std::string_view uri, std::string_view authz, int cseq) {
  std::string req;
  req.reserve(128 + uri.size() + authz.size());
  req += "DESCRIBE ";
  req += uri;
  req += " RTSP/1.0\r\nCSeq: ";
  req += std::to_string(cseq);
  req += "\r\nUser-Agent: korvane-host\r\nAccept: application/sdp\r\n";
  if (!authz.empty()) {
    req += "Authorization: ";
    req += authz;
    req += "\r\n";
  }
  req += "\r\n";
  return req;
}

// ---- the Authorization value ----

std::string buildAuth(std::span<const std::string> challenges, std::string_view user, std::string_view pass,
                      std::string_view uri) {
  auto a = pickAuth(challenges);
  switch (a.scheme) {
    case authScheme::basic:
      return basicAuth(user, pass);
    case authScheme::digest:
      return digestHeader(a.params, user, pass, "DESCRIBE", uri, "00000001").value_or("");
    case authScheme::none:
      break;
  }
  return {};
}

std::string staleAuthz(const describeResult& r, std::string_view user, std::string_view pass, std::string_view uri) {
  if (r.err || r.code != 401) return {};
  auto a = pickAuth(r.challenges);
  if (!a.stale()) return {};
  return digestHeader(a.params, user, pass, "DESCRIBE", uri, "00000001").value_or("");
}

// ---- reading replies ----

Status rtspReader::fill() {
  if (left_ == 0) return fail(errReplyEnd);
  if (r_ == w_) r_ = w_ = 0;
  if (w_ == sizeof buf_) {  // compact: the line so far moves to the front
    std::memmove(buf_, buf_ + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  size_t room = std::min(sizeof buf_ - w_, left_);
  auto n = src_(buf_ + w_, room);
  if (!n) return fail(n.error());
  if (*n == 0) return fail(errReplyEnd);
  w_ += *n;
  left_ -= *n;
  n_ += static_cast<int64_t>(*n);
  return {};
}

Result<std::string> rtspReader::readLine() {
  std::string line;
  for (;;) {
    const char* s = buf_ + r_;
    const void* nl = std::memchr(s, '\n', w_ - r_);
    if (nl) {
      size_t len = static_cast<const char*>(nl) - s + 1;
      line.append(s, len);
      r_ += len;
      return line;
    }
    line.append(s, w_ - r_);
    r_ = w_;
    if (auto f = fill(); !f) return fail(f.error());
  }
}

Status rtspReader::readInto(size_t n, std::string& out) {
  while (n > 0) {
    if (r_ == w_)
      if (auto f = fill(); !f) return f;
    size_t k = std::min(n, w_ - r_);
    out.append(buf_ + r_, k);
    r_ += k;
    n -= k;
  }
  return {};
}

Status rtspReader::discard(size_t n) {
  while (n > 0) {
    if (r_ == w_)
      if (auto f = fill(); !f) return f;
    size_t k = std::min(n, w_ - r_);
    r_ += k;
    n -= k;
  }
  return {};
}

int rtspStatusCode(std::string_view line) {
  auto isWS = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::string_view f[2];
  int nf = 0;
  for (size_t i = 0; i < line.size() && nf < 2;) {
    while (i < line.size() && isWS(line[i])) ++i;
    size_t s = i;
    while (i < line.size() && !isWS(line[i])) ++i;
    if (i > s) f[nf++] = line.substr(s, i - s);
  }
  if (nf < 2 || !f[0].starts_with("RTSP/") || f[1].size() != 3) return 0;
  int v = 0;
  for (char c : f[1]) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v >= 100 && v <= 599 ? v : 0;
}

namespace {

// What a failed read means for the reply: the deadline is "no answer", the context's end is
// passed on, anything else is an unusable reply (code 0, no error).
describeResult readFailure(const Error& e) {
  describeResult r;
  if (e.is(errIOTimeout)) r.err = Error(errNoAnswer);
  else if (!e.is(errReplyEnd) && (e.is(errCanceled) || e.is(errDeadline))) r.err = e;
  return r;
}

// The Content-Length value: up to 18 digits, nothing else.
bool contentLength(std::string_view value, size_t& length) {
  if (value.empty() || value.size() > 18) return false;
  size_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  length = v;
  return true;
}

}  // namespace

describeResult readResponse(rtspReader& rd) {
  auto status = rd.readLine();
  if (!status) return readFailure(status.error());
  const int code = rtspStatusCode(*status);
  if (code == 0) return {};
  describeResult res;
  bool haveLength = false;
  size_t length = 0;
  for (int lines = 0;;) {
    auto l = rd.readLine();
    if (!l) return readFailure(l.error());
    std::string_view line = *l;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      // A short or cut body is no failure: the status stands, and the description is what came.
      if (length > 0 && code == 200) (void)rd.readInto(length, res.sdp);
      else if (length > 0) (void)rd.discard(length);
      res.code = code;
      return res;
    }
    if (++lines > rtspMaxHeaderLines) return {};
    size_t colon = line.find(':');
    bool proper = false;
    std::string_view name;
    if (colon != std::string_view::npos && line[0] != ' ' && line[0] != '\t') {
      name = line.substr(0, colon);
      name = trimRightSpace(name, httpSpace);
      proper = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return httpTokenChar(static_cast<unsigned char>(c));
      });
    }
    if (!proper) {
      // An offer of Digest that cannot be parsed still has to block Basic.
      if (offersDigest(line)) res.challenges.emplace_back("Digest");
      continue;
    }
    std::string_view value = trimSpace(line.substr(colon + 1), httpSpace);
    if (equalsAsciiCaseless(name, "WWW-Authenticate")) {
      res.challenges.emplace_back(value);
    } else if (equalsAsciiCaseless(name, "Content-Length")) {
      if (haveLength) return {};
      haveLength = true;
      // A length past the byte budget is no fault of the reply: its status stands, and the body
      // is dropped as far as the budget goes (a 200 with a large SDP is still a found path).
      if (!contentLength(value, length)) return {};
    }
  }
}

}  // namespace krv
