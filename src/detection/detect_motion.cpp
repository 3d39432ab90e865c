#include "detection/detect_motion.h"

#include <algorithm>
#include <cmath>

namespace krv {

namespace {

constexpr float kBlend = 0.05f;
constexpr int kWarmupFrames = 5;  // the first frame plus four blended in
constexpr int kRecalPixels = 8640;
constexpr int kRecalIgnore = 3;
constexpr int kCellActivePixels = 25;
constexpr double kScoreCells = 43;
constexpr int kMaskOn = 150, kMaskOff = 60;

void presets(std::string_view s, int64_t& t, int64_t& c) {
  if (s == "low") {
    t = 40;
    c = 4;
  } else if (s == "high") {
    t = 18;
    c = 1;
  } else {
    t = 28;
    c = 2;
  }
}

// The grid columns of the common picture widths (multiples of 160) are equal spans of K
// columns; a span length known at compile time lets the compiler unroll the sums.
template <int K>
void reduceSpans(const uint16_t* colsum, uint64_t rows, float* out) {
  const float n = float(rows * K);
  for (int i = 0; i < kDetW; ++i) {
    uint32_t sum = 0;
    for (int k = 0; k < K; ++k) sum += colsum[i * K + k];
    out[i] = float(sum) / n;
  }
}

bool reduceEqualSpans(const uint16_t* colsum, int width, uint64_t rows, float* out) {
  if (width % kDetW != 0) return false;
  switch (width / kDetW) {
    case 1: reduceSpans<1>(colsum, rows, out); return true;
    case 2: reduceSpans<2>(colsum, rows, out); return true;
    case 4: reduceSpans<4>(colsum, rows, out); return true;
    case 8: reduceSpans<8>(colsum, rows, out); return true;
    case 12: reduceSpans<12>(colsum, rows, out); return true;
    case 16: reduceSpans<16>(colsum, rows, out); return true;
    case 24: reduceSpans<24>(colsum, rows, out); return true;
    default: return false;
  }
}

}  // namespace

bool lumaPlane(const decodedImage& img, lumaView& out) {
  if (img.kind != decodedImage::Kind::Gray && img.kind != decodedImage::Kind::YCbCr) return false;
  if (img.width <= 0 || img.height <= 0 || !img.y) return false;
  out = lumaView{img.y, img.ySize, img.width, img.height, img.stride};
  return true;
}

bool downsampleY(const uint8_t* y, size_t size, int width, int height, int stride, detFrame& dst) {
  if (width <= 0 || height <= 0 || stride < width || !y) return false;
  if (size < size_t(width) + size_t(stride) * size_t(height - 1)) return false;
  // Column spans of the grid columns, widened to one column where empty and kept inside.
  int x0s[kDetW], x1s[kDetW];
  for (int i = 0; i < kDetW; ++i) {
    int x0 = int(int64_t(width) * i / kDetW), x1 = int(int64_t(width) * (i + 1) / kDetW);
    if (x1 <= x0) x1 = x0 + 1;
    if (x1 > width) {
      x0 = width - 1;
      x1 = width;
    }
    x0s[i] = x0;
    x1s[i] = x1;
  }
  // Up to this width the rows of one grid row are first added column by column into a stack
  // buffer (a straight pass the compiler vectorises), then reduced to the 160 grid columns.
  // 16-bit sums hold up to 257 rows of 255 and double the vector width.
  constexpr int kColBuf = 4096;
  uint16_t colsum16[kColBuf];
  uint32_t colsum[kColBuf];
  for (int r = 0; r < kDetH; ++r) {
    int y0 = int(int64_t(height) * r / kDetH), y1 = int(int64_t(height) * (r + 1) / kDetH);
    if (y1 <= y0) y1 = y0 + 1;
    if (y1 > height) {
      y0 = height - 1;
      y1 = height;
    }
    float* out = dst.data() + size_t(r) * kDetW;
    const uint64_t rows = uint64_t(y1 - y0);
    if (width <= kColBuf && rows <= 257) {
      const uint8_t* row = y + size_t(y0) * size_t(stride);
      for (int x = 0; x < width; ++x) colsum16[x] = row[x];
      for (int yy = y0 + 1; yy < y1; ++yy) {
        row = y + size_t(yy) * size_t(stride);
        for (int x = 0; x < width; ++x) colsum16[x] = uint16_t(colsum16[x] + row[x]);
      }
      if (!reduceEqualSpans(colsum16, width, rows, out)) {
        for (int i = 0; i < kDetW; ++i) {
          uint32_t sum = 0;
          for (int x = x0s[i]; x < x1s[i]; ++x) sum += colsum16[x];
          out[i] = float(sum) / float(rows * uint64_t(x1s[i] - x0s[i]));
        }
      }
      continue;
    }
    if (width <= kColBuf) {
      const uint8_t* row = y + size_t(y0) * size_t(stride);
      for (int x = 0; x < width; ++x) colsum[x] = row[x];
      for (int yy = y0 + 1; yy < y1; ++yy) {
        row = y + size_t(yy) * size_t(stride);
        for (int x = 0; x < width; ++x) colsum[x] += row[x];
      }
      for (int i = 0; i < kDetW; ++i) {
        uint64_t sum = 0;
        for (int x = x0s[i]; x < x1s[i]; ++x) sum += colsum[x];
        out[i] = float(sum) / float(rows * uint64_t(x1s[i] - x0s[i]));
      }
      continue;
    }
    for (int i = 0; i < kDetW; ++i) {
      uint64_t sum = 0;
      for (int yy = y0; yy < y1; ++yy) {
        const uint8_t* row = y + size_t(yy) * size_t(stride);
        for (int x = x0s[i]; x < x1s[i]; ++x) sum += row[x];
      }
      out[i] = float(sum) / float(rows * uint64_t(x1s[i] - x0s[i]));
    }
  }
  return true;
}

void blur3x3(const detFrame& src, detFrame& dst, detFrame& h) {
  // Edges take the edge pixel itself as the missing neighbour; the inner loops are straight so
  // that they vectorise. Division (not multiplication by a third) keeps the exact float32 result.
  for (int r = 0; r < kDetH; ++r) {
    const float* s = src.data() + r * kDetW;
    float* o = h.data() + r * kDetW;
    o[0] = (s[0] + s[0] + s[1]) / 3.0f;
    for (int x = 1; x < kDetW - 1; ++x) o[x] = (s[x - 1] + s[x] + s[x + 1]) / 3.0f;
    o[kDetW - 1] = (s[kDetW - 2] + s[kDetW - 1] + s[kDetW - 1]) / 3.0f;
  }
  for (int r = 0; r < kDetH; ++r) {
    const float* up = h.data() + (r > 0 ? r - 1 : r) * kDetW;
    const float* c = h.data() + r * kDetW;
    const float* dn = h.data() + (r < kDetH - 1 ? r + 1 : r) * kDetW;
    float* o = dst.data() + r * kDetW;
    for (int x = 0; x < kDetW; ++x) o[x] = (up[x] + c[x] + dn[x]) / 3.0f;
  }
}

motionDetector::motionDetector(std::string_view sensitivity) { presets(sensitivity, t_, c_); }

void motionDetector::setSensitivity(std::string_view sensitivity) { presets(sensitivity, t_, c_); }

void motionDetector::reset() {
  bg_.fill(0);
  cur_.fill(0);
  tmp_.fill(0);
  frames_ = 0;
  ignore_ = 0;
  for (auto& slot : ring_) slot.fill(false);
  ringPos_ = 0;
  ringN_ = 0;
  cellHits_.fill(0);
  masked_.fill(false);
}

bool motionDetector::processImage(const decodedImage& img, motionResult& out) {
  lumaView v;
  if (!lumaPlane(img, v)) return false;
  return processY(v.data, v.size, v.width, v.height, v.stride, out);
}

bool motionDetector::processY(const uint8_t* y, size_t size, int width, int height, int stride,
                              motionResult& out) {
  if (!downsampleY(y, size, width, height, stride, tmp_)) return false;
  blur3x3(tmp_, cur_, scratch_);
  out = step(cur_);
  return true;
}

void motionDetector::blend(const detFrame& f) {
  for (int i = 0; i < kDetPixels; ++i) bg_[i] = bg_[i] + (f[i] - bg_[i]) * kBlend;
}

motionResult motionDetector::step(const detFrame& f) {
  motionResult res;
  if (frames_ == 0) {
    bg_ = f;
    frames_ = 1;
    res.Warmup = true;
    return res;
  }
  if (ignore_ > 0) {
    --ignore_;
    res.Recalibrated = true;
    return res;
  }
  if (frames_ < kWarmupFrames) {
    blend(f);
    ++frames_;
    res.Warmup = true;
    return res;
  }
  std::array<int, kDetCells> counts{};
  int total = 0;
  const float t = float(t_);
  for (int r = 0; r < kDetH; ++r) {
    int cellRow = (r / 10) * kDetCellsX;
    const float* fr = f.data() + r * kDetW;
    const float* br = bg_.data() + r * kDetW;
    for (int cx = 0; cx < kDetCellsX; ++cx) {
      int n = 0;
      for (int x = cx * 10; x < cx * 10 + 10; ++x) n += std::fabs(fr[x] - br[x]) > t;
      counts[cellRow + cx] += n;
      total += n;
    }
  }
  if (total > kRecalPixels) {
    bg_ = f;
    ignore_ = kRecalIgnore;
    res.Recalibrated = true;
    return res;
  }
  blend(f);
  std::array<bool, kDetCells> active{};
  int64_t n = 0;
  for (int c = 0; c < kDetCells; ++c) {
    active[c] = counts[c] >= kCellActivePixels;
    if (active[c] && !masked_[c]) ++n;
  }
  pushMask(active);
  res.Active = n;
  res.Motion = n >= c_;
  res.Score = std::min(double(n) / kScoreCells, 1.0);
  return res;
}

void motionDetector::pushMask(const std::array<bool, kDetCells>& active) {
  auto& slot = ring_[size_t(ringPos_)];
  if (ringN_ == kDetRing) {
    for (int c = 0; c < kDetCells; ++c) cellHits_[c] -= slot[c];
  } else {
    ++ringN_;
  }
  slot = active;
  ringPos_ = (ringPos_ + 1) % kDetRing;
  for (int c = 0; c < kDetCells; ++c) cellHits_[c] += active[c];
  if (ringN_ == kDetRing) {
    for (int c = 0; c < kDetCells; ++c) {
      if (cellHits_[c] > kMaskOn) masked_[c] = true;
      else if (cellHits_[c] < kMaskOff) masked_[c] = false;
    }
  }
}

}  // namespace krv
