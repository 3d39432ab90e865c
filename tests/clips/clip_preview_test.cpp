// Clip previews and metadata: real clips made by ffmpeg (the picked frame is compared with the
// source frame by framemd5), synthetic clips for the limits, and damaged files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>

#include "clip_fixtures.h"
#include "clips/clip_preview.h"
#include "clips/clip_serve.h"
#include "detection/detect_clips.h"

namespace krv {
namespace {

using namespace cliptest;

// A clip held in memory; `size` may claim more than it holds (a file that shrank), and reads
// from `failFrom` on fail as a broken disk does.
class memReader final : public clipReaderAt {
 public:
  explicit memReader(bytes b) : b_(std::move(b)) {}
  Result<size_t> readAt(uint64_t off, uint8_t* p, size_t n) const override {
    if (off + n > failFrom) return fail(Error::os(EIO, "read"));
    if (off >= b_.size()) return size_t(0);
    size_t k = std::min<size_t>(n, b_.size() - size_t(off));
    std::memcpy(p, b_.data() + off, k);
    return k;
  }
  uint64_t size() const { return b_.size(); }
  uint64_t failFrom = UINT64_MAX;

 private:
  bytes b_;
};

// Synthetic clips: one video track (track 1) at `timescale`, optionally an audio track 2.
bytes synthInit(uint32_t timescale, bool audio = false) {
  std::vector<trackSpec> t{trackSpec{.id = 1, .timescale = timescale}};
  std::vector<bytes> x{trex(1, 0, 0, 0)};
  if (audio) {
    t.push_back(trackSpec{.id = 2, .handler = "soun", .timescale = 48000, .entry = "mp4a"});
    x.push_back(trex(2, 0, 0, 0));
  }
  return initOf(t, x);
}
// One moof (samples of `dur` ticks, key or not) and its mdat of `payload` bytes.
bytes synthFrag(uint32_t seq, uint64_t tfdt, uint32_t count, uint32_t dur, bool key, size_t payload,
                uint32_t track = 1) {
  fragSpec f;
  f.seq = seq;
  f.track = track;
  f.tfhdFlags = 0x020000 | 0x000008 | 0x000020;
  f.tfhdFields = {dur, key ? 0u : 0x10000u};
  f.tfdt = tfdt;
  f.count = count;
  return cat({moofOf(f), box("mdat", bytes(payload, 0xab))});
}
// Key fragments every `step` ticks from `first`, `n` of them.
bytes synthClip(uint32_t timescale, uint64_t first, uint64_t step, int n) {
  bytes b = synthInit(timescale);
  for (int i = 0; i < n; ++i) b = cat({b, synthFrag(uint32_t(i + 1), first + step * uint64_t(i), 1, uint32_t(step), true, 16)});
  return b;
}

uint64_t fieldAfter(const bytes& b, std::string_view type, size_t skip, int width) {
  auto it = std::search(b.begin(), b.end(), type.begin(), type.end());
  EXPECT_NE(it, b.end()) << type;
  size_t at = size_t(it - b.begin()) + 4 + skip;
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | b[at + size_t(i)];
  return v;
}

// The md5 of each decoded video frame, in order.
std::vector<std::string> frameMD5s(const std::string& path) {
  auto r = run("ffmpeg -hide_banner -loglevel error -nostdin -i '" + path + "' -map 0:v -f framemd5 - 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(',') + 2));
  }
  return out;
}

TEST(ClipPreview, PicksTheKeyFrameAtThePreRoll) {
  // Both fixtures: 15 fps, a key frame (and a fragment) every second, 12 s; the second one with
  // AAC in fragments of their own.
  struct row {
    std::string name;
    int64_t preMS;
    size_t frame;  // source frame the preview must show
  } rows[] = {
      {"no pre-roll", 0, 0},
      {"negative pre-roll", -5, 0},
      {"at a key frame", 6000, 90},
      {"between key frames", 5500, 90},
      {"past the clip's end", 200'000, 165},
  };
  for (const std::string* src : {&fx().h264, &fx().audio}) {
    const auto want = frameMD5s(*src);
    ASSERT_EQ(want.size(), 180u);
    int fd = ::open(src->c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st{};
    ::fstat(fd, &st);
    for (const auto& r : rows) {
      SCOPED_TRACE(*src + ": " + r.name);
      auto p = buildClipPreview(clipFDReader(fd), uint64_t(st.st_size), r.preMS);
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->codec, "avc1.64001f");
      EXPECT_LE(p->bytes.size(), pvMaxBytes);
      // One init and one fragment, renumbered as the first at decode time 0.
      auto boxes = topBoxes(p->bytes);
      ASSERT_EQ(boxes.size(), 4u);
      EXPECT_EQ(boxes[2].type, fourCC("moof"));
      EXPECT_EQ(boxes[3].type, fourCC("mdat"));
      bytes moof(p->bytes.begin() + long(boxes[2].off), p->bytes.begin() + long(boxes[2].off + boxes[2].size));
      EXPECT_EQ(fieldAfter(moof, "mfhd", 4, 4), 1u);
      const int tfdtWidth = fieldAfter(moof, "tfdt", 0, 1) == 1 ? 8 : 4;  // by its version
      EXPECT_EQ(fieldAfter(moof, "tfdt", 4, tfdtWidth), 0u);

      const std::string out = fx().scratch + "/preview.mp4";
      writeAll(out, p->bytes);
      auto streams = run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + out + "'");
      EXPECT_EQ(streams.out, "h264\n") << "the preview carries the video track only";
      auto got = frameMD5s(out);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.size(), 15u);
      EXPECT_EQ(got[0], want[r.frame]);
    }
    ::close(fd);
  }
}

TEST(ClipPreview, MetadataOfRealClips) {
  // 180 frames of 6000 ticks at 90 kHz; beside AAC the muxer gives the first video sample 7920
  // ticks (the audio's priming), so that clip's video runs 1,081,920 ticks.
  for (const auto& [src, ms] : {std::pair{&fx().h264, 12'000}, std::pair{&fx().audio, 12'021}}) {
    auto b = readAll(*src);
    memReader r(b);
    auto m = clipScanMeta(r, r.size());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Codec, "avc1.64001f") << *src;
    EXPECT_EQ(m->DurationMS, ms) << *src;
  }
}

TEST(ClipPreview, WantedMomentInMediaTime) {
  struct row {
    std::string name;
    uint64_t first;  // decode time of the first fragment
    int64_t preMS;
    uint64_t pickTfdt;
    bool reached;
  } rows[] = {
      // Timescale 1000, a key fragment every 2 s, 150 of them (300 s).
      {"from a first decode time that is not 0", 5000, 3000, 9000, true},
      {"a cap of 120 s on the wanted moment", 0, 200'000, 120'000, true},
      {"exactly at the cap", 0, 120'000, 120'000, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    memReader m(synthClip(1000, r.first, 2000, 150));
    auto s = pvScanClip(m, m.size(), r.preMS, true);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->pick);
    EXPECT_EQ(s->pick->frag.Tfdt, r.pickTfdt);
    EXPECT_EQ(s->reached, r.reached);
    EXPECT_TRUE(s->done);
  }
  // Non-key fragments never become the pick, but the first video fragment is the reference; an
  // audio fragment is neither.
  bytes b = synthInit(1000, true);
  b = cat({b, synthFrag(1, 500'000, 1, 1000, true, 8, 2), synthFrag(2, 1000, 1, 1000, false, 8),
           synthFrag(3, 2000, 1, 1000, true, 8), synthFrag(4, 3000, 1, 1000, false, 8),
           synthFrag(5, 4000, 1, 1000, true, 8)});
  memReader m(b);
  auto s = pvScanClip(m, m.size(), 2500, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pick->frag.Tfdt, 4000u);
  s = pvScanClip(m, m.size(), 10'000, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pick->frag.Tfdt, 4000u) << "the last key frame when none reaches the moment";
  EXPECT_FALSE(s->reached);
  EXPECT_EQ(s->frags, 4);
  EXPECT_EQ(s->dur, 4000u);
}

TEST(ClipPreview, DurationArithmetic) {
  memReader thirty(synthClip(90'000, 0, 90'000, 30));
  auto m = clipScanMeta(thirty, thirty.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->DurationMS, 30'000);
  EXPECT_EQ(m->Codec, "avc1");

  // At timescale 1 a duration of 2^55 ticks would overflow when turned into milliseconds: 0.
  bytes b = synthInit(1);
  b = cat({b, synthFrag(1, 0, 8'388'608, 0xffffffffu, true, 8)});
  memReader big(b);
  m = clipScanMeta(big, big.size());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->DurationMS, 0);
}

TEST(ClipPreview, DamagedFiles) {
  const bytes init = synthInit(1000);
  const bytes key = synthFrag(1, 0, 1, 1000, true, 32);
  const bytes moofOnly(key.begin(), key.end() - 40);  // the mdat holds 32 bytes
  const bytes whole = cat({init, key});
  bytes manyFrags = init;
  for (int i = 0; i <= pvMaxFrags; ++i) manyFrags.insert(manyFrags.end(), key.begin(), key.end());  // 20,001
  bytes past64 = cat({whole, box64("free", bytes(4))});
  past64[past64.size() - 5] = 0x40;  // the 64-bit size now claims 64 bytes, 20 are there
  struct row {
    std::string name;
    bytes file;
    const ErrorId* want;
    bool streamBad = true;
    uint64_t extra = 0;  // the size claims this many bytes more than the reader holds
  } rows[] = {
      {"empty file", {}, &errPreviewNoFrag},
      {"init without fragments", init, &errPreviewNoFrag},
      {"a free box after the first moof", cat({init, moofOnly, box("free", bytes(32))}), &errPreviewLayout},
      {"the file ends after a moof", cat({init, moofOnly}), &errPreviewLayout},
      {"no key frame", cat({init, synthFrag(1, 0, 1, 1000, false, 8), synthFrag(2, 1000, 1, 1000, false, 8)}),
       &errPreviewNoKey},
      {"a cut mdat", bytes(whole.begin(), whole.end() - 5), &errMP4Box},
      {"a box of size 0", cat({init, bytes{0, 0, 0, 0, 'f', 'r', 'e', 'e'}}), &errMP4SizeZero},
      {"a 64-bit size past the end", past64, &errMP4Box},
      {"a short 64-bit header", cat({whole, bytes{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0}}), &errMP4Box},
      {"ftyp after a moof", cat({whole, ftyp()}), &errMP4TooBig},
      {"an init over 64 KiB", cat({ftyp(), box("moov", bytes(70'000, 0)), key}), &errMP4TooBig},
      {"a moof over 64 KiB", cat({init, box("moof", bytes(70'000, 0))}), &errMP4TooBig},
      {"a moof without traf", cat({init, box("moof", fullBox("mfhd", 0, 0, bytes{0, 0, 0, 1})), box("mdat", bytes(8))}),
       &errMP4Traf},
      {"too many fragments", manyFrags, &errPreviewFrags},
      {"a key frame too large for a preview", cat({init, synthFrag(1, 0, 1, 1000, true, 600'000)}),
       &errPreviewTooLarge, false},
      {"the file shrank under the reader", whole, &errClipFileShort, false, key.size()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    memReader m(r.file);
    // A wanted moment no fragment reaches makes the scan read the whole file.
    auto p = buildClipPreview(m, m.size() + r.extra, pvMaxWantMS);
    if (p) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_TRUE(p.error().is(*r.want)) << p.error().message();
    EXPECT_EQ(p.error().is(errStreamBad), r.streamBad) << p.error().message();
  }
  // A read error is returned as it is.
  memReader failing(whole);
  failing.failFrom = init.size() + 10;
  auto p = buildClipPreview(failing, failing.size(), 0);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().sysErrno(), EIO);
  // Exactly 20,000 fragments are still scanned.
  bytes ok(manyFrags.begin(), manyFrags.end() - long(key.size()));
  memReader limit(ok);
  auto s = pvScanClip(limit, limit.size(), 0, false);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->frags, pvMaxFrags);
}

// previewFor opens the clip through the manager, wants the stored pre-roll, and closes the clip
// on every path.
class previewClips : public clipAccess {
 public:
  std::string path;
  int64_t pre = 0;
  std::atomic<int> opens{0}, releases{0};
  Result<clipOpen> openForRead(const std::string& id) override {
    if (id == "recording") return std::unexpected(Error(errClipRecording));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error(errClipNotFound));
    opens++;
    return clipOpen(fd, [this] { releases++; });
  }
  Status remove(const std::string&) override { return fail(errClipNotFound); }
  int64_t storedPreMS(const std::string&) override { return pre; }
};

TEST(ClipPreview, PreviewForClosesOnEveryPath) {
  previewClips m;
  m.path = fx().h264;
  m.pre = 6000;
  auto p = previewFor(m, "a");
  ASSERT_TRUE(p) << p.error().message();
  const std::string out = fx().scratch + "/preview-for.mp4";
  writeAll(out, p->bytes);
  EXPECT_EQ(frameMD5s(out)[0], frameMD5s(fx().h264)[90]);
  EXPECT_EQ(m.releases.load(), 1);

  auto r = previewFor(m, "recording");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClipRecording));

  // A damaged file fails, and is still closed.
  m.path = fx().scratch + "/damaged.mp4";
  writeAll(m.path, synthInit(1000));
  r = previewFor(m, "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errPreviewNoFrag));
  EXPECT_EQ(m.opens.load(), 2);
  EXPECT_EQ(m.releases.load(), 2);
}

}  // namespace
}  // namespace krv
