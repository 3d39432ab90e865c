// Box framing of the live stream: headers and bodies across any read boundary, the stream
// ceilings, and the recorder's ordering rules (what ends a connection as a bad stream and what
// it lets through).
#include <gtest/gtest.h>

#include "clip_rig.h"
#include "core/camtag.h"

using namespace krv;
using namespace cliptest;

namespace {

// Hands out a buffer k bytes per read.
class sliceStream final : public clipByteStream {
 public:
  sliceStream(bytes b, size_t k) : b_(std::move(b)), k_(k) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t m = std::min({n, k_, b_.size() - pos_});
    std::memcpy(buf, b_.data() + pos_, m);
    pos_ += m;
    return m;
  }

 private:
  bytes b_;
  size_t k_, pos_ = 0;
};

bytes header(uint32_t size, std::string_view type) {
  bytes b;
  u32(b, size);
  b.insert(b.end(), type.begin(), type.end());
  return b;
}

TEST(ClipBoxReader, FramesAcrossReads) {
  bytes free1 = box("free", bytes(8, 1));
  bytes big = box64("skip", bytes(20, 2));
  bytes mdat = box("mdat", bytes(100'000, 3));  // larger than the read buffer
  bytes all = cat({free1, big, mdat});
  for (size_t k : {size_t(1), size_t(7), size_t(65536), size_t(1 << 20)}) {
    SCOPED_TRACE(k);
    sliceStream s(all, k);
    clipBoxReader rd(s);
    clipBoxBuf buf;
    auto a = rd.header();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size, free1.size());
    ASSERT_TRUE(rd.body(*a, buf));
    EXPECT_EQ(bytes(buf.view().begin(), buf.view().end()), free1);
    auto b = rd.header();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->hdr, 16u);
    EXPECT_EQ(b->size, big.size());
    ASSERT_TRUE(rd.skip(*b));
    auto c = rd.header();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->type, boxMdat);
    ASSERT_TRUE(rd.body(*c, buf));
    EXPECT_EQ(bytes(buf.view().begin(), buf.view().end()), mdat);
    EXPECT_EQ(rd.consumed(), all.size());
    auto end = rd.header();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(errClipStreamEnd));
    EXPECT_FALSE(end.error().is(errStreamBad));  // a closed stream is a failed one, not a bad one
  }
}

// A body longer than what the buffer holds comes straight from the stream into its place: every
// length around the direct-read bound and the buffer's size, in every slicing of the stream,
// lands whole, byte for byte, without a byte past it, and the next header follows.
TEST(ClipBoxReader, BodyIntoItsPlace) {
  const size_t lens[] = {1, clipDirectRead - 9, clipDirectRead - 8, clipDirectRead + 100, clipReadBuf - 8,
                         clipReadBuf + 1, 300'000};
  const size_t slices[] = {1, 1000, clipDirectRead, clipReadBuf + 3, 1 << 20};
  for (size_t len : lens) {
    bytes payload(len);
    for (size_t i = 0; i < len; i++) payload[i] = uint8_t(i * 7 + len);
    const bytes free1 = box("free", bytes(10, 9)), mdat = box("mdat", payload), tail = box("free", bytes(4, 5));
    const bytes all = cat({free1, mdat, tail});
    for (size_t k : slices) {
      SCOPED_TRACE(testing::Message() << "body " << len << ", reads of " << k);
      sliceStream s(all, k);
      clipBoxReader rd(s);
      auto a = rd.header();
      ASSERT_TRUE(a);
      ASSERT_TRUE(rd.skip(*a));
      auto b = rd.header();
      ASSERT_TRUE(b);
      bytes dst(mdat.size() + 16, 0xA5);
      ASSERT_TRUE(rd.bodyTo(*b, dst.data()));
      EXPECT_EQ(bytes(dst.begin(), dst.begin() + long(mdat.size())), mdat);
      EXPECT_EQ(bytes(dst.begin() + long(mdat.size()), dst.end()), bytes(16, 0xA5)) << "written past the box";
      EXPECT_EQ(rd.consumed(), free1.size() + mdat.size());
      auto c = rd.header();
      ASSERT_TRUE(c);
      EXPECT_EQ(c->size, tail.size());
    }
  }
  // The stream ends inside a body read straight from it.
  const bytes mdat = box("mdat", bytes(200'000, 1));
  sliceStream s(bytes(mdat.begin(), mdat.begin() + 150'000), 10'000);
  clipBoxReader rd(s);
  auto b = rd.header();
  ASSERT_TRUE(b);
  bytes dst(mdat.size());
  auto r = rd.bodyTo(*b, dst.data());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClipStreamEnd));
  EXPECT_EQ(rd.consumed(), 150'000u);
}

TEST(ClipBoxReader, HeaderRules) {
  bytes size1Short = header(1, "free");
  u64(size1Short, 12);
  struct row {
    const char* name;
    bytes in;
    const ErrorId* err;  // null: accepted
  } rows[] = {
      {"size 0 runs to the end", header(0, "mdat"), &errMP4SizeZero},
      {"size below the header", header(7, "free"), &errMP4Box},
      {"64-bit size below its header", size1Short, &errMP4Box},
      {"mdat at its ceiling", header(8'388'624, "mdat"), nullptr},
      {"mdat over its ceiling", header(8'388'625, "mdat"), &errMP4TooBig},
      {"other box at 64 KiB", header(65'536, "moof"), nullptr},
      {"other box over 64 KiB", header(65'537, "free"), &errMP4TooBig},
      {"stream ends inside the header", bytes{0, 0, 0}, &errClipStreamEnd},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    sliceStream s(c.in, 3);
    clipBoxReader rd(s);
    auto h = rd.header();
    if (!c.err) {
      EXPECT_TRUE(h) << h.error().message();
      continue;
    }
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().is(*c.err)) << h.error().message();
  }
}

bytes twoTrafMoof() {
  fragSpec f;
  f.trafs = 2;
  f.trunFlags = 0x000300;
  f.count = 1;
  f.trunFields = {3000, 64};
  return cat({moofOf(f), box("mdat", bytes(128, 0))});
}

bytes baseOffsetMoof() {
  fragSpec f;
  f.tfhdFlags = 0x000001;
  f.tfhdFields = {0, 0};  // 64-bit base data offset
  f.trunFlags = 0x000300;
  f.count = 1;
  f.trunFields = {3000, 64};
  return cat({moofOf(f), box("mdat", bytes(64, 0))});
}

bytes shortMdat() {
  bytes p = video(1, false, 64);
  auto boxes = topBoxes(p);
  bytes moof(p.begin(), p.begin() + boxes[0].size);
  return cat({moof, box("mdat", bytes(63, 0))});
}

// Each box within its own ceiling, the ftyp and moov together over 64 KiB.
bytes oversizedInit() {
  trackSpec v;
  bytes body = cat({mvhd(), trak(v)});
  bytes moov = box("moov", cat({body, box("udta", bytes(65'536 - 8 - body.size() - 8, 0))}));
  EXPECT_EQ(moov.size(), 65'536u);
  return cat({ftyp(), moov});
}

TEST(ClipRecorderFraming, OrderingRules) {
  struct row {
    const char* name;
    bytes init;    // empty: the test's init
    bytes after;   // what follows the first video key frame
    bool bad;      // the connection ends as STREAM_BAD
  } rows[] = {
      {"mdat without moof", {}, box("mdat", bytes(8, 0)), true},
      {"moof after moof", {}, [] {
         bytes p = video(1, false);
         return cat({bytes(p.begin(), p.begin() + topBoxes(p)[0].size), p});
       }(), true},
      {"init again", {}, testInit(), true},
      {"two trafs", {}, twoTrafMoof(), true},
      {"base data offset", {}, baseOffsetMoof(), true},
      {"mdat shorter than its samples", {}, shortMdat(), true},
      {"video decode time going back", {}, video(0.5, false), true},
      {"init over 64 KiB", oversizedInit(), {}, true},
      {"moof before the init", video(0, true), {}, true},
      {"audio going back is allowed", {}, cat({audio(3), audio(2)}), false},
      {"unknown boxes between pairs", {}, cat({box("free", bytes(100, 0)), video(1, false), box("uuid", bytes(20, 0))}),
       false},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    rig r;
    ASSERT_TRUE(r.pipe().reading());
    bool initBad = !c.init.empty();
    r.pipe().feed(initBad ? c.init : testInit());
    if (!initBad) {
      ASSERT_TRUE(r.pipe().drained());
      r.at(1, video(1, true));
      if (c.bad) r.pipe().feed(c.after);
      else r.at(2, c.after);
    }
    if (c.bad) {
      ASSERT_TRUE(r.pipe(1).reading());
      EXPECT_EQ(r.rec->stateCopy(), (clipState{"reconnecting", "STREAM_BAD", ""}));
      EXPECT_EQ(r.host->reconnects.load(), 1);
    } else {
      EXPECT_EQ(r.rec->stateCopy().status, "ready");
      EXPECT_EQ(r.host->reconnects.load(), 0);
    }
  }
}

// A ready stream says whether its init holds an audio track: go2rtc's stream.mp4 of a G.711
// camera has none, and the camera's clips are then said to go without the sound it sends.
TEST(ClipRecorderFraming, ReadyStateSaysWhetherTheStreamHoldsSound) {
  trackSpec v;
  v.config = {1, 0x64, 0, 0x1f};
  const bytes videoOnly = initOf({v}, {trex(1, 0, 0, 0)});
  for (bool withSound : {true, false}) {
    SCOPED_TRACE(withSound);
    rig r;
    ASSERT_TRUE(r.pipe().reading());
    r.pipe().feed(withSound ? testInit() : videoOnly);
    ASSERT_TRUE(r.pipe().drained());
    clipState st = r.rec->stateCopy();
    EXPECT_EQ(st.status, "ready");
    EXPECT_EQ(st.sound, withSound);
    EXPECT_EQ(clipAudioLost(true, st, "PCMA"), withSound ? "" : "PCMA");
  }
}

TEST(ClipAudioLost, OnlyAReadySoundlessStreamOfACameraThatSendsAudioWithClipAudioOn) {
  const clipState silent{"ready", "", "avc1.64001f", false};
  const clipState sound{"ready", "", "avc1.64001f", true};
  struct row {
    const char* what;
    bool clipAudio;
    clipState st;
    const char* cameraAudio;
    const char* want;
  } rows[] = {
      {"G.711 camera, stream without sound", true, silent, "PCMA", "PCMA"},
      {"mu-law too", true, silent, "PCMU", "PCMU"},
      {"AAC camera whose stream holds its sound", true, sound, "AAC", ""},
      {"clip audio off: nothing is missed", false, silent, "PCMA", ""},
      {"a camera without audio, or unknown", true, silent, "", ""},
      {"not ready: the stream's tracks are not known", true, {"reconnecting", "STREAM_FAILED", "", false}, "PCMA", ""},
  };
  for (const auto& c : rows) EXPECT_EQ(clipAudioLost(c.clipAudio, c.st, c.cameraAudio), c.want) << c.what;
}

TEST(ClipRecorderFraming, FullRingIsLoggedOncePerHour) {
  rig r;
  r.ready();
  r.at(0, video(0, true, 1 << 20));
  for (int i = 1; i <= 24; i++) r.at(i * 0.01, video(i * 0.01, false, 1 << 20));
  EXPECT_EQ(r.host->count("клип: камера " + camTag("cam-1") +
                          ": кольцо 16 МиБ не вмещает pre-roll, начало клипов короче 5 с"),
            1u);
  EXPECT_EQ(r.rec->stateCopy().status, "ready");
}

}  // namespace
