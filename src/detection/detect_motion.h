// The motion detector: decides frame by frame whether a picture differs enough from a slowly
// adapting background to count as motion, and how strongly.
//
// Each luma plane is reduced to a 160 x 90 grid, softened with a 3 x 3 box blur and compared
// pixel by pixel with the background; changed pixels are counted in 16 x 9 cells of 10 x 10 grid
// pixels. Cells active in more than half of the last 300 compared frames are masked until they
// calm down; a change of more than 60 % of the grid is taken as a new background. Pure
// computation: no clock, no I/O, and no allocation per frame (every buffer is a member array).
//
// Not thread-safe: one detector per snapshot source run, used by that run's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace krv {

inline constexpr int kDetW = 160, kDetH = 90, kDetPixels = kDetW * kDetH;
inline constexpr int kDetCellsX = 16, kDetCellsY = 9, kDetCells = kDetCellsX * kDetCellsY;
inline constexpr int kDetRing = 300;

using detFrame = std::array<float, kDetPixels>;

struct motionResult {
  bool Motion = false;
  double Score = 0;
  int64_t Active = 0;
  bool Warmup = false;
  bool Recalibrated = false;
};

// A decoded picture as the detector sees it: its kind and, for grey and YCbCr pictures, the
// luma plane (a YCbCr picture's Y plane; its chroma is never looked at).
struct decodedImage {
  enum class Kind { Gray, YCbCr, Other };
  Kind kind = Kind::Other;
  const uint8_t* y = nullptr;
  size_t ySize = 0;  // bytes available from y
  int width = 0, height = 0;
  int stride = 0;
};

struct lumaView {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int width = 0, height = 0, stride = 0;
};

// The luma plane of a grey or YCbCr picture with a positive size; false for any other kind.
bool lumaPlane(const decodedImage& img, lumaView& out);

// Reduces a luma plane to the grid; false (dst untouched) when the plane is inconsistent.
bool downsampleY(const uint8_t* y, size_t size, int width, int height, int stride, detFrame& dst);
void blur3x3(const detFrame& src, detFrame& dst, detFrame& scratch);

class motionDetector {
 public:
  explicit motionDetector(std::string_view sensitivity = "medium");

  // Keeps the background and the mask; the next comparison uses the new thresholds.
  void setSensitivity(std::string_view sensitivity);
  // Everything but the thresholds; the next frame starts learning anew.
  void reset();
  // False (detector unchanged) when the picture has no usable luma plane.
  bool processImage(const decodedImage& img, motionResult& out);
  bool processY(const uint8_t* y, size_t size, int width, int height, int stride, motionResult& out);

  int64_t threshold() const { return t_; }
  int64_t cellsNeeded() const { return c_; }
  bool masked(int cell) const { return masked_[cell]; }

  // One blurred grid frame against the background (the last stage of processY).
  motionResult step(const detFrame& f);

 private:
  void blend(const detFrame& f);
  void pushMask(const std::array<bool, kDetCells>& active);

  int64_t t_ = 28;
  int64_t c_ = 2;
  detFrame bg_{};
  detFrame cur_{};
  detFrame tmp_{};
  detFrame scratch_{};
  int64_t frames_ = 0;
  int64_t ignore_ = 0;
  std::array<std::array<bool, kDetCells>, kDetRing> ring_{};
  int64_t ringPos_ = 0;
  int64_t ringN_ = 0;
  std::array<int64_t, kDetCells> cellHits_{};
  std::array<bool, kDetCells> masked_{};
};

}  // namespace krv
