#include "clips/clip_serve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <random>

#include "clipstore/clip_fs.h"
#include "core/files.h"
#include "core/reply.h"
#include "core/text.h"
#include "detection/detect_api.h"

namespace krv {

namespace {

constexpr std::string_view kBadIDText = "некорректный id клипа";

std::string_view trimOWS(std::string_view s) { return trimSpace(s, httpSpace); }

// Digits only, saturating at UINT64_MAX (a position past any file is as good as infinite).
std::optional<uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = unsigned(c - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over a date text.
struct dateScan {
  std::string_view s;
  bool lit(std::string_view t) {
    if (!s.starts_with(t)) return false;
    s.remove_prefix(t.size());
    return true;
  }
  std::optional<int> num(size_t minDigits, size_t maxDigits) {
    size_t n = 0;
    while (n < s.size() && n < maxDigits && s[n] >= '0' && s[n] <= '9') ++n;
    if (n < minDigits) return std::nullopt;
    int v = 0;
    std::from_chars(s.data(), s.data() + n, v);
    s.remove_prefix(n);
    return v;
  }
  std::optional<int> month() {
    for (int i = 0; i < 12; ++i)
      if (lit(kMonths[i])) return i;
    return std::nullopt;
  }
  bool clock(std::tm& t) {
    auto h = num(2, 2);
    if (!h || !lit(":")) return false;
    auto m = num(2, 2);
    if (!m || !lit(":")) return false;
    auto sec = num(2, 2);
    if (!sec) return false;
    t.tm_hour = *h, t.tm_min = *m, t.tm_sec = *sec;
    return true;
  }
};

bool validTm(const std::tm& t) {
  return t.tm_mday >= 1 && t.tm_mday <= 31 && t.tm_hour <= 23 && t.tm_min <= 59 && t.tm_sec <= 60 &&
         t.tm_year >= 0;
}

std::string rangeText(const byteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
}

std::string newBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string b(32, '0');
  uint64_t a = rng(), c = rng();
  for (int i = 0; i < 16; ++i) b[size_t(i)] = hex[(a >> (4 * i)) & 15], b[size_t(16 + i)] = hex[(c >> (4 * i)) & 15];
  return b;
}

void writeBadID(HttpResponse& res) { writeCodeErr(res, 400, "INVALID_VALUE", kBadIDText, "id"); }

void serveOpen(HttpRequest& req, HttpResponse& res, const std::string& id, clipOpen clip) {
  const auto guard = res.headers;
  struct stat st{};
  if (::fstat(clip.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    clip.close();
    return writeCodeErr(res, 404, "CLIP_NOT_FOUND", "клип не найден");
  }
  const bool head = req.method == "HEAD";
  clipReplyPlan plan = planClipReply(req, uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec), newBoundary());
  res.status = plan.status;
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Content-Disposition", clipDisposition(id, req.query("download")));
  for (auto& [k, v] : plan.headers) res.setHeader(k, v);

  if (plan.body.empty()) {
    // 304, 412 and 416: no body.
    clip.close();
    return;
  }
  if (plan.length <= clipServeInlineMax && !head) {
    // Small enough to read here, where a read error can still become an error reply.
    res.body.reserve(size_t(plan.length));
    for (const auto& p : plan.body) {
      res.body += p.text;
      if (!p.file) continue;
      size_t at = res.body.size(), n = size_t(p.file->last - p.file->first + 1);
      res.body.resize(at + n);
      if (!preadAll(clip.fd(), res.body.data() + at, n, p.file->first)) {
        clip.close();
        res.headers = guard;
        res.body.clear();
        return writeCodeErr(res, 500, "DETECTION_FAILED", "не удалось прочитать клип");
      }
    }
    clip.close();
    return;
  }

  // Larger bodies (and every HEAD) are read by the server as it sends them, on the same
  // kept-alive connection; the body owns the clip from here and gives it back exactly once.
  auto owned = std::make_shared<clipOpen>(std::move(clip));
  auto body = std::make_shared<HttpBodyStream>();
  body->fd = owned->fd();
  body->close = [owned] { owned->close(); };
  body->pieces.reserve(plan.body.size());
  for (auto& p : plan.body) {
    HttpBodyStream::piece piece{std::move(p.text)};
    if (p.file) piece.offset = p.file->first, piece.length = p.file->last - p.file->first + 1;
    body->pieces.push_back(std::move(piece));
  }
  res.stream = std::move(body);
}

}  // namespace

std::string clipDisposition(const std::string& id, const std::optional<std::string>& download) {
  if (!download) return "inline; filename=\"" + id + ".mp4\"";
  std::string_view base = *download;
  if (base.size() >= 4 && equalsAsciiCaseless(base.substr(base.size() - 4), ".mp4")) base.remove_suffix(4);
  std::string name = safeFileName(base, 120);
  if (name.empty()) name = id;
  name += ".mp4";
  // The name is valid UTF-8 without controls, quotes or backslashes from here on.
  std::string ascii, encoded;
  for (size_t i = 0; i < name.size();) {
    auto [cp, n] = decodeUTF8(name, i);
    i += n;
    const char c = cp < 0x80 ? char(cp) : '_';
    if (c != '_' || ascii.empty() || ascii.back() != '_') ascii += c;
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    const bool attrChar = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                          std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (attrChar) {
      encoded += char(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

std::optional<std::vector<byteRange>> parseByteRanges(std::string_view header, uint64_t size) {
  header = trimOWS(header);
  auto eq = header.find('=');
  if (eq == std::string_view::npos || !equalsAsciiCaseless(trimOWS(header.substr(0, eq)), "bytes")) return std::nullopt;
  std::string_view set = header.substr(eq + 1);
  std::vector<byteRange> out;
  bool any = false;
  while (true) {
    auto comma = set.find(',');
    std::string_view one = trimOWS(set.substr(0, comma));
    if (!one.empty()) {
      any = true;
      auto dash = one.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view a = trimOWS(one.substr(0, dash)), b = trimOWS(one.substr(dash + 1));
      if (a.empty()) {
        // The last n bytes.
        auto n = digits(b);
        if (!n) return std::nullopt;
        if (*n > 0 && size > 0) out.push_back({size - std::min(*n, size), size - 1});
      } else {
        auto first = digits(a);
        if (!first) return std::nullopt;
        uint64_t last = UINT64_MAX;
        if (!b.empty()) {
          auto l = digits(b);
          if (!l || *l < *first) return std::nullopt;
          last = *l;
        }
        if (*first < size) out.push_back({*first, std::min(last, size - 1)});
      }
      // More than the multipart limit gets the whole file whatever follows: stop reading.
      if (out.size() > clipServeRangesMax) return out;
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<int64_t> parseHTTPDate(std::string_view s) {
  s = trimOWS(s);
  std::tm t{};
  dateScan d{s};
  bool ok = false;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  for (const char* day : kDays) {
    dateScan x = d;
    if (!x.lit(day) || !x.lit(", ")) continue;
    auto mday = x.num(2, 2);
    if (!mday || !x.lit(" ")) break;
    auto mon = x.month();
    if (!mon || !x.lit(" ")) break;
    auto year = x.num(4, 4);
    if (!year || !x.lit(" ") || !x.clock(t) || !x.lit(" GMT") || !x.s.empty()) break;
    t.tm_mday = *mday, t.tm_mon = *mon, t.tm_year = *year - 1900;
    ok = true;
    break;
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
  for (const char* day : kLongDays) {
    if (ok) break;
    dateScan x = d;
    if (!x.lit(day) || !x.lit(", ")) continue;
    auto mday = x.num(2, 2);
    if (!mday || !x.lit("-")) break;
    auto mon = x.month();
    if (!mon || !x.lit("-")) break;
    auto yy = x.num(2, 2);
    if (!yy || !x.lit(" ") || !x.clock(t) || !x.lit(" GMT") || !x.s.empty()) break;
    // Two-digit years: the nearest century in the past or the next 50 years.
    t.tm_mday = *mday, t.tm_mon = *mon, t.tm_year = *yy < 70 ? *yy + 100 : *yy;
    ok = true;
  }
  // asctime: "Sun Nov  6 08:49:37 1994".
  for (const char* day : kDays) {
    if (ok) break;
    dateScan x = d;
    if (!x.lit(day) || !x.lit(" ")) continue;
    auto mon = x.month();
    if (!mon || !x.lit(" ")) break;
    x.lit(" ");
    auto mday = x.num(1, 2);
    if (!mday || !x.lit(" ") || !x.clock(t) || !x.lit(" ")) break;
    auto year = x.num(4, 4);
    if (!year || !x.s.empty()) break;
    t.tm_mday = *mday, t.tm_mon = *mon, t.tm_year = *year - 1900;
    ok = true;
  }
  if (!ok || !validTm(t)) return std::nullopt;
  return int64_t(::timegm(&t));
}

std::string formatHTTPDate(int64_t secs) {
  std::time_t tt = std::time_t(secs);
  std::tm t{};
  ::gmtime_r(&tt, &t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7], t.tm_mday,
                kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

clipReplyPlan planClipReply(const HttpRequest& req, uint64_t size, int64_t mtime, std::string_view boundary) {
  clipReplyPlan p;
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  p.headers = {{"Last-Modified", formatHTTPDate(mtime)}, {"Accept-Ranges", "bytes"}};
  auto noBody = [&](int status) {
    p.status = status;
    return p;
  };

  // Preconditions in their standard order. The clip has no entity tag, so If-Match passes only
  // with "*" and If-None-Match is true for any tag list but "*".
  if (auto im = req.header("If-Match")) {
    if (trimOWS(*im) != "*") return noBody(412);
  } else if (auto ius = req.header("If-Unmodified-Since")) {
    if (auto t = parseHTTPDate(*ius); t && mtime > *t) return noBody(412);
  }
  if (auto inm = req.header("If-None-Match")) {
    if (trimOWS(*inm) == "*") return getOrHead ? noBody(304) : noBody(412);
  } else if (auto ims = req.header("If-Modified-Since"); ims && getOrHead) {
    if (auto t = parseHTTPDate(*ims); t && mtime <= *t) return noBody(304);
  }

  p.headers.push_back({"Content-Type", "video/mp4"});
  auto whole = [&] {
    p.status = 200;
    p.body = {clipBodyPiece{"", size ? std::optional<byteRange>(byteRange{0, size - 1}) : std::nullopt}};
    p.length = size;
    return p;
  };
  auto range = req.header("Range");
  if (!range || !getOrHead) return whole();
  if (auto ir = req.header("If-Range")) {
    // Only a date that matches the file's time to the second keeps the range; an entity tag
    // never matches (the clip has none).
    auto t = parseHTTPDate(*ir);
    if (!t || *t != mtime) return whole();
  }
  auto ranges = parseByteRanges(*range, size);
  if (!ranges) return whole();
  if (ranges->empty()) {
    p.status = 416;
    p.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
    return p;
  }
  if (ranges->size() == 1) {
    const byteRange r = ranges->front();
    p.status = 206;
    p.headers.push_back({"Content-Range", rangeText(r, size)});
    p.body = {clipBodyPiece{"", r}};
    p.length = r.last - r.first + 1;
    return p;
  }
  // Several ranges: overlapping ones, too many, or more bytes than the file get the whole file
  // rather than a reply that repeats data.
  if (ranges->size() > clipServeRangesMax) return whole();
  auto sorted = *ranges;
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].first <= sorted[i - 1].last) return whole();
  p.status = 206;
  p.headers.back().second = "multipart/byteranges; boundary=" + std::string(boundary);
  for (size_t i = 0; i < ranges->size(); ++i) {
    const byteRange& r = (*ranges)[i];
    std::string t = i ? "\r\n" : "";
    t += "--" + std::string(boundary) + "\r\nContent-Type: video/mp4\r\nContent-Range: " + rangeText(r, size) +
         "\r\n\r\n";
    p.length += t.size() + (r.last - r.first + 1);
    p.body.push_back({std::move(t), r});
  }
  std::string end = "\r\n--" + std::string(boundary) + "--\r\n";
  p.length += end.size();
  p.body.push_back({std::move(end), std::nullopt});
  return p;
}

HttpHandler handleClipGet(std::shared_ptr<clipAccess> m) {
  return [m](HttpRequest& req, HttpResponse& res) {
    if (!m) return writeCodeErr(res, 404, "DETECTION_UNAVAILABLE", kDetectionUnavailableText);
    const std::string id = req.param("id");
    if (!clipIDValid(id)) return writeBadID(res);
    auto c = m->openForRead(id);
    if (!c) {
      const Error& e = c.error();
      if (e.is(errDetectBadValue)) return writeBadID(res);
      if (e.is(errClipRecording)) return writeCodeErr(res, 409, "CLIP_RECORDING", "клип ещё записывается");
      if (e.is(errClipUnavailable))
        return writeCodeErr(res, 409, "CLIP_UNAVAILABLE", "папка с клипом сейчас недоступна");
      return writeCodeErr(res, 404, "CLIP_NOT_FOUND", "клип не найден");
    }
    serveOpen(req, res, id, std::move(*c));
  };
}

HttpHandler handleClipDelete(std::shared_ptr<clipAccess> m) {
  return [m](HttpRequest& req, HttpResponse& res) {
    if (!m) return writeCodeErr(res, 404, "DETECTION_UNAVAILABLE", kDetectionUnavailableText);
    const std::string id = req.param("id");
    if (!clipIDValid(id)) return writeBadID(res);
    auto st = m->remove(id);
    if (st) {
      res.status = 204;
      return;
    }
    const Error& e = st.error();
    if (e.is(errDetectBadValue)) return writeBadID(res);
    for (const ErrorId* known : {&errClipNotFound, &errClipRecording, &errClipUnavailable, &errClipBusy})
      if (e.is(*known)) return writeDetectErr(res, e);
    writeCodeErr(res, 500, "DETECTION_FAILED", "не удалось удалить клип");
  };
}

std::vector<clipRoute> clipRoutes(std::shared_ptr<clipAccess> m) {
  return {{"GET", "/api/detection/clips/{id}", handleClipGet(m)},
          {"DELETE", "/api/detection/clips/{id}", handleClipDelete(m)}};
}

}  // namespace krv
