// The box reader against real encoder output and against crafted boxes no encoder writes.
#include <gtest/gtest.h>

#include "clip_fixtures.h"
#include "clips/clip_mp4.h"

namespace krv {
namespace {

using namespace cliptest;

mp4Init mustInit(const bytes& b) {
  auto in = parseInit(b);
  EXPECT_TRUE(in) << (in ? "" : in.error().message());
  return in ? *in : mp4Init{};
}

bytes avcC() { return {1, 0x64, 0x00, 0x1f, 0xff}; }

bytes oneVideoInit() { return initOf({{}}, {trex(1, 0, 0, 0)}); }

TEST(Mp4Fixture, CodecStringsOfRealEncoders) {
  struct {
    std::string path, codec;
  } cases[] = {{fx().h264, "avc1.64001f"}, {fx().h265, "hvc1.1.6.L93.90"}, {fx().audio, "avc1.64001f"}};
  for (const auto& c : cases) {
    auto in = mustInit(split(readAll(c.path)).init);
    EXPECT_EQ(in.Codec, c.codec) << c.path;
    const mp4Track* v = in.track(in.Video);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Timescale, 90000u);
    EXPECT_TRUE(v->HasTrex);
  }
  auto in = mustInit(split(readAll(fx().audio)).init);
  ASSERT_EQ(in.Tracks.size(), 2u);
  EXPECT_EQ(in.Tracks[1].Handler, "soun");
  EXPECT_EQ(in.Tracks[1].Entry, "mp4a");
  EXPECT_EQ(in.Tracks[1].Codec, "mp4a");
  EXPECT_EQ(in.Tracks[1].Timescale, 48000u);
}

TEST(Mp4Fixture, FragmentsOfRealEncoder) {
  auto s = split(readAll(fx().h264));
  auto in = mustInit(s.init);
  ASSERT_GE(s.frags.size(), 11u);
  uint64_t want = 0;
  for (size_t i = 0; i < s.frags.size(); i++) {
    const auto& p = s.frags[i];
    auto f = parseFragment(p.moof, in);
    ASSERT_TRUE(f) << i << ": " << f.error().message();
    EXPECT_EQ(f->Track, in.Video);
    EXPECT_TRUE(f->Key) << i;
    EXPECT_EQ(f->TfdtVer, 1);
    EXPECT_EQ(f->Tfdt, want) << i;
    EXPECT_EQ(f->Samples, 15u);
    EXPECT_EQ(f->Dur, 90000u);
    EXPECT_EQ(f->Bytes, p.mdat.size() - 8) << "sample bytes fill the mdat";
    EXPECT_EQ(f->Seq, be32(&p.moof[f->seqPos]));
    EXPECT_EQ(f->Tfdt, be64(&p.moof[f->tfdtPos]));
    want += f->Dur;
  }
}

TEST(Mp4Fixture, RealMalformedStreams) {
  struct {
    std::string path;
    const ErrorId* want;
  } cases[] = {{fx().twoTraf, &errMP4Traf}, {fx().baseOff, &errMP4BaseOff}};
  for (const auto& c : cases) {
    auto s = split(readAll(c.path));
    auto in = mustInit(s.init);
    bool seen = false;
    for (const auto& p : s.frags) {
      auto f = parseFragment(p.moof, in);
      if (!f && f.error().is(*c.want)) seen = true;
    }
    EXPECT_TRUE(seen) << c.path;
  }
}

TEST(Mp4Fixture, StripAudioLeavesOnlyVideo) {
  auto s = split(readAll(fx().audio));
  auto in = mustInit(s.init);
  auto st = stripAudio(s.init);
  ASSERT_TRUE(st) << st.error().message();
  auto out = mustInit(*st);
  ASSERT_EQ(out.Tracks.size(), 1u);
  EXPECT_EQ(out.Tracks[0].ID, in.Video);
  EXPECT_TRUE(out.Tracks[0].HasTrex);
  bytes file = *st;
  for (const auto& p : s.frags) {
    auto f = parseFragment(p.moof, in);
    ASSERT_TRUE(f);
    if (f->Track != in.Video) continue;
    file.insert(file.end(), p.moof.begin(), p.moof.end());
    file.insert(file.end(), p.mdat.begin(), p.mdat.end());
  }
  std::string path = fx().scratch + "/stripped.mp4";
  writeAll(path, file);
  auto r = run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + path + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "video\n");
}

// ---- box headers ----

TEST(Mp4Header, Table) {
  bytes size1 = box64("free", bytes(4, 0));
  bytes huge;
  u32(huge, 1);
  huge.insert(huge.end(), {'f', 'r', 'e', 'e'});
  u64(huge, uint64_t(1) << 63);  // would wrap negative if cast before the comparison
  huge.resize(32, 0);
  bytes below;
  u32(below, 4);
  below.insert(below.end(), {'f', 'r', 'e', 'e'});
  bytes zero;
  u32(zero, 0);
  zero.insert(zero.end(), {'m', 'd', 'a', 't'});
  zero.resize(64, 0);
  bytes past = box("free", bytes(8, 0));
  past[3] = 100;
  bytes size1Short;
  u32(size1Short, 1);
  size1Short.insert(size1Short.end(), {'f', 'r', 'e', 'e', 0, 0});

  struct {
    const char* name;
    bytes b;
    size_t off, end;
    const ErrorId* want;
    uint32_t hdr;
    uint64_t size;
  } cases[] = {
      {"plain", box("free", bytes(4, 0)), 0, 12, nullptr, 8, 12},
      {"64-bit size", size1, 0, size1.size(), nullptr, 16, 20},
      {"size 0", zero, 0, zero.size(), &errMP4SizeZero},
      {"smaller than header", below, 0, below.size(), &errMP4Box},
      {"64-bit size 2^63", huge, 0, huge.size(), &errMP4Box},
      {"runs past region", past, 0, past.size(), &errMP4Box},
      {"region under 8 bytes", box("free", {}), 1, 8, &errMP4Box},
      {"64-bit header cut", size1Short, 0, size1Short.size(), &errMP4Box},
      {"region past buffer", box("free", {}), 0, 9, &errMP4Box},
      {"off after end", box("free", {}), 8, 4, &errMP4Box},
  };
  for (const auto& c : cases) {
    auto h = mp4Header(c.b, c.off, c.end);
    if (!c.want) {
      ASSERT_TRUE(h) << c.name;
      EXPECT_EQ(h->hdr, c.hdr) << c.name;
      EXPECT_EQ(h->size, c.size) << c.name;
    } else {
      ASSERT_FALSE(h) << c.name;
      EXPECT_TRUE(h.error().is(*c.want)) << c.name << ": " << h.error().message();
    }
  }
}

TEST(Mp4Header, ErrorsWrapStreamBad) {
  Error e = mp4Error(errMP4TooBig);
  EXPECT_EQ(e.message(), "поток fMP4 некорректен: бокс больше потолка");
  EXPECT_TRUE(e.is(errStreamBad));
  EXPECT_TRUE(e.is(errMP4TooBig));
  EXPECT_FALSE(e.is(errMP4Box));
}

TEST(Mp4Header, ChildSearchStopsAtMatchAndReportsEarlierDamage) {
  bytes b = cat({box("free", {}), box("tkhd", bytes(3, 7)), {0, 0, 0, 0}});  // garbage after the match
  auto c = mp4Child(b, 0, b.size(), boxTkhd);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->found);
  EXPECT_EQ(c->body, 16u);
  EXPECT_EQ(c->end, 19u);
  auto missing = mp4Child(b, 0, 19, boxMdia);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  auto bad = mp4Child(b, 0, b.size(), boxMdia);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(errMP4Box));
}

// ---- codec strings ----

TEST(Mp4Codec, Strings) {
  bytes hv(13, 0);
  hv[1] = 0x01;                 // profile 1
  hv[2] = 0x60;                 // compatibility flags 0x60000000
  hv[12] = 93;                  // level
  bytes hvB0 = hv;
  hvB0[6] = 0xB0;
  bytes hvSpace = hv;
  hvSpace[1] = 0x40 | 0x20 | 0x02;  // profile space 1, high tier, profile 2
  hvSpace[7] = 0x0A;               // second constraint byte only: the first prints as 0
  struct {
    std::string got, want;
  } cases[] = {
      {avcCodecString("avc1", bytes{1, 0x64, 0x00, 0x1f}), "avc1.64001f"},
      {avcCodecString("avc3", bytes{1, 0x4d, 0x40, 0x1f, 9}), "avc3.4d401f"},
      {avcCodecString("avc1", bytes{1, 0x64, 0x00}), "avc1"},
      {hevcCodecString("hvc1", hvB0), "hvc1.1.6.L93.B0"},
      {hevcCodecString("hvc1", hv), "hvc1.1.6.L93"},
      {hevcCodecString("hev1", hvSpace), "hev1.A2.6.H93.0.A"},
      {hevcCodecString("hvc1", bytes(12, 1)), "hvc1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// ---- init segments ----

TEST(Mp4Init, Shapes) {
  trackSpec v1{.id = 1, .config = avcC()};
  trackSpec v2{.id = 2, .entry = "hvc1", .config = bytes(13, 0), .configType = "hvcC"};
  trackSpec a{.id = 3, .handler = "soun", .timescale = 48000, .entry = "mp4a"};

  auto two = mustInit(initOf({v2, v1}, {}));
  EXPECT_EQ(two.Video, 2u) << "first video track in moov order";
  EXPECT_EQ(two.Codec, "hvc1.0.0.L0");

  auto withTrex = mustInit(initOf({v1, a}, {trex(9, 1, 2, 3), trex(3, 1024, 5, 0x10000)}));
  EXPECT_FALSE(withTrex.Tracks[0].HasTrex) << "trex of an unknown track is ignored";
  EXPECT_TRUE(withTrex.Tracks[1].HasTrex);
  EXPECT_EQ(withTrex.Tracks[1].DefDur, 1024u);
  EXPECT_EQ(withTrex.Tracks[1].DefSize, 5u);
  EXPECT_EQ(withTrex.Tracks[1].DefFlags, 0x10000u);
  EXPECT_EQ(withTrex.Tracks[0].Codec, "avc1.64001f");

  trackSpec noCfg{.id = 1};
  EXPECT_EQ(mustInit(initOf({noCfg}, {})).Codec, "avc1") << "no avcC: the entry name";

  // Boxes other than ftyp/moov at the top level are skipped, a second moov is ignored.
  bytes extra = cat({box("free", {1, 2}), initOf({v1}, {}), box("moov", {})});
  EXPECT_EQ(mustInit(extra).Codec, "avc1.64001f");
}

TEST(Mp4Init, ErrorTable) {
  trackSpec v{.id = 1, .config = avcC()};
  trackSpec aNoMdhd{.id = 2, .handler = "soun", .timescale = 0, .entry = "mp4a"};
  trackSpec audioOnly{.id = 2, .handler = "soun", .timescale = 48000, .entry = "mp4a"};
  bytes shortTrex = cat({ftyp(), box("moov", cat({trak(v), box("mvex", fullBox("trex", 0, 0, bytes(10, 0)))}))});
  bytes noTkhd = cat({ftyp(), box("moov", box("trak", box("mdia", {})))});
  bytes shortTkhd = cat({ftyp(), box("moov", box("trak", cat({fullBox("tkhd", 0, 0, bytes(8, 0)), box("mdia", {})})))});
  bytes tkhdV1Short =
      cat({ftyp(), box("moov", box("trak", cat({fullBox("tkhd", 1, 0, bytes(16, 0)), box("mdia", {})})))});
  bytes noMdia = cat({ftyp(), box("moov", box("trak", fullBox("tkhd", 0, 0, bytes(16, 0))))});
  bytes shortMdhd = cat({ftyp(), box("moov", box("trak", cat({fullBox("tkhd", 0, 0, bytes(16, 0)),
                                                                box("mdia", fullBox("mdhd", 0, 0, bytes(4, 0)))})))});
  bytes shortHdlr = cat({ftyp(), box("moov", box("trak", cat({fullBox("tkhd", 0, 0, bytes(16, 0)),
                                                                box("mdia", fullBox("hdlr", 0, 0, bytes(4, 0)))})))});
  // A video sample entry shorter than its fixed 78 bytes.
  bytes hd;
  u32(hd, 0);
  hd.insert(hd.end(), {'v', 'i', 'd', 'e'});
  hd.resize(20, 0);
  bytes sd;
  u32(sd, 1);
  sd = cat({sd, box("avc1", bytes(20, 0))});
  bytes shortEntry = cat(
      {ftyp(), box("moov", box("trak", cat({fullBox("tkhd", 0, 0, bytes(16, 0)),
                                            box("mdia", cat({fullBox("mdhd", 0, 0, bytes(16, 1)), fullBox("hdlr", 0, 0, hd),
                                                             box("minf", box("stbl", fullBox("stsd", 0, 0, sd)))}))})))});
  bytes shortStsd = cat(
      {ftyp(), box("moov", box("trak", cat({fullBox("tkhd", 0, 0, bytes(16, 0)),
                                            box("mdia", cat({fullBox("mdhd", 0, 0, bytes(16, 1)), fullBox("hdlr", 0, 0, hd),
                                                             box("minf", box("stbl", box("stsd", bytes(4, 0))))}))})))});
  bytes big = initOf({v}, {});
  big = cat({big, box("free", bytes(65536, 0))});
  bytes tail = cat({initOf({v}, {}), {0, 0, 0}});

  struct {
    const char* name;
    bytes b;
    const ErrorId* want;
  } cases[] = {
      {"over 64 KiB", big, &errMP4TooBig},
      {"no ftyp", box("moov", trak(v)), &errMP4NoMoov},
      {"no moov", ftyp(), &errMP4NoMoov},
      {"audio without mdhd", initOf({v, aNoMdhd}, {}), &errMP4Timescale},
      {"no video", initOf({audioOnly}, {}), &errMP4NoVideo},
      {"short trex", shortTrex, &errMP4Field},
      {"trak without tkhd", noTkhd, &errMP4Field},
      {"short tkhd", shortTkhd, &errMP4Field},
      {"short tkhd v1", tkhdV1Short, &errMP4Field},
      {"trak without mdia", noMdia, &errMP4Field},
      {"short mdhd", shortMdhd, &errMP4Field},
      {"short hdlr", shortHdlr, &errMP4Field},
      {"short video entry", shortEntry, &errMP4Field},
      {"short stsd", shortStsd, &errMP4Field},
      {"trailing bytes", tail, &errMP4Box},
  };
  for (const auto& c : cases) {
    auto in = parseInit(c.b);
    ASSERT_FALSE(in) << c.name;
    EXPECT_TRUE(in.error().is(*c.want)) << c.name << ": " << in.error().message();
    EXPECT_TRUE(in.error().is(errStreamBad)) << c.name;
  }
}

TEST(Mp4Init, StripAudioCrafted) {
  trackSpec v{.id = 1, .config = avcC()};
  trackSpec a{.id = 2, .handler = "soun", .timescale = 48000, .entry = "mp4a"};
  bytes moovBody = cat({mvhd(), trak(v), trak(a), box("mvex", cat({trex(1, 0, 0, 0), trex(2, 1024, 0, 0)}))});
  bytes init = cat({ftyp(), box64("moov", moovBody)});
  auto out = stripAudio(init);
  ASSERT_TRUE(out) << out.error().message();
  auto in = mustInit(*out);
  ASSERT_EQ(in.Tracks.size(), 1u);
  EXPECT_EQ(in.Tracks[0].ID, 1u);
  EXPECT_TRUE(in.Tracks[0].HasTrex);
  bytes f = ftyp(), mh = mvhd();
  ASSERT_GE(out->size(), f.size() + 8 + mh.size());
  EXPECT_TRUE(std::equal(f.begin(), f.end(), out->begin())) << "ftyp unchanged";
  EXPECT_EQ(be32(out->data() + f.size()), out->size() - f.size()) << "8-byte moov header";
  EXPECT_TRUE(std::equal(mh.begin(), mh.end(), out->begin() + long(f.size() + 8))) << "mvhd unchanged";
  auto boxes = topBoxes(*out);
  ASSERT_EQ(boxes.size(), 2u);

  // A trex too short to name its track.
  bytes bad = cat({ftyp(), box("moov", cat({mvhd(), trak(v), box("mvex", cat({trex(1, 0, 0, 0), fullBox("trex", 0, 0, {})}))}))});
  auto m = topBoxes(bad)[1];
  auto r = stripMoov(bad, m.off + 8, m.off + m.size, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errMP4Field));
}

// ---- fragments ----

struct fragCase {
  const char* name;
  fragSpec f;
  const ErrorId* want = nullptr;
};

TEST(Mp4Fragment, ErrorTable) {
  auto in = mustInit(oneVideoInit());
  fragSpec ok{.count = 1, .trunFields = {}};
  fragCase cases[] = {
      {"two trafs", {.trafs = 2}, &errMP4Traf},
      {"no traf", {.trafs = 0}, &errMP4Traf},
      {"no mfhd", {.mfhd = false}, &errMP4NoMfhd},
      {"base data offset", {.tfhdFlags = 0x000001, .tfhdFields = {0, 0}}, &errMP4BaseOff},
      {"no tfhd", {.tfhd = false}, &errMP4NoTfhd},
      {"no tfdt", {.tfdtBox = false}, &errMP4NoTfdt},
      {"tfhd default missing", {.tfhdFlags = 0x000018, .tfhdFields = {1}}, &errMP4Field},
      {"records past box", {.trunFlags = 0x300, .count = 3, .trunFields = {1, 2, 3, 4}}, &errMP4Field},
      {"count wraps 32-bit product", {.trunFlags = 0x200, .count = 0x40000000, .trunFields = {1}}, &errMP4Field},
      {"first flags past box", {.trunFlags = 0x004}, &errMP4Field},
      {"data offset past box", {.trunFlags = 0x001}, &errMP4Field},
      {"too many samples", {.trunFlags = 0, .count = 8'388'609}, &errMP4Samples},
      {"default sizes over 8 MiB", {.tfhdFlags = 0x020010, .tfhdFields = {1'048'577}, .count = 8}, &errMP4Samples},
      {"sample sizes over 8 MiB", {.trunFlags = 0x200, .count = 2, .trunFields = {8'000'000, 388'609}}, &errMP4Samples},
  };
  for (const auto& c : cases) {
    auto f = parseFragment(moofOf(c.f), in);
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(f.error().is(*c.want)) << c.name << ": " << f.error().message();
    EXPECT_TRUE(f.error().is(errStreamBad)) << c.name;
  }
  ASSERT_TRUE(parseFragment(moofOf(ok), in));

  bytes m = moofOf(ok);
  struct {
    const char* name;
    bytes b;
    const ErrorId* want;
  } raw[] = {
      {"over 64 KiB", bytes(65537, 0), &errMP4TooBig},
      {"not a moof", box("mdat", {}), &errMP4NotMoof},
      {"trailing bytes", cat({m, {0}}), &errMP4NotMoof},
      {"short", bytes(m.begin(), m.end() - 1), &errMP4NotMoof},
      {"trun before tfhd", box("moof", cat({fullBox("mfhd", 0, 0, bytes(4, 0)),
                                            box("traf", cat({fullBox("trun", 0, 0, bytes(4, 0)),
                                                             fullBox("tfhd", 0, 0, bytes(4, 0))}))})),
       &errMP4NoTfhd},
      {"short mfhd", box("moof", fullBox("mfhd", 0, 0, {})), &errMP4Field},
      {"short tfhd", box("moof", cat({fullBox("mfhd", 0, 0, bytes(4, 0)), box("traf", fullBox("tfhd", 0, 0, {}))})),
       &errMP4Field},
      {"short tfdt v1", box("moof", cat({fullBox("mfhd", 0, 0, bytes(4, 0)),
                                         box("traf", cat({fullBox("tfhd", 0, 0, bytes(4, 0)), fullBox("tfdt", 1, 0, bytes(4, 0))}))})),
       &errMP4Field},
      {"short trun", box("moof", cat({fullBox("mfhd", 0, 0, bytes(4, 0)),
                                      box("traf", cat({fullBox("tfhd", 0, 0, bytes(4, 0)), fullBox("trun", 0, 0, {})}))})),
       &errMP4Field},
  };
  for (const auto& c : raw) {
    auto f = parseFragment(c.b, in);
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(f.error().is(*c.want)) << c.name << ": " << f.error().message();
  }
}

TEST(Mp4Fragment, DefaultsAndKeyFlags) {
  auto plain = mustInit(initOf({{}}, {}));
  auto withTrex = mustInit(initOf({{}}, {trex(1, 3000, 700, 0x10000)}));
  struct {
    const char* name;
    const mp4Init* in;
    fragSpec f;
    uint64_t dur, bytes;
    bool key;
  } cases[] = {
      {"tfhd defaults, no per-sample fields", &withTrex,
       {.tfhdFlags = 0x020038, .tfhdFields = {6000, 1000, 0}, .count = 15}, 90000, 15000, true},
      {"trex defaults when tfhd has none", &withTrex, {.count = 4}, 12000, 2800, false},
      {"no flags anywhere is a key frame", &plain, {.count = 2}, 0, 0, true},
      {"first-sample flags win over defaults", &withTrex, {.trunFlags = 0x004, .count = 2, .trunFields = {0}}, 6000, 1400, true},
      {"first sample's own flags", &plain,
       {.trunFlags = 0x700, .count = 2, .trunFields = {10, 100, 0x10000, 20, 200, 0}}, 30, 300, false},
      {"tfhd default flags over trex", &withTrex,
       {.tfhdFlags = 0x020020, .tfhdFields = {0}, .count = 1}, 3000, 700, true},
      {"sample description index skipped", &plain,
       {.tfhdFlags = 0x02000A, .tfhdFields = {1, 500}, .count = 3}, 1500, 0, true},
      {"composition offsets counted in records", &plain,
       {.trunFlags = 0xA01, .count = 2, .trunFields = {0, 5, 1, 6, 2}}, 0, 11, true},
  };
  for (const auto& c : cases) {
    auto f = parseFragment(moofOf(c.f), *c.in);
    ASSERT_TRUE(f) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->Dur, c.dur) << c.name;
    EXPECT_EQ(f->Bytes, c.bytes) << c.name;
    EXPECT_EQ(f->Key, c.key) << c.name;
    EXPECT_EQ(f->Samples, c.f.count) << c.name;
  }
}

TEST(Mp4Fragment, PatchPositions) {
  auto in = mustInit(oneVideoInit());
  for (uint8_t ver : {0, 1}) {
    bytes m = moofOf({.seq = 512, .tfdtVer = ver, .tfdt = 900000, .count = 1});
    auto f = parseFragment(m, in);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Seq, 512u);
    EXPECT_EQ(f->TfdtVer, ver);
    EXPECT_EQ(f->Tfdt, 900000u);
    EXPECT_EQ(be32(&m[f->seqPos]), 512u);
    if (ver == 1) { EXPECT_EQ(be64(&m[f->tfdtPos]), 900000u); }
    else EXPECT_EQ(be32(&m[f->tfdtPos]), 900000u);
    EXPECT_EQ(f->tfdtPos + (ver == 1 ? 8 : 4), m.size() - 16) << "the field ends where trun begins";
  }
}

}  // namespace
}  // namespace krv
