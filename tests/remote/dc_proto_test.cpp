// The data-channel protocol over a recording channel and an in-memory clip source: every refusal
// with its code and id, the info reply, the rate window and duplicate ids on a hand-set clock,
// the bad-request end, chunk framing, busy and grant caps, cancels, read and send failures, flow
// control with and without the low signal, and a session closed mid-transfer that leaves the
// channel untouched once it is released.
#include <gtest/gtest.h>

#include <thread>

#include "dc_fakes.h"
#include "detection/detect_settings.h"
#include "clips/clip_preview.h"
#include "clipstore/clip_fs.h"
#include "support/eventually.h"

namespace dctest {
namespace {

using krvtest::eventually;

constexpr const char* kA = "0b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e";
constexpr const char* kB = "1b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e";
constexpr const char* kC = "2b0c7d6e-8f9a-4b1c-ad2e-3f4a5b6c7d8e";
constexpr const char* kD = "3b0c7d6e-8f9a-4b1c-bd2e-3f4a5b6c7d8e";
constexpr const char* kOther = "4b0c7d6e-8f9a-4b1c-8d2e-3f4a5b6c7d8e";  // a camera outside the allow-list
constexpr const char* kUnknown = "5b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e";

std::string refusal(int64_t id, const std::string& code) {
  return R"({"code":")" + code + R"(","id":)" + std::to_string(id) + R"(,"ok":false})";
}

struct rig {
  std::shared_ptr<fakeChannel> ch = std::make_shared<fakeChannel>();
  std::shared_ptr<fakeSource> src = std::make_shared<fakeSource>();
  fakeClock clk;
  std::atomic<int> fatals{0};
  std::shared_ptr<dcProto> p;

  explicit rig(bool clips = true) {
    auto filtered = std::make_shared<cameraFilter>(src, std::set<std::string>{"cam-1"});
    p = newDCProto(ch, filtered, clips, [this] { fatals++; }, {.now = [this] { return clk.now(); }});
  }
  ~rig() { p.reset(); }
  void text(const std::string& s) { p->onMessage(s, true); }
  void req(const Json& j) { text(j.dump()); }
  // Text messages sent so far, as sent.
  std::vector<std::string> rawTexts() {
    std::vector<std::string> v;
    for (auto& s : ch->all())
      if (s.text) v.push_back(s.data);
    return v;
  }
  std::vector<sent> binaryOf(int64_t id) {
    std::vector<sent> v;
    for (auto& s : ch->all()) {
      if (s.text || s.data.size() < 4) continue;
      auto* b = reinterpret_cast<const uint8_t*>(s.data.data());
      if ((int64_t(b[0]) << 24 | int64_t(b[1]) << 16 | int64_t(b[2]) << 8 | int64_t(b[3])) == id) v.push_back(s);
    }
    return v;
  }
  // Every text message that names request id.
  std::vector<std::string> textsOf(int64_t id) {
    std::vector<std::string> v;
    for (auto& s : ch->all())
      if (s.text && s.json().value("id", int64_t(-1)) == id) v.push_back(s.data);
    return v;
  }
  // The replies to a request made on the message thread have all been sent when it returns;
  // those of a transfer come from its task: wait for the first text naming the id.
  std::string firstFor(int64_t id) {
    auto j = ch->waitText([&](const Json& j) { return j.value("id", int64_t(-1)) == id; });
    if (!j) return "(nothing)";
    auto v = textsOf(id);
    return v.empty() ? "(nothing)" : v.front();
  }
};

fakeClip clipOf(size_t n, uint8_t seed = 1) {
  fakeClip c;
  c.file = pattern(n, seed);
  c.preview = pattern(1000, seed + 1);
  return c;
}

std::string infoOf(int64_t id, std::vector<std::string> ids) {
  return Json{{"id", id}, {"op", "info"}, {"events", ids}}.dump();
}

// ---- refusals, one request each ----

struct refusalCase {
  const char* name;
  std::string msg;
  std::string want;      // the exact reply
  bool text = true;
  bool clips = true;
  int openCalls = -1;    // when >= 0: how often the source's openClip ran
  int previewCalls = -1;
};

std::vector<refusalCase> refusalCases() {
  std::vector<std::string> fiftyOne(51, kA);
  std::string big = R"({"id":3,"op":"info","events":[")" + std::string(kA) + R"("]})";
  big.resize(2049, ' ');
  std::string big2048 = big.substr(0, 2048);
  auto clip = [](int64_t id, const char* ev, std::optional<int64_t> off = std::nullopt) {
    Json j{{"id", id}, {"op", "clip"}, {"event", ev}};
    if (off) j["offset"] = *off;
    return j.dump();
  };
  auto thumb = [](int64_t id, const char* ev) { return Json{{"id", id}, {"op", "thumb"}, {"event", ev}}.dump(); };
  return {
      {"info with no ids", infoOf(5, {}), refusal(5, "bad_request")},
      {"info with 51 ids", infoOf(5, fiftyOne), refusal(5, "bad_request")},
      {"info with an upper-case id", infoOf(5, {"0B0C7D6E-8F9A-4B1C-9D2E-3F4A5B6C7D8E"}), refusal(5, "bad_request")},
      {"info with a version-1 id", infoOf(5, {"0b0c7d6e-8f9a-1b1c-9d2e-3f4a5b6c7d8e"}), refusal(5, "bad_request")},
      {"info whose events is no array", R"({"id":9,"op":"info","events":"x"})", refusal(9, "bad_request")},
      {"text of 2049 bytes", big, refusal(0, "bad_request")},
      {"binary message", infoOf(5, {kA}), refusal(0, "bad_request"), false},
      {"id as a string", R"({"id":"7","op":"info","events":[]})", refusal(0, "bad_request")},
      {"op as a number", R"({"id":7,"op":5})", refusal(7, "bad_request")},
      {"id 0", infoOf(0, {kA}), refusal(0, "bad_request")},
      {"id -3", infoOf(-3, {kA}), refusal(0, "bad_request")},
      {"id 2^31", infoOf(2147483648, {kA}), refusal(0, "bad_request")},
      {"id past int64", R"({"id":18446744073709551615,"op":"info"})", refusal(0, "bad_request")},
      {"id 1.5", R"({"id":1.5,"op":"info"})", refusal(0, "bad_request")},
      {"not JSON", "hello", refusal(0, "bad_request")},
      {"a JSON array", "[1,2]", refusal(0, "bad_request")},
      {"unknown op", R"({"id":8,"op":"list"})", refusal(8, "bad_request")},
      {"no op", R"({"id":8})", refusal(8, "bad_request")},
      {"clip without the grant", clip(4, kA), refusal(4, "subscription"), true, false, 0},
      {"clip at offset -1", clip(4, kA, -1), refusal(4, "bad_request"), true, true, 0},
      {"clip at offset = size", clip(4, kA, 49141), refusal(4, "bad_request"), true, true, 1},
      {"clip past the end", clip(4, kA, 1 << 20), refusal(4, "bad_request"), true, true, 1},
      {"clip with a malformed id", clip(4, "nope"), refusal(4, "bad_request"), true, true, 0},
      {"thumb with an upper-case id", thumb(4, "0B0C7D6E-8F9A-4B1C-9D2E-3F4A5B6C7D8E"), refusal(4, "bad_request"),
       true, true, -1, 0},
      {"thumb of an unknown clip", thumb(4, kUnknown), refusal(4, "not_found")},
      {"thumb outside the allow-list", thumb(4, kOther), refusal(4, "not_found"), true, true, -1, 0},
      {"clip outside the allow-list", clip(4, kOther), refusal(4, "not_found"), true, true, 0},
      {"clip still recording", clip(4, kB), refusal(4, "recording")},
      {"clip in an unavailable folder", clip(4, kC), refusal(4, "unavailable")},
      {"clip with a bad value", clip(4, kD), refusal(4, "bad_request")},
      {"clip that cannot be opened", clip(4, "6b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e"), refusal(4, "internal")},
      {"clip whose file is gone", clip(4, "7b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e"), refusal(4, "not_found")},
      {"clip over 64 MiB", clip(4, "8b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e"), refusal(4, "too_large")},
      {"preview over 512 KiB", thumb(4, "8b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e"), refusal(4, "too_large")},
      {"preview the source finds too large", thumb(4, kB), refusal(4, "too_large")},
      {"empty preview", thumb(4, kC), refusal(4, "not_found")},
      {"a 2048-byte info is served", big2048,
       R"({"clips":{")" + std::string(kA) + R"(":{"state":"ready","codec":"avc1.64001f","duration_ms":4000,"bytes":49141}},"id":3,"ok":true})"},
  };
}

void addCases(fakeSource& s) {
  s.add(kA, clipOf(49141));
  fakeClip rec = clipOf(100);
  rec.openErr = Error(errClipRecording);
  rec.previewErr = Error(errPreviewTooLarge);
  s.add(kB, rec);
  fakeClip un = clipOf(100);
  un.openErr = Error(errClipUnavailable);
  un.preview.clear();
  s.add(kC, un);
  fakeClip bad = clipOf(100);
  bad.openErr = Error::wrap("id", errDetectBadValue);
  s.add(kD, bad);
  fakeClip other = clipOf(100);
  other.camera = "cam-2";
  s.add(kOther, other);
  fakeClip broken = clipOf(100);
  broken.openErr = Error::os(EACCES, "клип");
  s.add("6b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e", broken);
  fakeClip gone = clipOf(100);
  gone.openErr = Error::os(ENOENT, "клип");
  s.add("7b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e", gone);
  fakeClip huge = clipOf(100);
  huge.size = 67108865;
  huge.preview = pattern(524289);
  s.add("8b0c7d6e-8f9a-4b1c-9d2e-3f4a5b6c7d8e", huge);
}

TEST(DCProto, RefusalsCarryTheirCodeAndTheRequestIdWhenReadable) {
  for (const auto& c : refusalCases()) {
    SCOPED_TRACE(c.name);
    rig r(c.clips);
    addCases(*r.src);
    r.p->onMessage(c.msg, c.text);
    auto j = r.ch->waitText([](const Json&) { return true; });
    ASSERT_TRUE(j);
    auto texts = r.rawTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], c.want);
    if (c.openCalls >= 0) {
      EXPECT_EQ(r.src->openCalls.load(), c.openCalls);
    }
    if (c.previewCalls >= 0) {
      EXPECT_EQ(r.src->previewCalls.load(), c.previewCalls);
    }
    // Every early exit closes what it opened.
    EXPECT_TRUE(eventually([&] { return r.src->readersOpen() == 0 && r.p->transfers() == 0; }));
    EXPECT_TRUE(r.binaryOf(4).empty());
  }
}

TEST(DCProto, InfoReportsEachAskedIdAndAsksOnlyForPermittedOnes) {
  rig r;
  r.src->add(kA, clipOf(49141));
  fakeClip rec = clipOf(7000);
  rec.state = "recording";
  r.src->add(kB, rec);
  fakeClip un = clipOf(10);
  un.state = "unavailable";
  r.src->add(kC, un);
  fakeClip none = clipOf(10);
  none.state = "";
  r.src->add(kD, none);
  fakeClip other = clipOf(10);
  other.camera = "cam-2";
  r.src->add(kOther, other);
  r.text(infoOf(3, {kA, kB, kC, kD, kOther, kUnknown}));
  const std::string want = std::string(R"({"clips":{")") + kA +
                           R"(":{"state":"ready","codec":"avc1.64001f","duration_ms":4000,"bytes":49141},")" + kB +
                           R"(":{"state":"recording","codec":"avc1.64001f","duration_ms":4000,"bytes":7000},")" + kC +
                           R"(":{"state":"unavailable"},")" + kD + R"(":{"state":"none"},")" + kOther +
                           R"(":{"state":"none"},")" + kUnknown + R"(":{"state":"none"}},"id":3,"ok":true})";
  ASSERT_EQ(r.rawTexts().size(), 1u);
  EXPECT_EQ(r.rawTexts()[0], want);
  EXPECT_EQ(r.src->asked, (std::vector<std::string>{kA, kB, kC, kD}));

  // Nothing permitted: the clip manager is not asked at all.
  const int calls = r.src->infoCalls.load();
  r.text(infoOf(4, {kOther, kUnknown}));
  EXPECT_EQ(r.src->infoCalls.load(), calls);
  EXPECT_EQ(r.rawTexts().back(), std::string(R"({"clips":{")") + kOther + R"(":{"state":"none"},")" + kUnknown +
                                     R"(":{"state":"none"}},"id":4,"ok":true})");
}

TEST(DCProto, RateWindowOnTheSteadyClock) {
  rig r;
  // "cancel" of nothing gets no reply, so only refusals show.
  auto cancel = [&](int64_t id) { r.req({{"id", id}, {"op", "cancel"}, {"ref", 0}}); };
  cancel(1);
  r.clk.advance(1s);
  for (int id = 2; id <= 60; id++) cancel(id);
  EXPECT_TRUE(r.rawTexts().empty());
  cancel(61);
  EXPECT_EQ(r.rawTexts().back(), refusal(61, "limit"));
  r.clk.advance(58s);  // the oldest is 59 s old
  cancel(61);
  EXPECT_EQ(r.rawTexts().back(), refusal(61, "limit"));
  EXPECT_EQ(r.rawTexts().size(), 2u);
  r.clk.advance(1s);  // 60 s: its slot is free; a refused id was never recorded
  cancel(61);
  EXPECT_EQ(r.rawTexts().size(), 2u);
  cancel(62);
  EXPECT_EQ(r.rawTexts().back(), refusal(62, "limit"));
}

TEST(DCProto, ReusedIdsAreBadRequestsWhateverTheFirstGot) {
  rig r;
  r.src->add(kA, clipOf(10));
  r.text(infoOf(4, {kA}));
  r.text(infoOf(4, {kA}));
  r.text(infoOf(5, {}));      // refused, yet recorded
  r.text(infoOf(5, {kA}));
  auto t = r.rawTexts();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_NE(t[0].find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(t[1], refusal(4, "bad_request"));
  EXPECT_EQ(t[2], refusal(5, "bad_request"));
  EXPECT_EQ(t[3], refusal(5, "bad_request"));
}

TEST(DCProto, TheEleventhBadRequestEndsTheSessionOnce) {
  rig r;
  r.src->add(kA, clipOf(100));
  for (int i = 0; i < 9; i++) r.p->onMessage("x", false);
  // A refusal from a transfer's task counts as well.
  r.req({{"id", 1}, {"op", "clip"}, {"event", kA}, {"offset", 100}});
  ASSERT_EQ(r.firstFor(1), refusal(1, "bad_request"));
  EXPECT_EQ(r.fatals.load(), 0);
  r.p->onMessage("x", false);
  EXPECT_EQ(r.fatals.load(), 1);
  r.p->onMessage("x", false);
  EXPECT_EQ(r.fatals.load(), 1);
  // Other refusals never count.
  rig q(false);
  for (int i = 1; i <= 20; i++) q.req({{"id", i}, {"op", "clip"}, {"event", kA}});
  EXPECT_EQ(q.fatals.load(), 0);
}

// 16380 × 3 + 1 bytes arrive as chunks of 16384, 16384, 16384 and 5 bytes, tagged with the id
// big-endian, between the header and the end, and equal the file.
TEST(DCProto, ChunkFramingAndMessageOrder) {
  rig r;
  fakeClip c = clipOf(49141);
  r.src->add(kA, c);
  const int64_t id = 2147483647;
  r.req({{"id", id}, {"op", "clip"}, {"event", kA}});
  ASSERT_TRUE(r.ch->waitEnd(id));
  auto all = r.ch->all();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].data, R"({"id":2147483647,"ok":true,"size":49141,"offset":0,"mime":"video/mp4",)"
                         R"("codec":"avc1.64001f","duration_ms":4000})");
  std::vector<size_t> sizes;
  std::string body;
  for (size_t i = 1; i <= 4; i++) {
    ASSERT_FALSE(all[i].text);
    sizes.push_back(all[i].data.size());
    EXPECT_EQ(all[i].data.substr(0, 4), std::string("\x7f\xff\xff\xff", 4));
    body += all[i].data.substr(4);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 16384, 5}));
  EXPECT_EQ(body, std::string(c.file.begin(), c.file.end()));
  EXPECT_EQ(all[5].data, R"({"done":true,"id":2147483647})");
  EXPECT_EQ(r.src->readersOpen(), 0);

  // From an offset: the header echoes it and the bytes start there.
  r.req({{"id", 9}, {"op", "clip"}, {"event", kA}, {"offset", 20000}});
  ASSERT_TRUE(r.ch->waitEnd(9));
  auto t = r.textsOf(9);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_NE(t[0].find(R"("size":49141,"offset":20000,)"), std::string::npos);
  std::string tail;
  for (auto& b : r.binaryOf(9)) tail += b.data.substr(4);
  EXPECT_EQ(tail, std::string(c.file.begin() + 20000, c.file.end()));
}

TEST(DCProto, PreviewsStartAtZeroAndCountForTheCapsWithoutTheGrant) {
  {
    rig r(false);
    fakeClip c = clipOf(10);
    c.preview = pattern(524288);  // exactly the ceiling
    r.src->add(kA, c);
    r.req({{"id", 1}, {"op", "thumb"}, {"event", kA}, {"offset", -5}});
    ASSERT_TRUE(r.ch->waitEnd(1));
    auto t = r.textsOf(1);
    EXPECT_EQ(t[0], R"({"id":1,"ok":true,"size":524288,"offset":0,"mime":"video/mp4","codec":"avc1.64001f",)"
                    R"("duration_ms":4000})");
    EXPECT_EQ(t[1], R"({"done":true,"id":1})");
    // 16 MiB of previews: 32 of 512 KiB pass, the 33rd would pass the cap.
    for (int id = 2; id <= 32; id++) {
      r.req({{"id", id}, {"op", "thumb"}, {"event", kA}});
      auto e = r.ch->waitEnd(id);
      ASSERT_TRUE(e);
      ASSERT_TRUE((*e)["done"].get<bool>()) << id;
    }
    r.req({{"id", 33}, {"op", "thumb"}, {"event", kA}});
    EXPECT_EQ(r.firstFor(33), refusal(33, "limit"));
  }
  {
    rig r(false);
    r.src->add(kA, clipOf(10));
    for (int id = 1; id <= 40; id++) {
      r.req({{"id", id}, {"op", "thumb"}, {"event", kA}});
      auto e = r.ch->waitEnd(id);
      ASSERT_TRUE(e && (*e)["done"].get<bool>()) << id;
    }
    const int calls = r.src->previewCalls.load();
    r.req({{"id", 41}, {"op", "thumb"}, {"event", kA}});
    EXPECT_EQ(r.rawTexts().back(), refusal(41, "limit"));  // refused before the source is asked
    EXPECT_EQ(r.src->previewCalls.load(), calls);
  }
  {
    // With the grant nothing caps previews.
    rig r(true);
    r.src->add(kA, clipOf(10));
    for (int id = 1; id <= 45; id++) {
      r.req({{"id", id}, {"op", "thumb"}, {"event", kA}});
      auto e = r.ch->waitEnd(id);
      ASSERT_TRUE(e && (*e)["done"].get<bool>()) << id;
    }
  }
}

TEST(DCProto, OneTransferOfEachKindAtATime) {
  rig r;
  r.src->add(kA, clipOf(49141));
  r.src->previewGate.close();
  r.req({{"id", 20}, {"op", "thumb"}, {"event", kA}});
  ASSERT_TRUE(r.src->previewGate.waitEntered());
  r.req({{"id", 21}, {"op", "thumb"}, {"event", kA}});
  EXPECT_EQ(r.rawTexts().back(), refusal(21, "busy"));
  r.req({{"id", 22}, {"op", "clip"}, {"event", kA}});  // a clip while a preview runs is served
  auto e = r.ch->waitEnd(22);
  ASSERT_TRUE(e && (*e)["done"].get<bool>());
  r.src->previewGate.release();
  ASSERT_TRUE(r.ch->waitEnd(20));
  // The kind is free before the end goes out: a request right after it is accepted.
  r.req({{"id", 23}, {"op", "thumb"}, {"event", kA}});
  e = r.ch->waitEnd(23);
  ASSERT_TRUE(e && (*e)["done"].get<bool>());

  r.src->readGateAt = 16380;
  r.src->readGate.close();
  r.req({{"id", 24}, {"op", "clip"}, {"event", kA}});
  ASSERT_TRUE(r.src->readGate.waitEntered());
  r.req({{"id", 25}, {"op", "thumb"}, {"event", kA}});  // a preview while a clip streams is served
  e = r.ch->waitEnd(25);
  ASSERT_TRUE(e && (*e)["done"].get<bool>());
  r.req({{"id", 26}, {"op", "clip"}, {"event", kA}});
  EXPECT_EQ(r.rawTexts().back(), refusal(26, "busy"));
  r.src->readGate.release();
  e = r.ch->waitEnd(24);
  ASSERT_TRUE(e && (*e)["done"].get<bool>());
}

TEST(DCProto, CancelEndsTheTransferWithCancelledAndGetsNoReply) {
  rig r;
  r.src->add(kA, clipOf(200000));
  // After the header and some chunks.
  r.src->readGateAt = 2 * 16380;
  r.src->readGate.close();
  r.req({{"id", 30}, {"op", "clip"}, {"event", kA}});
  ASSERT_TRUE(r.src->readGate.waitEntered());
  r.req({{"id", 31}, {"op", "cancel"}, {"ref", 30}});
  r.src->readGate.release();
  auto e = r.ch->waitEnd(30);
  ASSERT_TRUE(e);
  auto t = r.textsOf(30);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_NE(t[0].find(R"("ok":true,"size":200000)"), std::string::npos);
  EXPECT_EQ(t[1], R"({"code":"cancelled","done":false,"id":30})");
  EXPECT_GE(r.binaryOf(30).size(), 2u);
  EXPECT_LT(r.binaryOf(30).size(), 13u);
  EXPECT_TRUE(r.textsOf(31).empty());

  // Before any header: the transfer is still inside openClip.
  r.src->readGateAt = UINT64_MAX;
  r.src->openGate.close();
  r.req({{"id", 32}, {"op", "clip"}, {"event", kA}});
  ASSERT_TRUE(r.src->openGate.waitEntered());
  r.req({{"id", 33}, {"op", "cancel"}, {"ref", 32}});
  r.src->openGate.release();
  ASSERT_TRUE(r.ch->waitEnd(32));
  EXPECT_EQ(r.textsOf(32), (std::vector<std::string>{R"({"code":"cancelled","done":false,"id":32})"}));
  EXPECT_TRUE(r.binaryOf(32).empty());
  EXPECT_TRUE(eventually([&] { return r.src->readersOpen() == 0; }));

  // Cancels of nothing running, or with no ref, are silent.
  const size_t n = r.ch->count();
  r.req({{"id", 34}, {"op", "cancel"}, {"ref", 30}});
  r.req({{"id", 35}, {"op", "cancel"}});
  r.req({{"id", 36}, {"op", "cancel"}, {"ref", -1}});
  EXPECT_EQ(r.ch->count(), n);
}

TEST(DCProto, ReadAndSendFailuresMidTransferGiveInternal) {
  {
    rig r;
    fakeClip c = clipOf(100000);
    c.readFailAt = 16380 + 1;  // the second chunk's read fails
    r.src->add(kA, c);
    r.req({{"id", 40}, {"op", "clip"}, {"event", kA}});
    ASSERT_TRUE(r.ch->waitEnd(40));
    auto t = r.textsOf(40);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1], R"({"code":"internal","done":false,"id":40})");
    EXPECT_EQ(r.binaryOf(40).size(), 1u);
    EXPECT_EQ(r.src->readersOpen(), 0);
  }
  {
    rig r;
    r.src->add(kA, clipOf(100000));
    r.ch->failBinary = true;
    r.req({{"id", 41}, {"op", "clip"}, {"event", kA}});
    ASSERT_TRUE(r.ch->waitEnd(41));
    EXPECT_EQ(r.textsOf(41).back(), R"({"code":"internal","done":false,"id":41})");
  }
  {
    // A file that shrank under the reader: a short read is a failure, not an early end.
    rig r;
    fakeClip c = clipOf(30000);
    c.size = 40000;
    r.src->add(kA, c);
    r.req({{"id", 42}, {"op", "clip"}, {"event", kA}});
    ASSERT_TRUE(r.ch->waitEnd(42));
    EXPECT_EQ(r.textsOf(42).back(), R"({"code":"internal","done":false,"id":42})");
  }
}

// The buffered amount stays within 1 MiB plus one chunk, with the low signal or without it (the
// 20 ms re-check then resumes the transfer).
TEST(DCProto, FlowControlKeepsTheSendBufferBounded) {
  for (bool signals : {true, false}) {
    SCOPED_TRACE(signals ? "low signal" : "no low signal");
    rig r;
    EXPECT_EQ(r.ch->threshold(), 262144u);
    EXPECT_TRUE(r.ch->hasLowCallback());
    r.ch->lowSignals = signals;
    r.ch->accountBuffer = true;
    fakeClip c = clipOf(8 << 20);
    r.src->add(kA, c);
    std::atomic<bool> stop{false};
    std::thread net([&] {
      while (!stop) {
        std::this_thread::sleep_for(1ms);
        r.ch->drain(512 * 1024);
      }
    });
    r.req({{"id", 1}, {"op", "clip"}, {"event", kA}});
    auto e = r.ch->waitEnd(1);
    stop = true;
    net.join();
    ASSERT_TRUE(e && (*e)["done"].get<bool>());
    EXPECT_LE(r.ch->peak(), 1048576u + 16384u + 64u);  // + the end message after the last chunk
    std::string body;
    for (auto& b : r.binaryOf(1)) body += b.data.substr(4);
    EXPECT_EQ(body.size(), c.file.size());
    EXPECT_TRUE(body == std::string(c.file.begin(), c.file.end()));
  }
  // A stalled reader: the transfer waits above 1 MiB and resumes when the amount falls, though
  // no low signal comes.
  rig r;
  r.ch->lowSignals = false;
  r.ch->accountBuffer = true;
  r.src->add(kA, clipOf(100000));
  r.ch->setBuffered(2 << 20);
  r.req({{"id", 2}, {"op", "clip"}, {"event", kA}});
  ASSERT_TRUE(r.ch->waitText([](const Json& j) { return j.value("id", 0) == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(r.binaryOf(2).empty());
  r.ch->drain(2 << 20);
  auto e = r.ch->waitEnd(2);
  ASSERT_TRUE(e && (*e)["done"].get<bool>());
}

TEST(DCProto, LastActivityFollowsMessagesAndChunks) {
  rig r;
  EXPECT_EQ(r.p->lastActivity(), r.clk.now());
  r.src->add(kA, clipOf(40000));
  r.clk.advance(5s);
  r.p->onMessage("junk", false);
  EXPECT_EQ(r.p->lastActivity(), r.clk.now());
  r.src->readGateAt = 0;
  r.src->readGate.close();
  r.req({{"id", 1}, {"op", "clip"}, {"event", kA}});
  ASSERT_TRUE(r.src->readGate.waitEntered());
  r.clk.advance(7s);
  const TimePoint chunksAt = r.clk.now();
  r.src->readGate.release();
  ASSERT_TRUE(r.ch->waitEnd(1));
  EXPECT_EQ(r.p->lastActivity(), chunksAt);
}

// A session ended mid-transfer: the transfer ends with "cancelled", `wait` returns only after
// it, and once the channel is released nothing reaches it (AddressSanitizer reports a use of the
// freed engine state; without it the fake counts the calls).
TEST(DCProto, CloseMidTransferCancelsAndNothingTouchesTheReleasedChannel) {
  rig r;
  r.ch->accountBuffer = true;
  r.src->add(kA, clipOf(8 << 20));
  r.src->add(kB, clipOf(100));
  r.req({{"id", 7}, {"op", "clip"}, {"event", kA}});
  ASSERT_TRUE(eventually([&] { return r.binaryOf(7).size() >= 64; }));  // 1 MiB out, then it waits
  r.p->close();
  r.p->wait();
  auto last = r.ch->all().back();
  EXPECT_EQ(last.data, R"({"code":"cancelled","done":false,"id":7})");
  EXPECT_EQ(r.p->transfers(), 0u);
  const size_t n = r.ch->count();
  r.ch->release();
  r.text(infoOf(8, {kB}));
  r.req({{"id", 9}, {"op", "clip"}, {"event", kB}});
  r.p->onMessage("x", false);
  r.ch->drain(1 << 30);
  r.p.reset();
  EXPECT_EQ(r.ch->afterRelease(), 0);
  EXPECT_EQ(r.ch->count(), n);
}

TEST(DCProto, WaitHoldsTheChannelUntilATransferInsideTheSourceReturns) {
  rig r;
  r.src->add(kA, clipOf(1000));
  r.src->openGate.close();
  r.req({{"id", 3}, {"op", "clip"}, {"event", kA}});
  ASSERT_TRUE(r.src->openGate.waitEntered());
  r.p->close();
  std::atomic<bool> waited{false};
  std::thread t([&] {
    r.p->wait();
    waited = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(waited.load());
  r.src->openGate.release();
  t.join();
  EXPECT_EQ(r.textsOf(3), (std::vector<std::string>{R"({"code":"cancelled","done":false,"id":3})"}));
  EXPECT_EQ(r.src->readersOpen(), 0);
  // After close no request is answered and no transfer starts.
  const size_t n = r.ch->count();
  r.req({{"id", 4}, {"op", "clip"}, {"event", kA}});
  r.text(infoOf(5, {}));
  EXPECT_EQ(r.ch->count(), n);
  EXPECT_EQ(r.src->openCalls.load(), 1);
}

TEST(DCProto, CodesOfClipSourceErrors) {
  struct c {
    Error e;
    const char* want;
  } cases[] = {
      {Error(errClipNotFound), "not_found"},
      {Error::wrap("клип", errClipNotFound), "not_found"},
      {Error::os(ENOENT, "open"), "not_found"},
      {Error(errClipRecording), "recording"},
      {Error(errClipUnavailable), "unavailable"},
      {Error(errPreviewTooLarge), "too_large"},
      {Error::wrap("id", errDetectBadValue), "bad_request"},
      {Error::os(EIO, "read"), "internal"},
      {Error::text("что-то"), "internal"},
  };
  for (auto& k : cases) EXPECT_EQ(dcCodeOf(k.e), k.want) << k.e.message();
}

}  // namespace
}  // namespace dctest
