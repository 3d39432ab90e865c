// The journal's fast line reader against its general reader, line by line and over whole loads:
// the fast reader may refuse any line, but a line it accepts must read exactly as the general
// reader reads it, and a load must keep exactly what the load rules say when every line goes
// through the general reader.
#include "detection/detect_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "detection/detect_json.h"
#include "detection/detect_store.h"
#include "detection/detect_testutil.h"
#include "support/log_capture.h"

using namespace krv;
using namespace std::chrono_literals;
using detect_test::readText;
using krvtest::tmpDir;
using detect_test::writeText;
namespace fs = std::filesystem;

namespace {

WallTime at(const char* s) { return *parseRFC3339(s); }

// Field-by-field comparison with a readable difference.
std::string diffLines(const detectLineIn& a, const detectLineIn& b) {
  std::string d;
  auto chk = [&](bool same, const char* name) {
    if (!same) d += std::string(name) + " ";
  };
  chk(a.t == b.t, "t");
  chk(a.id == b.id, "id");
  chk(a.rev == b.rev, "rev");
  chk(a.camera == b.camera, "camera");
  chk(a.kind == b.kind, "kind");
  chk(a.source == b.source, "source");
  chk(a.startedAt == b.startedAt, "started_at");
  chk(a.endedAt == b.endedAt, "ended_at");
  // Bitwise, so that -0 and 0 differ.
  chk(a.score.has_value() == b.score.has_value() &&
          (!a.score || std::memcmp(&*a.score, &*b.score, sizeof(double)) == 0),
      "score");
  chk(a.zone == b.zone, "zone");
  chk(a.armed == b.armed, "armed");
  chk(a.cloud == b.cloud, "cloud");
  chk(a.cloudHost == b.cloudHost, "cloud_host");
  chk(a.created == b.created, "created");
  chk(a.at == b.at, "at");
  chk(a.code == b.code, "code");
  chk(bool(a.clip) == bool(b.clip) && (!a.clip || *a.clip == *b.clip), "clip");
  chk(a.seq == b.seq, "seq");
  return d;
}

std::string diffEvents(const detectEvent& a, const detectEvent& b) {
  std::string d;
  auto chk = [&](bool same, const char* name) {
    if (!same) d += std::string(name) + " ";
  };
  chk(a.ID == b.ID, "ID");
  chk(a.Rev == b.Rev, "Rev");
  chk(a.Camera == b.Camera, "Camera");
  chk(a.Kind == b.Kind, "Kind");
  chk(a.Source == b.Source, "Source");
  chk(a.StartedAt == b.StartedAt, "StartedAt");
  chk(a.EndedAt == b.EndedAt, "EndedAt");
  chk(a.Score.has_value() == b.Score.has_value() &&
          (!a.Score || std::memcmp(&*a.Score, &*b.Score, sizeof(double)) == 0),
      "Score");
  chk(a.Zone == b.Zone, "Zone");
  chk(a.Armed == b.Armed, "Armed");
  chk(a.Cloud == b.Cloud, "Cloud");
  chk(a.CloudHost == b.CloudHost, "CloudHost");
  chk(a.Created == b.Created, "Created");
  chk(bool(a.Clip) == bool(b.Clip) && (!a.Clip || *a.Clip == *b.Clip), "Clip");
  chk(a.AckRev == b.AckRev, "AckRev");
  chk(a.AckCloud == b.AckCloud, "AckCloud");
  chk(a.AckCode == b.AckCode, "AckCode");
  chk(a.lastAt == b.lastAt, "lastAt");
  chk(a.Seq == b.Seq, "Seq");
  return d;
}

// The line through both readers: the general one is the reference.
struct twoReads {
  bool generalOK = false, fastOK = false;
  std::string diff;  // non-empty when the fast reader accepted the line and read it differently
};

twoReads readBoth(detectLineReader& r, std::string_view line) {
  twoReads out;
  detectLineIn g;
  out.generalOK = parseDetectLine(line, g);
  detectLineView v;
  out.fastOK = r.readFast(line, v);
  if (out.fastOK) {
    if (!out.generalOK) out.diff = "accepted a line the general reader refuses";
    else out.diff = diffLines(detectLineFromView(v), g);
  }
  return out;
}

// Random journal content: texts that need escapes or are not ASCII, lines the store writes,
// and lines changed in ways that keep or break their validity.
struct journalGen {
  std::mt19937_64 rng;
  explicit journalGen(uint64_t seed) : rng(seed) {}

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  bool chance(int percent) { return int(pick(100)) < percent; }

  std::string uuid() {
    static constexpr char hex[] = "0123456789abcdef";
    std::string s(36, '0');
    for (size_t i = 0; i < 36; ++i) s[i] = hex[pick(16)];
    s[8] = s[13] = s[18] = s[23] = '-';
    s[14] = '4';
    return s;
  }

  std::string id() {
    switch (pick(10)) {
      case 0: return "ev-" + std::to_string(pick(1000));
      case 1: {  // a UUID in upper case is another id than its lower-case form
        std::string s = uuid();
        std::transform(s.begin(), s.end(), s.begin(), [](char c) { return char(std::toupper(c)); });
        return s;
      }
      case 2: return uuid().substr(0, 35) + "\"";  // written with an escape
      default: return uuid();
    }
  }

  std::string text() {
    static const char* const pool[] = {"",
                                       "cam",
                                       "cam-192-168-1-10",
                                       "Камера у двери",
                                       "📷 двор",
                                       "quote \" and back\\slash",
                                       "tab\tnew\nline\x01",
                                       "bad utf-8 \xff\xfe",
                                       "del \x7f",
                                       "/slash/",
                                       "a-much-longer-camera-name-than-the-short-string-buffer-holds-0123456789"};
    return pool[pick(std::size(pool))];
  }

  WallTime timeNear(WallTime base, std::chrono::seconds spread) {
    int64_t ns = int64_t(pick(size_t(spread.count()) * 1000)) * 1'000'000 + int64_t(pick(1000)) * (chance(50) ? 1 : 1000);
    return base + std::chrono::nanoseconds(ns);
  }

  std::shared_ptr<const clipInfo> clip() {
    auto c = std::make_shared<clipInfo>();
    static const char* const states[] = {"recording", "ready", "partial", "failed", "deleted"};
    c->State = states[pick(5)];
    c->DurationMS = int64_t(pick(100000)) - (chance(5) ? 200000 : 0);
    c->PreMS = int64_t(pick(5000));
    c->Bytes = chance(10) ? int64_t(1) << 40 : int64_t(pick(1 << 30));
    c->Codec = chance(50) ? "avc1.64001f" : text();
    c->Reason = chance(70) ? "" : text();
    c->ShortPreroll = chance(30);
    c->Capped = chance(30);
    c->Root = chance(50) ? "" : text();
    c->Unavailable = chance(20);
    return c;
  }

  // A textual change of a valid line: some keep it valid (and move it off the fast path),
  // some make it invalid, some change a value's type.
  std::string mutate(std::string line) {
    auto replaceFirst = [&](const std::string& from, const std::string& to) {
      size_t p = line.find(from);
      if (p != std::string::npos) line.replace(p, from.size(), to);
    };
    switch (pick(24)) {
      case 0: replaceFirst("\":", "\" : "); break;
      case 1: line.insert(line.size() - 1, ",\"extra\":{\"a\":[1,2.5e3,{\"b\":null}],\"c\":\"x\"}"); break;
      case 2: line.insert(1, "\"unknown\":true,"); break;
      case 3: line = " \t" + line + " \r"; break;
      case 4: line.resize(pick(line.size())); break;  // torn
      case 5: line[pick(line.size())] = char(pick(256)); break;
      case 6: replaceFirst("\"rev\":", "\"rev\":\"1\",\"x\":"); break;
      case 7: replaceFirst("\"rev\":", "\"rev\":99999999999999999999,\"x\":"); break;
      case 8: replaceFirst("\"rev\":", "\"rev\":1234567890123456789,\"x\":"); break;
      case 9: replaceFirst("\"rev\":", "\"rev\":1.0,\"x\":"); break;
      case 10: replaceFirst("\"score\":", "\"score\":1e999,\"x\":"); break;
      case 11: replaceFirst("\"score\":", "\"score\":-0.0,\"x\":"); break;
      case 12: replaceFirst("Z\"", "+02:30\""); break;
      case 13: replaceFirst("Z\"", ".1234567891234Z\""); break;
      case 14: replaceFirst("T", "t"); break;
      case 15: replaceFirst("\"camera\":\"", "\"camera\":\"\\u00e9\\ud83d\\ude00\\ud800x\\/"); break;
      case 16: line.insert(line.size() - 1, ",\"rev\":" + std::to_string(pick(5))); break;  // the last one counts
      case 17: replaceFirst("\"ended_at\":null", "\"ended_at\":\"2025-03-07T10:00:07Z\""); break;
      case 18: replaceFirst(",\"zone\":null", ",\"zone\":\"двор\""); break;
      case 19: replaceFirst(",\"armed\":null", chance(50) ? ",\"armed\":true" : ",\"armed\":0"); break;
      case 20: replaceFirst(",\"clip\":{", ",\"clip\":{\"more\":[],"); break;
      case 21: replaceFirst("\"t\":\"ev\",", ""); line.insert(line.size() - 1, ",\"t\":\"ev\""); break;
      case 22: replaceFirst("-", "-0"); break;  // leading zero in a number, or a changed text
      case 23: line = "{\"t\":\"ev\"" + std::string(pick(3), ' ') + "}"; break;
    }
    return line;
  }

  // Lines that are not events at all.
  std::string junk() {
    static const char* const pool[] = {"not json", "{}", "[]", "null", "{\"t\":\"other\",\"id\":\"x\"}", "   ",
                                       "{\"t\":\"ack\"}", "{\"t\":\"ev\",\"id\":\"\",\"rev\":1}", "{\"t\":\"ack\",\"id\":\"x\",\"rev\":1,"};
    return pool[pick(std::size(pool))];
  }
};

// One generated event with every field filled at random.
detectEvent randomEvent(journalGen& g, WallTime start) {
  detectEvent e;
  e.ID = g.id();
  e.Rev = 1;
  e.Camera = g.chance(70) ? "cam-" + std::to_string(g.pick(8)) : g.text();
  e.Kind = g.chance(90) ? "motion" : g.text();
  e.Source = g.chance(50) ? "camera" : "snapshot";
  e.StartedAt = start;
  if (g.chance(80)) e.EndedAt = start + std::chrono::milliseconds(g.pick(60000));
  if (g.chance(60)) e.Score = g.chance(10) ? 0.0 : double(g.pick(1000000)) / 999983.0;
  if (g.chance(10)) e.Zone = g.text();
  if (g.chance(10)) e.Armed = g.chance(50);
  e.Cloud = g.chance(50) ? "pending" : (g.chance(50) ? "local" : g.text());
  e.CloudHost = g.chance(50) ? "b7c1d2e3-0000-4000-8000-000000000001" : g.text();
  e.Created = g.chance(90) ? start : start - std::chrono::seconds(g.pick(100));
  if (g.chance(40)) e.Clip = g.clip();
  // A place in the order of entry past its start, as after a step of the clock back.
  if (g.chance(15)) e.Seq = start + std::chrono::nanoseconds(1 + int64_t(g.pick(1000000)) * 1000003);
  return e;
}

}  // namespace

// Every written line, and many changed ones, through both readers.
TEST(JournalLine, FastReaderAgreesWithGeneralReader) {
  journalGen g(20250307);
  detectLineReader r;
  const WallTime base = at("2025-03-07T00:00:00Z");
  int written = 0, writtenFast = 0, changed = 0, changedFast = 0;
  for (int i = 0; i < 20000; ++i) {
    detectEvent e = randomEvent(g, g.timeNear(base, 86400s));
    e.Rev = 1 + int64_t(g.pick(5));
    std::string line = g.chance(20) ? detectAckLine(e.ID, e.Rev, g.chance(50) ? "sent" : g.text(),
                                                    g.chance(50) ? "" : g.text(), g.timeNear(base, 86400s))
                                    : detectEvLine(e, g.timeNear(base, 86400s));
    auto w = readBoth(r, line);
    ASSERT_TRUE(w.generalOK) << line;
    EXPECT_EQ(w.diff, "") << line;
    ++written;
    // Every written line whose texts need no escape is for the fast reader.
    bool plain = line.find('\\') == std::string::npos && json_text::isValidUTF8(line);
    if (plain) { EXPECT_TRUE(w.fastOK) << line; }
    writtenFast += w.fastOK;

    std::string m = g.mutate(line);
    auto c = readBoth(r, m);
    EXPECT_EQ(c.diff, "") << m;
    ++changed;
    changedFast += c.fastOK;
  }
  EXPECT_GT(writtenFast, written / 2);
  EXPECT_LT(changedFast, changed);  // the changes do leave the fast path
}

// Hand-picked lines at the edges of what the fast reader takes on itself.
TEST(JournalLine, EdgeLinesReadTheSame) {
  const std::string head = R"({"t":"ev","id":"0b9b5c1e-3f7a-4c1d-9e2f-1a2b3c4d5e6f","rev":)";
  auto ev = [&](const std::string& rev, const std::string& started, const std::string& score,
                const std::string& tail = "") {
    return head + rev + R"(,"camera":"cam","kind":"motion","source":"snapshot","started_at":")" + started +
           R"(","ended_at":null,"score":)" + score +
           R"(,"zone":null,"armed":null,"cloud":"pending","cloud_host":"h","created":"2025-03-07T10:00:00Z","at":"2025-03-07T10:00:01Z")" +
           tail + "}";
  };
  const std::string clip = R"(,"clip":{"state":"ready","duration_ms":1,"pre_ms":-2,"bytes":3,"codec":"c","reason":"","short_preroll":true,"capped":false)";
  struct edge {
    std::string line;
    bool fast;  // expected to stay on the fast path
  } cases[] = {
      {ev("1", "2025-03-07T10:00:00Z", "null"), true},
      {ev("0", "2025-03-07T10:00:00Z", "null"), true},
      {ev("-7", "2025-03-07T10:00:00Z", "null"), true},
      {ev("-0", "2025-03-07T10:00:00Z", "null"), true},
      {ev("999999999999999999", "2025-03-07T10:00:00Z", "null"), true},
      {ev("9223372036854775807", "2025-03-07T10:00:00Z", "null"), true},
      {ev("-9223372036854775807", "2025-03-07T10:00:00Z", "null"), true},
      {ev("10000000000000000000", "2025-03-07T10:00:00Z", "null"), false},
      {ev("9223372036854775808", "2025-03-07T10:00:00Z", "null"), false},
      {ev("01", "2025-03-07T10:00:00Z", "null"), false},
      {ev("1", "2024-02-29T23:59:59.999999999Z", "0.5"), true},
      {ev("1", "2025-02-29T10:00:00Z", "0.5"), false},
      {ev("1", "2025-03-07T24:00:00Z", "0.5"), false},
      {ev("1", "2025-03-07T10:60:00Z", "0.5"), false},
      {ev("1", "2025-03-07T10:00:00.Z", "0.5"), false},
      {ev("1", "2025-03-07T10:00:00.1234567891Z", "0.5"), false},
      {ev("1", "2025-03-07T10:00:00z", "0.5"), false},
      {ev("1", "2025-03-07T12:00:00+02:00", "0.5"), false},
      {ev("1", "1970-01-01T00:00:00Z", "0.5"), true},
      {ev("1", "1969-12-31T23:59:59.5Z", "0.5"), true},
      {ev("1", "1678-01-01T00:00:00Z", "0.5"), true},
      {ev("1", "2261-12-31T23:59:59.999999999Z", "0.5"), true},
      {ev("1", "2025-03-07T10:00:00Z", "-0"), true},
      {ev("1", "2025-03-07T10:00:00Z", "1e-400"), false},
      {ev("1", "2025-03-07T10:00:00Z", "1e308"), true},
      {ev("1", "2025-03-07T10:00:00Z", "2e308"), false},
      {ev("1", "2025-03-07T10:00:00Z", "0.000000000000000000001"), true},
      {ev("1", "2025-03-07T10:00:00Z", "123456789012345678901234567890"), true},
      {ev("1", "2025-03-07T10:00:00Z", ".5"), false},
      {ev("1", "2025-03-07T10:00:00Z", "1."), false},
      {ev("1", "2025-03-07T10:00:00Z", "0.1627906976744186", clip + "}"), true},
      {ev("1", "2025-03-07T10:00:00Z", "1", clip + R"(,"root":"","unavailable":false})"), true},
      {ev("1", "2025-03-07T10:00:00Z", "1", clip + R"(,"unavailable":true,"root":"r"})"), false},
      {ev("1", "2025-03-07T10:00:00Z", "1", clip + R"(,"root":"r","x":1})"), false},
      {ev("1", "2025-03-07T10:00:00Z", "1", R"(,"clip":null)"), false},
      {ev("1", "2025-03-07T10:00:00Z", "1", clip), false},
      // The place in the order of entry, where the journal writes it: before the clip.
      {ev("1", "2025-03-07T10:00:00Z", "1", R"(,"seq":1741341600000000001)"), true},
      {ev("1", "2025-03-07T10:00:00Z", "1", R"(,"seq":1741341600000000001)" + clip + "}"), true},
      {ev("1", "2025-03-07T10:00:00Z", "1", R"(,"seq":-5)"), true},
      {ev("1", "2025-03-07T10:00:00Z", "1", R"(,"seq":9223372036854775808)"), false},
      {ev("1", "2025-03-07T10:00:00Z", "1", R"(,"seq":"1")"), false},
      {ev("1", "2025-03-07T10:00:00Z", "1", R"(,"seq":1.5)"), false},
      {ev("1", "2025-03-07T10:00:00Z", "1", clip + R"(},"seq":1741341600000000001)"), false},
      {ev("1", "2025-03-07T10:00:00Z", "1") + " ", false},
      {ev("1", "2025-03-07T10:00:00Z", "1") + "}", false},
      // Valid UTF-8 stays on the fast path; anything else goes to the general reader, which
      // turns each bad byte into U+FFFD (a damaged file is never written back as it is).
      {R"({"t":"ack","id":"a","rev":2,"cloud":"Камера 📷 двор ещё длиннее шестнадцати","at":"2025-03-07T10:00:00Z"})", true},
      {"{\"t\":\"ack\",\"id\":\"a\xff\",\"rev\":2,\"cloud\":\"sent\",\"at\":\"2025-03-07T10:00:00Z\"}", false},
      {"{\"t\":\"ack\",\"id\":\"a\",\"rev\":2,\"cloud\":\"long enough for a whole block \xc0\xaf\",\"at\":\"2025-03-07T10:00:00Z\"}", false},
      {"{\"t\":\"ack\",\"id\":\"a\",\"rev\":2,\"cloud\":\"\xed\xa0\x80\",\"at\":\"2025-03-07T10:00:00Z\"}", false},
      {"{\"t\":\"ack\",\"id\":\"a\",\"rev\":2,\"cloud\":\"\xf4\x90\x80\x80\",\"at\":\"2025-03-07T10:00:00Z\"}", false},
      {"{\"t\":\"ack\",\"id\":\"a\",\"rev\":2,\"cloud\":\"\xd0\",\"at\":\"2025-03-07T10:00:00Z\"}", false},
      {R"({"t":"ack","id":"a","rev":2,"cloud":"sent","at":"2025-03-07T10:00:00Z"})", true},
      {R"({"t":"ack","id":"a","rev":2,"cloud":"rejected","code":"","at":"2025-03-07T10:00:00Z"})", true},
      {R"({"t":"ack","id":"a","rev":2,"cloud":"sent"})", false},
      {R"({"t":"ack","id":"a","rev":2,"cloud":"sent","at":null})", false},
      {R"({"t":"ack","id":"a\u0041","rev":2,"cloud":"sent","at":"2025-03-07T10:00:00Z"})", false},
      {"{\"t\":\"ack\",\"id\":\"a\tb\",\"rev\":2,\"cloud\":\"sent\",\"at\":\"2025-03-07T10:00:00Z\"}", false},
      {R"({"t":"ack","id":"a","rev":2,"cloud":"sent","at":"2025-03-07T10:00:00Z","code":"X"})", false},
  };
  detectLineReader r;
  for (const auto& c : cases) {
    auto w = readBoth(r, c.line);
    EXPECT_EQ(w.fastOK, c.fast) << c.line;
    EXPECT_EQ(w.diff, "") << c.line;
  }
}

// Bytes that are not UTF-8 become U+FFFD, one per byte, and nothing else changes.
TEST(JournalLine, InvalidUTF8IsReplaced) {
  const std::string fffd = "\xef\xbf\xbd";
  struct utf8Case {
    std::string in, want;
  } cases[] = {
      {"cam", "cam"},
      {"Камера 📷", "Камера 📷"},
      {"a\xff", "a" + fffd},
      {"\xd0", fffd},                                 // torn two-byte sequence
      {"\xd0\xd0\xbf", fffd + "\xd0\xbf"},            // a lead byte before a whole sequence
      {"\xc0\xaf", fffd + fffd},                      // overlong "/"
      {"\xed\xa0\x80", fffd + fffd + fffd},           // a surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xf0\x9f\x93\xb7\x80", "\xf0\x9f\x93\xb7" + fffd},
  };
  for (const auto& c : cases) {
    std::string line = R"({"t":"ack","id":"a","rev":1,"cloud":")" + c.in + R"(\u0041","at":"2025-03-07T10:00:00Z"})";
    detectLineIn l;
    ASSERT_TRUE(parseDetectLine(line, l)) << c.in;
    EXPECT_EQ(l.cloud, c.want + "A") << c.in;
    EXPECT_TRUE(json_text::isValidUTF8(l.cloud)) << c.in;
  }
}

namespace {

// The load rules applied to the same files with the general reader alone: the reference the
// store's load must match.
struct modelLoad {
  std::map<std::string, detectEvent> events;
  std::map<std::string, std::vector<std::string>> appended;  // day -> closing lines
  int64_t bad = 0;
};

modelLoad loadByModel(const std::map<std::string, std::string>& files, WallTime now) {
  modelLoad m;
  struct ackIn {
    int64_t rev;
    std::string cloud, code;
  };
  std::map<std::string, ackIn> acks;
  const std::string cutoff = detectDayName(now - std::chrono::days{kJournalDays});
  for (const auto& [day, text] : files) {
    if (day < cutoff) continue;
    size_t p = 0;
    while (p < text.size()) {
      size_t nl = text.find('\n', p);
      size_t end = nl == std::string::npos ? text.size() : nl;
      std::string_view raw(text.data() + p, end - p);
      p = end + 1;
      if (raw.size() >= kJournalMaxLine) {
        ++m.bad;
        continue;
      }
      while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
      while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
      if (raw.empty()) continue;
      detectLineIn l;
      if (!parseDetectLine(raw, l)) {
        ++m.bad;
        continue;
      }
      if (l.t == "ev") {
        if (l.id.empty() || l.rev <= 0 || l.startedAt == WallTime{}) continue;
        auto it = m.events.find(l.id);
        if (it != m.events.end() && it->second.Rev > l.rev) continue;
        WallTime lastAt = detectLineTime(l);
        if (it != m.events.end()) lastAt = std::max(lastAt, it->second.lastAt);
        detectEvent e;
        e.ID = l.id;
        e.Rev = l.rev;
        e.Camera = l.camera;
        e.Kind = l.kind;
        e.Source = l.source;
        e.StartedAt = l.startedAt;
        e.EndedAt = l.endedAt;
        e.Score = l.score;
        e.Zone = l.zone;
        e.Armed = l.armed;
        e.Cloud = l.cloud;
        e.CloudHost = l.cloudHost;
        e.Created = l.created;
        e.Clip = l.clip;
        e.lastAt = lastAt;
        e.Seq = detectLineSeq(l.seq, l.startedAt);
        m.events[l.id] = e;
      } else if (l.t == "ack" && !l.id.empty()) {
        acks[l.id] = ackIn{l.rev, l.cloud, l.code};
      }
    }
  }
  for (auto& [id, a] : acks) {
    auto it = m.events.find(id);
    if (it == m.events.end()) continue;
    it->second.AckRev = a.rev;
    it->second.AckCloud = a.cloud;
    it->second.AckCode = a.code;
  }
  for (auto& [id, e] : m.events) {
    if (e.Cloud != "pending") e.Cloud = "local";
    if (!e.EndedAt) {
      e.EndedAt = e.lastAt < e.StartedAt ? e.StartedAt : e.lastAt;
      e.Rev += 1;
      e.lastAt = now;
      m.appended[detectDayName(e.StartedAt)].push_back(detectEvLine(e, now));
    }
  }
  if (m.events.size() > kJournalMaxEvents) {
    std::vector<std::pair<WallTime, std::string>> byStart;  // by place in the order of entry
    for (auto& [id, e] : m.events) byStart.emplace_back(e.Seq, id);
    std::sort(byStart.begin(), byStart.end());
    // Which of equal starts at the boundary leave is not fixed: the generator avoids them.
    size_t cut = byStart.size() - kJournalMaxEvents;
    EXPECT_NE(byStart[cut - 1].first, byStart[cut].first) << "equal starts at the boundary; change the seed";
    for (size_t i = 0; i + kJournalMaxEvents < byStart.size(); ++i) m.events.erase(byStart[i].second);
  }
  return m;
}

int64_t loggedBadLines(const std::string& log) {
  const std::string marker = "пропущено повреждённых строк: ";
  size_t p = log.find(marker);
  return p == std::string::npos ? 0 : std::stoll(log.substr(p + marker.size()));
}

struct generated {
  std::map<std::string, std::string> files;  // day -> content
  std::set<std::string> ids;
};

// Day files of random events: revisions in any order, repeated revisions, acknowledgements
// before and after their events and for unknown ids, changed and broken lines, over-long lines,
// files that end without "\n", an old file and a future one.
generated makeJournal(journalGen& g, WallTime now, int events, bool distinctStarts) {
  generated out;
  const WallTime first = std::chrono::floor<std::chrono::days>(now) - std::chrono::days{kJournalDays + 2};
  std::map<std::string, std::vector<std::string>> lines;
  for (int i = 0; i < events; ++i) {
    WallTime start = distinctStarts ? first + std::chrono::seconds(i * 3 % (86400 * 34)) + std::chrono::nanoseconds(i)
                                    : g.timeNear(first, std::chrono::seconds(86400 * 34));
    detectEvent e = randomEvent(g, start);
    out.ids.insert(e.ID);
    std::string day = detectDayName(start);
    int revs = 1 + int(g.pick(4));
    for (int r = 1; r <= revs; ++r) {
      e.Rev = g.chance(10) ? int64_t(g.pick(6)) : r;
      if (g.chance(30)) e.EndedAt.reset();
      else if (g.chance(30)) e.EndedAt = start + std::chrono::seconds(g.pick(100));
      if (g.chance(20)) e.Clip = g.clip();
      std::string line = detectEvLine(e, g.timeNear(start, 200s));
      if (g.chance(15)) line = g.mutate(line);
      // Now and then a line lands in another day's file.
      lines[g.chance(3) ? detectDayName(g.timeNear(first, std::chrono::seconds(86400 * 34))) : day].push_back(line);
      if (g.chance(25)) {
        std::string ack = detectAckLine(e.ID, int64_t(g.pick(5)), g.chance(60) ? "sent" : g.text(),
                                        g.chance(60) ? "" : g.text(), g.timeNear(start, 200s));
        if (g.chance(10)) ack = g.mutate(ack);
        lines[day].push_back(ack);
      }
    }
    if (g.chance(5)) lines[day].push_back(detectAckLine(g.uuid(), 1, "sent", "", start));
    if (g.chance(5)) lines[day].push_back(g.junk());
  }
  for (auto& [day, ls] : lines) {
    // Mostly in order, with some neighbours swapped (a revision before the one it follows).
    for (size_t i = 1; i < ls.size(); ++i)
      if (g.chance(10)) std::swap(ls[i - 1], ls[i]);
    std::string text;
    for (auto& l : ls) {
      text += l;
      text += g.chance(2) ? "\r\n" : "\n";
      if (g.chance(1)) text += "\n   \n";
    }
    if (g.chance(20) && !text.empty()) text.pop_back();  // the last line lacks its "\n"
    out.files[day] = std::move(text);
  }
  // Over-long lines, one of them the last line of its file without "\n".
  auto it = out.files.rbegin();
  it->second += std::string(kJournalMaxLine, 'x') + "\n" + std::string(kJournalMaxLine - 1, ' ') + "\n" +
                std::string(kJournalMaxLine + 5, '{');
  return out;
}

void checkLoad(const generated& j, WallTime now) {
  tmpDir d;
  fs::create_directory(d.file("events"));
  for (const auto& [day, text] : j.files) writeText(d.file("events/" + day + ".jsonl"), text);
  modelLoad want = loadByModel(j.files, now);

  eventStore s(d.path, [now] { return now; });
  krvtest::logCapture capture;
  auto st = s.load();
  std::string log = capture.stop();
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(loggedBadLines(log), want.bad);
  EXPECT_EQ(s.size(), want.events.size());
  std::set<std::string> ids = j.ids;
  for (auto& [id, e] : want.events) ids.insert(id);
  size_t mismatches = 0;
  for (const auto& id : ids) {
    auto got = s.get(id);
    auto it = want.events.find(id);
    if (it == want.events.end()) {
      EXPECT_FALSE(got) << id;
      continue;
    }
    ASSERT_TRUE(got) << id;
    std::string diff = diffEvents(*got, it->second);
    EXPECT_EQ(diff, "") << id;
    if (!diff.empty() && ++mismatches > 10) FAIL() << "more differences left out";
  }
  // The list pages walk the events latest entered first (ties by id, descending), whichever
  // thread built them.
  std::vector<std::pair<WallTime, std::string>> byPlace;
  for (auto& [id, e] : want.events) byPlace.emplace_back(e.Seq, id);
  std::sort(byPlace.rbegin(), byPlace.rend());
  std::vector<std::string> wantOrder, gotOrder;
  for (auto& [seq, id] : byPlace) wantOrder.push_back(id);
  std::string cursor;
  for (int page = 0; page <= int(want.events.size() / 200) + 1; ++page) {
    auto r = s.list({.Before = cursor, .Limit = 200});
    for (auto& v : r.items) gotOrder.push_back(v.ID);
    cursor = r.next;
    if (cursor.empty()) break;
  }
  EXPECT_TRUE(gotOrder == wantOrder) << "the list order differs from the events' order";
  // The closing lines of events left open went to their start days' files (old days and new
  // files included), after what was there.
  std::set<std::string> days;
  for (const auto& [day, text] : j.files) days.insert(day);
  for (const auto& [day, ls] : want.appended) days.insert(day);
  for (const auto& day : days) {
    auto orig = j.files.find(day);
    const std::string text = orig == j.files.end() ? "" : orig->second;
    std::string after = readText(d.file("events/" + day + ".jsonl"));
    ASSERT_EQ(after.substr(0, text.size()), text) << day;
    std::string rest = after.substr(text.size());
    auto exp = want.appended.find(day);
    std::vector<std::string> wantLines = exp == want.appended.end() ? std::vector<std::string>{} : exp->second;
    if (!wantLines.empty() && !text.empty() && text.back() != '\n') {
      ASSERT_FALSE(rest.empty()) << day;
      EXPECT_EQ(rest[0], '\n') << day;
      rest.erase(0, 1);
    }
    std::vector<std::string> gotLines;
    for (size_t p = 0; p < rest.size();) {
      size_t nl = rest.find('\n', p);
      ASSERT_NE(nl, std::string::npos) << day;
      gotLines.push_back(rest.substr(p, nl - p));
      p = nl + 1;
    }
    std::sort(wantLines.begin(), wantLines.end());
    std::sort(gotLines.begin(), gotLines.end());
    EXPECT_EQ(gotLines, wantLines) << day;
  }
}

}  // namespace

// Whole loads of random journals against the general reader's reference, below the cap.
TEST(JournalLine, LoadMatchesGeneralReader) {
  const WallTime now = at("2025-03-07T12:00:00Z");
  for (uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(seed);
    journalGen g(seed);
    checkLoad(makeJournal(g, now, 1500, false), now);
  }
  // Enough events for several builders, in too few bytes for a second reading thread.
  journalGen g(7);
  checkLoad(makeJournal(g, now, 3000, false), now);
}

// Above the cap: the oldest starts leave memory, open ones are closed in the files all the same.
TEST(JournalLine, LoadMatchesGeneralReaderAboveCap) {
  const WallTime now = at("2025-03-07T12:00:00Z");
  journalGen g(77);
  checkLoad(makeJournal(g, now, int(kJournalMaxEvents) + 1500, true), now);
}

// A journal large enough to be read by several threads (blank padding lines make up the bytes):
// events whose lines are spread over days read by different threads, revisions in any order
// among them, must come out as one reading of all the files gives.
TEST(JournalLine, LoadMatchesGeneralReaderWhenReadInParallel) {
  const WallTime now = at("2025-03-07T12:00:00Z");
  for (uint64_t seed : {11, 12, 13}) {
    SCOPED_TRACE(seed);
    journalGen g(seed);
    generated j = makeJournal(g, now, 3000, false);
    for (auto& [day, text] : j.files) text += "\n" + std::string(700 * 1024, ' ') + "\n";
    checkLoad(j, now);
  }
}

// The common shape of a large journal for the parallel reading: an event's lines mostly in its
// own day, now and then one newer revision, one older one or an acknowledgement in a later
// day's file (read by another thread), ids of every kind. (Several lines of one event in later
// days, revisions falling, make the load read the files again in one pass: the test above.)
TEST(JournalLine, ParallelLoadMergesEventsAcrossDays) {
  const WallTime now = at("2025-03-07T12:00:00Z");
  const WallTime first = std::chrono::floor<std::chrono::days>(now) - std::chrono::days{kJournalDays - 1};
  for (uint64_t seed : {21, 22}) {
    SCOPED_TRACE(seed);
    journalGen g(seed);
    generated j;
    std::map<std::string, std::vector<std::string>> lines;
    for (int i = 0; i < 3000; ++i) {
      WallTime start = first + std::chrono::seconds(i * 7 % (86400 * 28)) + std::chrono::nanoseconds(i);
      detectEvent e = randomEvent(g, start);
      if (j.ids.contains(e.ID)) e.ID += "-" + std::to_string(i);  // one event per id here
      j.ids.insert(e.ID);
      const std::string day = detectDayName(start);
      auto laterDay = [&] { return detectDayName(start + std::chrono::days{1 + int(g.pick(20))}); };
      int revs = 1 + int(g.pick(3));
      for (int r = 1; r <= revs; ++r) {
        e.Rev = r;
        if (g.chance(30)) e.EndedAt.reset();
        else if (g.chance(30)) e.EndedAt = start + std::chrono::seconds(g.pick(100));
        lines[day].push_back(detectEvLine(e, g.timeNear(start, 200s)));
      }
      if (g.chance(20)) {  // a newer revision (possibly the same again) far later
        e.Rev = revs + int64_t(g.pick(2));
        if (g.chance(50)) e.Clip = g.clip();
        lines[laterDay()].push_back(detectEvLine(e, g.timeNear(start + std::chrono::days{2}, 200s)));
      } else if (g.chance(10)) {  // an older revision later: changes nothing
        e.Rev = 1;
        e.Camera = "stale";
        lines[laterDay()].push_back(detectEvLine(e, g.timeNear(start, 200s)));
      }
      if (g.chance(30))
        lines[g.chance(50) ? day : laterDay()].push_back(detectAckLine(
            e.ID, int64_t(g.pick(4)), g.chance(60) ? "sent" : g.text(), g.chance(60) ? "" : g.text(), start));
    }
    for (auto& [day, ls] : lines) {
      std::string text;
      for (auto& l : ls) text += l + "\n";
      text += std::string(700 * 1024, ' ') + "\n";
      j.files[day] = std::move(text);
    }
    checkLoad(j, now);
  }
}
