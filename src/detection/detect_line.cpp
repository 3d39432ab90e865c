#include "detection/detect_line.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "detection/detect_json.h"

namespace krv {

namespace jt = json_text;

// ---- General reader ------------------------------------------------------------------------

namespace {

// Readers of one typed member value at s[p]; each returns the end of the value or npos when
// the value is not valid JSON or not of the member's type. JSON null leaves the target alone.
bool atNull(std::string_view s, size_t p) { return s.compare(p, 4, "null") == 0; }

size_t readText(std::string_view s, size_t p, std::string& out) {
  if (atNull(s, p)) return p + 4;
  return jt::decodeString(s, p, out);
}

size_t readOptText(std::string_view s, size_t p, std::optional<std::string>& out) {
  if (atNull(s, p)) {
    out.reset();
    return p + 4;
  }
  std::string v;
  size_t e = jt::decodeString(s, p, v);
  if (e != jt::npos) out = std::move(v);
  return e;
}

size_t readInt(std::string_view s, size_t p, int64_t& out) {
  if (atNull(s, p)) return p + 4;
  bool isInt;
  size_t e = jt::scanNumber(s, p, isInt);
  if (e == jt::npos || !isInt) return jt::npos;
  auto r = std::from_chars(s.data() + p, s.data() + e, out);
  if (r.ec != std::errc() || r.ptr != s.data() + e) return jt::npos;
  return e;
}

size_t readFloat(std::string_view s, size_t p, std::optional<double>& out) {
  if (atNull(s, p)) {
    out.reset();
    return p + 4;
  }
  bool isInt;
  size_t e = jt::scanNumber(s, p, isInt);
  if (e == jt::npos) return e;
  double v;
  auto r = std::from_chars(s.data() + p, s.data() + e, v);
  if (r.ec != std::errc() || r.ptr != s.data() + e) return jt::npos;  // out of range
  out = v;
  return e;
}

size_t readBool(std::string_view s, size_t p, bool& out) {
  if (atNull(s, p)) return p + 4;
  if (s.compare(p, 4, "true") == 0) {
    out = true;
    return p + 4;
  }
  if (s.compare(p, 5, "false") == 0) {
    out = false;
    return p + 5;
  }
  return jt::npos;
}

size_t readOptBool(std::string_view s, size_t p, std::optional<bool>& out) {
  if (atNull(s, p)) {
    out.reset();
    return p + 4;
  }
  bool v = false;
  size_t e = readBool(s, p, v);
  if (e != jt::npos) out = v;
  return e;
}

size_t readTime(std::string_view s, size_t p, WallTime& out, std::string& tmp) {
  if (atNull(s, p)) return p + 4;
  size_t e = jt::decodeString(s, p, tmp);
  if (e == jt::npos) return e;
  auto t = parseRFC3339(tmp);
  if (!t) return jt::npos;
  out = *t;
  return e;
}

size_t readOptTime(std::string_view s, size_t p, std::optional<WallTime>& out, std::string& tmp) {
  if (atNull(s, p)) {
    out.reset();
    return p + 4;
  }
  WallTime t{};
  size_t e = readTime(s, p, t, tmp);
  if (e != jt::npos) out = t;
  return e;
}

// Walks the members of the object at s[p], calling fn(key, valuePos) which must return the
// value's end. Returns the end of the object or npos.
template <class F>
size_t forMembers(std::string_view s, size_t p, std::string& key, F&& fn) {
  if (p >= s.size() || s[p] != '{') return jt::npos;
  p = jt::skipWs(s, p + 1);
  if (p < s.size() && s[p] == '}') return p + 1;
  for (;;) {
    p = jt::decodeString(s, p, key);
    if (p == jt::npos) return p;
    p = jt::skipWs(s, p);
    if (p >= s.size() || s[p] != ':') return jt::npos;
    p = jt::skipWs(s, p + 1);
    if (p >= s.size()) return jt::npos;
    p = fn(key, p);
    if (p == jt::npos) return p;
    p = jt::skipWs(s, p);
    if (p >= s.size()) return jt::npos;
    if (s[p] == '}') return p + 1;
    if (s[p] != ',') return jt::npos;
    p = jt::skipWs(s, p + 1);
  }
}

size_t readClip(std::string_view s, size_t p, std::shared_ptr<const clipInfo>& out, std::string& key) {
  if (atNull(s, p)) {
    out.reset();
    return p + 4;
  }
  auto c = std::make_shared<clipInfo>();
  size_t e = forMembers(s, p, key, [&](const std::string& k, size_t v) -> size_t {
    if (k == "state") return readText(s, v, c->State);
    if (k == "duration_ms") return readInt(s, v, c->DurationMS);
    if (k == "pre_ms") return readInt(s, v, c->PreMS);
    if (k == "bytes") return readInt(s, v, c->Bytes);
    if (k == "codec") return readText(s, v, c->Codec);
    if (k == "reason") return readText(s, v, c->Reason);
    if (k == "short_preroll") return readBool(s, v, c->ShortPreroll);
    if (k == "capped") return readBool(s, v, c->Capped);
    if (k == "root") return readText(s, v, c->Root);
    if (k == "unavailable") return readBool(s, v, c->Unavailable);
    return jt::scanValue(s, v);
  });
  if (e != jt::npos) out = std::move(c);
  return e;
}

}  // namespace

bool parseDetectLine(std::string_view s, detectLineIn& l) {
  std::string key, tmp, ckey;
  size_t e = forMembers(s, 0, key, [&](const std::string& k, size_t v) -> size_t {
    switch (k.size() ? k[0] : 0) {
      case 't':
        if (k == "t") return readText(s, v, l.t);
        break;
      case 'i':
        if (k == "id") return readText(s, v, l.id);
        break;
      case 'r':
        if (k == "rev") return readInt(s, v, l.rev);
        break;
      case 'c':
        if (k == "camera") return readText(s, v, l.camera);
        if (k == "cloud") return readText(s, v, l.cloud);
        if (k == "cloud_host") return readText(s, v, l.cloudHost);
        if (k == "created") return readTime(s, v, l.created, tmp);
        if (k == "code") return readText(s, v, l.code);
        if (k == "clip") return readClip(s, v, l.clip, ckey);
        break;
      case 'k':
        if (k == "kind") return readText(s, v, l.kind);
        break;
      case 's':
        if (k == "source") return readText(s, v, l.source);
        if (k == "started_at") return readTime(s, v, l.startedAt, tmp);
        if (k == "score") return readFloat(s, v, l.score);
        if (k == "seq") return readInt(s, v, l.seq);
        break;
      case 'e':
        if (k == "ended_at") return readOptTime(s, v, l.endedAt, tmp);
        break;
      case 'z':
        if (k == "zone") return readOptText(s, v, l.zone);
        break;
      case 'a':
        if (k == "armed") return readOptBool(s, v, l.armed);
        if (k == "at") return readOptTime(s, v, l.at, tmp);
        break;
    }
    return jt::scanValue(s, v);
  });
  return e != jt::npos && jt::skipWs(s, e) == s.size();
}

WallTime detectLineTime(const detectLineIn& l) {
  WallTime t = std::max(l.startedAt, l.created);
  if (l.endedAt) t = std::max(t, *l.endedAt);
  if (l.at) t = std::max(t, *l.at);
  return t;
}

// ---- Fast reader ---------------------------------------------------------------------------
//
// A cursor over the line; every step either consumes exactly what the written shape has at
// that place or fails, and a failure sends the whole line to the general reader.

struct fastTimeParser {
  detectLineReader& r;

  static bool digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
  static int two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

  // "YYYY-MM-DDTHH:MM:SS[.f{1,9}]Z" followed by the closing quote; p is past the opening one.
  // Accepts exactly what parseRFC3339 accepts in that form, with the same result.
  bool parse(const char*& p, const char* e, WallTime& out) {
    if (e - p < 21) return false;  // the 19 fixed characters, "Z" and the quote at least
    int64_t dayNum;
    if (r.haveDate_ && std::memcmp(p, r.date_, 10) == 0) {
      dayNum = r.dateDays_;
    } else {
      if (!digit(p[0]) || !digit(p[1]) || !digit(p[2]) || !digit(p[3]) || p[4] != '-' || !digit(p[5]) ||
          !digit(p[6]) || p[7] != '-' || !digit(p[8]) || !digit(p[9]))
        return false;
      int y = two(p) * 100 + two(p + 2);
      // Only years whose instants fit the nanosecond clock; others go to the general reader.
      if (y < 1678 || y > 2261) return false;
      std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(two(p + 5))},
                                      std::chrono::day{unsigned(two(p + 8))}};
      if (!ymd.ok()) return false;
      dayNum = std::chrono::sys_days{ymd}.time_since_epoch().count();
      std::memcpy(r.date_, p, 10);
      r.dateDays_ = dayNum;
      r.haveDate_ = true;
    }
    if (p[10] != 'T' || !digit(p[11]) || !digit(p[12]) || p[13] != ':' || !digit(p[14]) || !digit(p[15]) ||
        p[16] != ':' || !digit(p[17]) || !digit(p[18]))
      return false;
    int h = two(p + 11), mi = two(p + 14), se = two(p + 17);
    if (h > 23 || mi > 59 || se > 59) return false;
    const char* q = p + 19;
    int64_t frac = 0;
    if (*q == '.') {
      ++q;
      int nd = 0;
      while (q < e && digit(*q)) {
        if (++nd > 9) return false;  // longer fractions: the general reader truncates them
        frac = frac * 10 + (*q - '0');
        ++q;
      }
      if (nd == 0) return false;
      for (; nd < 9; ++nd) frac *= 10;
    }
    if (e - q < 2 || q[0] != 'Z' || q[1] != '"') return false;
    p = q + 2;
    int64_t secs = dayNum * 86400 + h * 3600 + mi * 60 + se;
    out = WallTime{std::chrono::nanoseconds{secs * 1'000'000'000 + frac}};
    return true;
  }
};

namespace {

inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Consumes the literal when the line has it at p. Compared in words (the literal folds into
// constants), which a call to memcmp per member would not.
template <size_t N>
[[gnu::always_inline]] inline bool eat(const char*& p, const char* e, const char (&lit)[N]) {
  constexpr size_t n = N - 1;
  if (size_t(e - p) < n) return false;
  if constexpr (n < 8) {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, p, n);
    std::memcpy(&b, lit, n);
    if (a != b) return false;
  } else {
    uint64_t diff = 0;
    for (size_t i = 0; i + 8 <= n; i += 8) diff |= load8(p + i) ^ load8(lit + i);
    if constexpr (n % 8 != 0) diff |= load8(p + n - 8) ^ load8(lit + n - 8);
    if (diff) return false;
  }
  p += n;
  return true;
}

// The rest of a string whose opening quote is consumed: no escape, no control character and
// only valid UTF-8 before the closing quote (anything else is left to the general reader, which
// replaces invalid bytes). p ends past the quote.
inline bool plainString(const char*& p, const char* e, std::string_view& out) {
  const char* start = p;
  const char* q = p;
  unsigned high = 0;  // a byte of 0x80 or above was seen: the text is checked for UTF-8
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1f);
  while (e - q >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, bslash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl));  // bytes <= 0x1f
    high |= unsigned(_mm_movemask_epi8(x));  // bytes past the quote only cost a check
    if (int mask = _mm_movemask_epi8(hit)) {
      q += __builtin_ctz(unsigned(mask));
      if (*q != '"') return false;
      out = std::string_view(start, size_t(q - start));
      p = q + 1;
      return !high || jt::isValidUTF8(out);
    }
    q += 16;
  }
#endif
  while (q < e && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) {
    high |= static_cast<unsigned char>(*q) >> 7;
    ++q;
  }
  if (q >= e || *q != '"') return false;
  out = std::string_view(start, size_t(q - start));
  p = q + 1;
  return !high || jt::isValidUTF8(out);
}

// An integer as the journal writes it: optional minus, no leading zeros, at most 19 digits
// within the range of int64 (a place in the order of entry has 19; longer ones and those out of
// range go to the general reader, which checks the range).
inline bool plainInt(const char*& p, const char* e, int64_t& v) {
  bool neg = p < e && *p == '-';
  const char* q = p + (neg ? 1 : 0);
  if (q >= e) return false;
  if (*q == '0') {
    v = 0;
    p = q + 1;
    return true;
  }
  const char* s = q;
  uint64_t x = 0;
  while (q < e && q - s < 19 && static_cast<unsigned char>(*q - '0') < 10) {
    x = x * 10 + uint64_t(*q - '0');
    ++q;
  }
  if (q == s || (q < e && static_cast<unsigned char>(*q - '0') < 10) || x > uint64_t(INT64_MAX)) return false;
  v = neg ? -int64_t(x) : int64_t(x);
  p = q;
  return true;
}

inline bool plainBool(const char*& p, const char* e, bool& v) {
  if (eat(p, e, "true")) {
    v = true;
    return true;
  }
  if (eat(p, e, "false")) {
    v = false;
    return true;
  }
  return false;
}

// A JSON number (checked by the shared scanner); converted later, so here only the range is
// checked where a value could fall outside a double: an exponent or a very long text.
inline bool plainNumber(const char*& p, const char* e, std::string_view& out) {
  std::string_view s(p, size_t(e - p));
  bool isInt;
  size_t n = jt::scanNumber(s, 0, isInt);
  if (n == jt::npos) return false;
  out = s.substr(0, n);
  if (n > 24 || out.find_first_of("eE") != std::string_view::npos) {
    double d;
    auto r = std::from_chars(out.data(), out.data() + n, d);
    if (r.ec != std::errc() || r.ptr != out.data() + n) return false;
  }
  p += n;
  return true;
}

}  // namespace

WallTime detectLineView::lineTime() const {
  WallTime t = std::max(startedAt, created);
  if (endedAt) t = std::max(t, *endedAt);
  if (!isAck) t = std::max(t, at);
  return t;
}

bool detectLineReader::readFast(std::string_view line, detectLineView& v) {
  const char* p = line.data();
  const char* e = p + line.size();
  fastTimeParser tp{*this};
  v = detectLineView{};
  if (eat(p, e, "{\"t\":\"ev\",\"id\":\"")) {
    if (!plainString(p, e, v.id) || !eat(p, e, ",\"rev\":") || !plainInt(p, e, v.rev) ||
        !eat(p, e, ",\"camera\":\"") || !plainString(p, e, v.camera) || !eat(p, e, ",\"kind\":\"") ||
        !plainString(p, e, v.kind) || !eat(p, e, ",\"source\":\"") || !plainString(p, e, v.source) ||
        !eat(p, e, ",\"started_at\":\"") || !tp.parse(p, e, v.startedAt) || !eat(p, e, ",\"ended_at\":"))
      return false;
    if (!eat(p, e, "null")) {
      WallTime t;
      if (!eat(p, e, "\"") || !tp.parse(p, e, t)) return false;
      v.endedAt = t;
    }
    if (!eat(p, e, ",\"score\":")) return false;
    if (!eat(p, e, "null") && !plainNumber(p, e, v.score)) return false;
    if (!eat(p, e, ",\"zone\":")) return false;
    if (!eat(p, e, "null")) {
      std::string_view z;
      if (!eat(p, e, "\"") || !plainString(p, e, z)) return false;
      v.zone = z;
    }
    if (!eat(p, e, ",\"armed\":")) return false;
    if (!eat(p, e, "null")) {
      bool b;
      if (!plainBool(p, e, b)) return false;
      v.armed = b;
    }
    if (!eat(p, e, ",\"cloud\":\"") || !plainString(p, e, v.cloud) || !eat(p, e, ",\"cloud_host\":\"") ||
        !plainString(p, e, v.cloudHost) || !eat(p, e, ",\"created\":\"") || !tp.parse(p, e, v.created) ||
        !eat(p, e, ",\"at\":\"") || !tp.parse(p, e, v.at))
      return false;
    // Most lines have no "seq": one byte tells it from the clip or the end.
    if (e - p > 2 && p[2] == 's' && eat(p, e, ",\"seq\":") && !plainInt(p, e, v.seq)) return false;
    if (eat(p, e, ",\"clip\":{\"state\":\"")) {
      v.hasClip = true;
      if (!plainString(p, e, v.clipState) || !eat(p, e, ",\"duration_ms\":") ||
          !plainInt(p, e, v.clipDurationMS) || !eat(p, e, ",\"pre_ms\":") || !plainInt(p, e, v.clipPreMS) ||
          !eat(p, e, ",\"bytes\":") || !plainInt(p, e, v.clipBytes) || !eat(p, e, ",\"codec\":\"") ||
          !plainString(p, e, v.clipCodec) || !eat(p, e, ",\"reason\":\"") || !plainString(p, e, v.clipReason) ||
          !eat(p, e, ",\"short_preroll\":") || !plainBool(p, e, v.clipShortPreroll) ||
          !eat(p, e, ",\"capped\":") || !plainBool(p, e, v.clipCapped))
        return false;
      if (eat(p, e, ",\"root\":\"") && !plainString(p, e, v.clipRoot)) return false;
      if (eat(p, e, ",\"unavailable\":") && !plainBool(p, e, v.clipUnavailable)) return false;
      if (!eat(p, e, "}")) return false;
    }
    return eat(p, e, "}") && p == e;
  }
  if (eat(p, e, "{\"t\":\"ack\",\"id\":\"")) {
    v.isAck = true;
    if (!plainString(p, e, v.id) || !eat(p, e, ",\"rev\":") || !plainInt(p, e, v.rev) ||
        !eat(p, e, ",\"cloud\":\"") || !plainString(p, e, v.cloud))
      return false;
    if (eat(p, e, ",\"code\":\"") && !plainString(p, e, v.code)) return false;
    return eat(p, e, ",\"at\":\"") && tp.parse(p, e, v.at) && eat(p, e, "}") && p == e;
  }
  return false;
}

std::optional<double> detectLineScore(const detectLineView& v) {
  if (v.score.empty()) return std::nullopt;
  double d = 0;
  std::from_chars(v.score.data(), v.score.data() + v.score.size(), d);
  return d;
}

detectLineIn detectLineFromView(const detectLineView& v) {
  detectLineIn l;
  l.t = v.isAck ? "ack" : "ev";
  l.id = v.id;
  l.rev = v.rev;
  l.cloud = v.cloud;
  l.at = v.at;
  if (v.isAck) {
    l.code = v.code;
    return l;
  }
  l.camera = v.camera;
  l.kind = v.kind;
  l.source = v.source;
  l.startedAt = v.startedAt;
  l.endedAt = v.endedAt;
  l.score = detectLineScore(v);
  if (v.zone) l.zone = std::string(*v.zone);
  l.armed = v.armed;
  l.cloudHost = v.cloudHost;
  l.created = v.created;
  l.seq = v.seq;
  if (v.hasClip) l.clip = detectClipFromView(v);
  return l;
}

void fillClipFromView(clipInfo& c, const detectLineView& v) {
  c.State = v.clipState;
  c.DurationMS = v.clipDurationMS;
  c.PreMS = v.clipPreMS;
  c.Bytes = v.clipBytes;
  c.Codec = v.clipCodec;
  c.Reason = v.clipReason;
  c.ShortPreroll = v.clipShortPreroll;
  c.Capped = v.clipCapped;
  c.Root = v.clipRoot;
  c.Unavailable = v.clipUnavailable;
}

std::shared_ptr<const clipInfo> detectClipFromView(const detectLineView& v) {
  auto c = std::make_shared<clipInfo>();
  fillClipFromView(*c, v);
  return c;
}

bool readDetectLine(detectLineReader& r, std::string_view line, detectLineIn& out) {
  detectLineView v;
  if (r.readFast(line, v)) {
    out = detectLineFromView(v);
    return true;
  }
  out = detectLineIn{};
  return parseDetectLine(line, out);
}

}  // namespace krv
