#include "detection/detect_motion.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "detection/detect_jpeg.h"
#include "detection/detect_testutil.h"

using namespace krv;

namespace {

detFrame filled(float v) {
  detFrame f;
  f.fill(v);
  return f;
}

// Sets every grid pixel of one cell.
void setCell(detFrame& f, int cell, float v) {
  int cy = cell / kDetCellsX, cx = cell % kDetCellsX;
  for (int r = cy * 10; r < cy * 10 + 10; ++r)
    for (int x = cx * 10; x < cx * 10 + 10; ++x) f[size_t(r) * kDetW + size_t(x)] = v;
}

// A detector past its warm-up on a uniform background of `bg`.
motionDetector learned(const char* sens, float bg) {
  motionDetector d(sens);
  detFrame f = filled(bg);
  for (int i = 0; i < 5; ++i) {
    auto r = d.step(f);
    EXPECT_TRUE(r.Warmup);
  }
  return d;
}

}  // namespace

TEST(MotionDetector, Downsample) {
  detFrame f = filled(-1);
  uint8_t one = 77;
  ASSERT_TRUE(downsampleY(&one, 1, 1, 1, 1, f));
  for (float v : f) ASSERT_EQ(v, 77.0f);

  // 1920 x 1080: every grid pixel is the mean of a 12 x 12 block.
  std::vector<uint8_t> plane(1920 * 1080);
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) plane[size_t(y) * 1920 + x] = uint8_t((x / 12 + y / 12) % 2 ? 200 : 10 + (x % 12));
  ASSERT_TRUE(downsampleY(plane.data(), plane.size(), 1920, 1080, 1920, f));
  EXPECT_EQ(f[0], 10 + 5.5f);
  EXPECT_EQ(f[1], 200.0f);

  // A plane one byte short, a stride below the width, empty sizes: refused, frame untouched.
  detFrame g = filled(3);
  std::vector<uint8_t> p(120 * 50);
  EXPECT_TRUE(downsampleY(p.data(), 100 + 120 * 49, 100, 50, 120, g));
  g = filled(3);
  EXPECT_FALSE(downsampleY(p.data(), 100 + 120 * 49 - 1, 100, 50, 120, g));
  EXPECT_FALSE(downsampleY(p.data(), p.size(), 100, 50, 99, g));
  EXPECT_FALSE(downsampleY(p.data(), p.size(), 0, 50, 100, g));
  EXPECT_FALSE(downsampleY(p.data(), p.size(), 100, 0, 100, g));
  for (float v : g) ASSERT_EQ(v, 3.0f);
}

TEST(MotionDetector, ImageKindsAndUnusablePlanes) {
  std::vector<uint8_t> plane(64 * 64, 100);
  motionDetector d;
  motionResult r;
  decodedImage cmyk{decodedImage::Kind::Other, plane.data(), plane.size(), 64, 64, 64};
  EXPECT_FALSE(d.processImage(cmyk, r));
  decodedImage shortPlane{decodedImage::Kind::YCbCr, plane.data(), plane.size() - 1, 64, 64, 64};
  EXPECT_FALSE(d.processImage(shortPlane, r));
  // Refusals leave the detector empty: the next good frame is still the first of the run.
  decodedImage grey{decodedImage::Kind::Gray, plane.data(), plane.size(), 64, 64, 64};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(d.processImage(grey, r));
    EXPECT_TRUE(r.Warmup) << i;
  }
  ASSERT_TRUE(d.processImage(grey, r));
  EXPECT_FALSE(r.Warmup);
  EXPECT_FALSE(r.Motion);
}

TEST(MotionDetector, RecalibrationBoundary) {
  for (int changed : {8640, 8641}) {
    motionDetector d = learned("medium", 0);
    detFrame f = filled(0);
    for (int i = 0; i < changed; ++i) f[i] = 100;
    auto r = d.step(f);
    if (changed == 8640) {
      EXPECT_FALSE(r.Recalibrated);
      EXPECT_TRUE(r.Motion);
      EXPECT_EQ(r.Active, 96);  // 80 full cells plus 16 with 40 changed pixels
      EXPECT_EQ(r.Score, 1.0);
      continue;
    }
    EXPECT_TRUE(r.Recalibrated);
    EXPECT_FALSE(r.Motion);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(d.step(filled(255)).Recalibrated) << i;  // ignored
    auto after = d.step(f);  // the background is the 8,641-pixel frame
    EXPECT_FALSE(after.Recalibrated);
    EXPECT_FALSE(after.Warmup);
    EXPECT_EQ(after.Active, 0);
  }
}

TEST(MotionDetector, CellsAndScore) {
  struct Case {
    const char* sens;
    int cells;
    bool motion;
    double score;
  };
  const Case cases[] = {
      {"medium", 1, false, 1.0 / 43}, {"medium", 2, true, 2.0 / 43}, {"medium", 43, true, 1.0},
      {"medium", 60, true, 1.0},      {"high", 1, true, 1.0 / 43},   {"low", 3, false, 3.0 / 43},
      {"low", 4, true, 4.0 / 43},     {"bogus", 2, true, 2.0 / 43},
  };
  for (const auto& c : cases) {
    motionDetector d = learned(c.sens, 100);
    detFrame f = filled(100);
    for (int i = 0; i < c.cells; ++i) setCell(f, i, 150);
    auto r = d.step(f);
    EXPECT_EQ(r.Active, c.cells) << c.sens << c.cells;
    EXPECT_EQ(r.Motion, c.motion) << c.sens << c.cells;
    EXPECT_DOUBLE_EQ(r.Score, c.score) << c.sens << c.cells;
  }
  // The pixel threshold is strict and the cell needs 25 of its 100 pixels.
  motionDetector d = learned("medium", 100);
  detFrame f = filled(100);
  for (int x = 0; x < 10; ++x)
    for (int r = 0; r < 3; ++r) f[size_t(r) * kDetW + x] = 128;  // 30 pixels at exactly t: not changed
  EXPECT_EQ(d.step(f).Active, 0);
  motionDetector e = learned("medium", 100);
  detFrame g = filled(100);
  for (int i = 0; i < 24; ++i) g[size_t(i / 10) * kDetW + size_t(i % 10)] = 200;
  EXPECT_EQ(e.step(g).Active, 0);
  g[size_t(2) * kDetW + 4] = 200;
  motionDetector e2 = learned("medium", 100);
  EXPECT_EQ(e2.step(g).Active, 1);
}

// A cell active in more than half of the last 300 compared frames stops counting, and counts
// again once it was active in fewer than 60 of them.
TEST(MotionDetector, FlickeringCellIsMasked) {
  motionDetector d = learned("high", 128);
  auto flicker = [](int i) {
    detFrame f = filled(128);
    setCell(f, 0, i % 2 ? 28 : 228);
    return f;
  };
  for (int i = 0; i < 151; ++i) ASSERT_EQ(d.step(flicker(i)).Active, 1) << i;
  for (int i = 151; i < 300; ++i) {
    EXPECT_FALSE(d.masked(0));
    d.step(filled(128));
  }
  EXPECT_TRUE(d.masked(0));  // 151 hits once the ring is full
  detFrame both = flicker(0);
  setCell(both, 17, 228);
  auto r = d.step(both);
  EXPECT_EQ(r.Active, 1);  // only cell 17 counts
  EXPECT_TRUE(r.Motion);
  for (int k = 1; k <= 91; ++k) d.step(filled(128));
  EXPECT_TRUE(d.masked(0));  // 60 hits left
  d.step(filled(128));
  EXPECT_FALSE(d.masked(0));  // 59
}

TEST(MotionDetector, SensitivityChangeKeepsBackground) {
  motionDetector d = learned("low", 100);
  detFrame f = filled(100);
  setCell(f, 5, 125);  // 25 above the background: below low's 40, above high's 18
  EXPECT_EQ(d.step(f).Active, 0);
  d.setSensitivity("high");
  EXPECT_EQ(d.threshold(), 18);
  auto r = d.step(f);
  EXPECT_FALSE(r.Warmup);  // no new learning
  EXPECT_EQ(r.Active, 1);
  EXPECT_TRUE(r.Motion);
  d.reset();
  EXPECT_EQ(d.threshold(), 18);
  EXPECT_TRUE(d.step(f).Warmup);
}

// Real pictures: scenes drawn by ffmpeg, compressed by TurboJPEG at quality 85 and decoded to
// grey, as the snapshot source will see them.
class MotionOnJpeg : public ::testing::Test {
 protected:
  static constexpr int W = 640, H = 360;
  static std::vector<std::vector<uint8_t>> frames;  // rgb24

  static void SetUpTestSuite() {
    // 0-7 still scene; 8-11 a dark box moving right; 12-15 still; 16-21 the whole picture
    // brighter (lights switched on).
    std::string filter =
        "color=c=0x707880:s=640x360:r=1:d=22,"
        "drawbox=x=40:y=40:w=120:h=60:color=0x303030:t=fill,"
        "drawbox=x=420:y=220:w=160:h=100:color=0xa0a0a0:t=fill,"
        "drawbox=x=200:y=150:w=90:h=90:color=0x101010:t=fill:enable='eq(n,8)',"
        "drawbox=x=260:y=150:w=90:h=90:color=0x101010:t=fill:enable='eq(n,9)',"
        "drawbox=x=320:y=150:w=90:h=90:color=0x101010:t=fill:enable='eq(n,10)',"
        "drawbox=x=380:y=150:w=90:h=90:color=0x101010:t=fill:enable='eq(n,11)',"
        "eq=brightness=0.35:enable='gte(n,16)'";
    std::string cmd = "ffmpeg -v error -nostdin -f lavfi -i \"" + filter + "\" -f rawvideo -pix_fmt rgb24 -";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> all;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.insert(all.end(), buf, buf + n);
    ASSERT_EQ(pclose(p), 0);
    const size_t fs = size_t(W) * H * 3;
    ASSERT_EQ(all.size(), fs * 22);
    for (size_t i = 0; i < 22; ++i) frames.emplace_back(all.begin() + i * fs, all.begin() + (i + 1) * fs);
  }

  static std::vector<uint8_t> jpeg(const std::vector<uint8_t>& rgb) {
    tjhandle c = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(c, rgb.data(), W, 0, H, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0);
    tjDestroy(c);
    EXPECT_EQ(rc, 0);
    std::vector<uint8_t> v(out, out + size);
    tjFree(out);
    return v;
  }

  static std::vector<uint8_t> grey(const std::vector<uint8_t>& jpg, int& w, int& h, int& cs) {
    tjhandle d = tjInitDecompress();
    int sub = 0;
    EXPECT_EQ(tjDecompressHeader3(d, jpg.data(), jpg.size(), &w, &h, &sub, &cs), 0);
    std::vector<uint8_t> y(size_t(w) * h);
    EXPECT_EQ(tjDecompress2(d, jpg.data(), jpg.size(), y.data(), w, w, h, TJPF_GRAY,
                            TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS),
              0);
    tjDestroy(d);
    return y;
  }
};
std::vector<std::vector<uint8_t>> MotionOnJpeg::frames;

TEST_F(MotionOnJpeg, BoxGivesMotionBrightnessRecalibrates) {
  motionDetector det("medium");
  std::vector<motionResult> res;
  for (auto& rgb : frames) {
    int w, h, cs;
    auto y = grey(jpeg(rgb), w, h, cs);
    ASSERT_EQ(cs, TJCS_YCbCr);
    decodedImage img{decodedImage::Kind::YCbCr, y.data(), y.size(), w, h, w};
    motionResult r;
    ASSERT_TRUE(det.processImage(img, r));
    res.push_back(r);
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(res[i].Warmup) << i;
  for (int i = 5; i < 8; ++i) {
    EXPECT_FALSE(res[i].Motion) << i;
    EXPECT_EQ(res[i].Active, 0) << i;  // JPEG noise of a still scene is no motion
  }
  for (int i = 8; i < 12; ++i) {
    EXPECT_TRUE(res[i].Motion) << i;
    EXPECT_GT(res[i].Score, 0) << i;
    EXPECT_LT(res[i].Score, 1) << i;
  }
  for (int i = 13; i < 16; ++i) EXPECT_FALSE(res[i].Motion) << i;
  // The whole picture changed: taken as the new background, then three frames ignored.
  for (int i = 16; i < 20; ++i) {
    EXPECT_TRUE(res[i].Recalibrated) << i;
    EXPECT_FALSE(res[i].Motion) << i;
  }
  for (int i = 20; i < 22; ++i) {
    EXPECT_FALSE(res[i].Recalibrated) << i;
    EXPECT_FALSE(res[i].Motion) << i;
  }
}

// The decoders share their luma planes through one host-wide list: a plane is never lent twice
// at once, a plane given back by a larger picture serves a smaller one (and back), and every
// decode gives what a decoder of its own gives.
TEST(JpegDecoder, SharedPlanesNeverAliasAndKeepThePicture) {
  auto make = [](int w, int h, int seed) {
    std::vector<uint8_t> g(size_t(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) g[size_t(y) * w + x] = uint8_t((x * 7 + y * 3 + seed * 50) & 0xff);
    tjhandle c = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(c, g.data(), w, 0, h, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 90, 0), 0);
    tjDestroy(c);
    std::string s(reinterpret_cast<char*>(out), size);
    tjFree(out);
    return s;
  };
  const std::string big = make(320, 240, 1), small = make(64, 32, 2);
  auto fresh = [](const std::string& jpg) {
    jpegDecoder d;
    decodedImage img;
    EXPECT_TRUE(d.decodeLuma(jpg, img));
    return std::vector<uint8_t>(img.y, img.y + img.ySize);
  };
  const auto bigPlane = fresh(big), smallPlane = fresh(small);
  ASSERT_EQ(bigPlane.size(), 320u * 240u);
  ASSERT_EQ(smallPlane.size(), 64u * 32u);

  jpegDecoder a, b;
  for (int round = 0; round < 3; ++round) {
    const std::string& first = round % 2 ? small : big;
    const std::string& second = round % 2 ? big : small;
    decodedImage ia, ib;
    ASSERT_TRUE(a.decodeLuma(first, ia)) << round;
    ASSERT_TRUE(b.decodeLuma(second, ib)) << round;  // while a still holds its picture
    EXPECT_NE(ia.y, ib.y) << round;
    EXPECT_EQ(std::vector<uint8_t>(ia.y, ia.y + ia.ySize), round % 2 ? smallPlane : bigPlane) << round;
    EXPECT_EQ(std::vector<uint8_t>(ib.y, ib.y + ib.ySize), round % 2 ? bigPlane : smallPlane) << round;
    EXPECT_EQ(ia.stride, ia.width) << round;
    a.release();
    b.release();
  }
}
