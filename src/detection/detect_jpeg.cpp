#include "detection/detect_jpeg.h"

#include <turbojpeg.h>

#include <mutex>
#include <utility>

#include "core/motion.h"

namespace krv {

namespace {

struct planeList {
  // As many planes as decodes may run at once, counted once: a picture is no time for a
  // system call.
  const size_t keep = static_cast<size_t>(decodePoolSize());
  std::mutex mu;
  std::vector<std::vector<uint8_t>> free;  // the last one returned at the back
};

planeList& planes() {
  static auto* p = new planeList;  // never destroyed: sources may end after static destruction begins
  return *p;
}

std::vector<uint8_t> takePlane() {
  auto& l = planes();
  std::lock_guard lk(l.mu);
  if (l.free.empty()) return {};
  auto v = std::move(l.free.back());
  l.free.pop_back();
  return v;
}

void givePlane(std::vector<uint8_t> v) {
  if (v.empty()) return;
  auto& l = planes();
  std::lock_guard lk(l.mu);
  if (l.free.size() < l.keep) l.free.push_back(std::move(v));
}

}  // namespace

jpegDecoder::jpegDecoder() : tj_(tjInitDecompress()) {}
jpegDecoder::~jpegDecoder() {
  release();
  if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

void jpegDecoder::release() { givePlane(std::exchange(buf_, {})); }

bool jpegDecoder::header(std::string_view jpeg, jpegHeader& out) {
  if (!tj_ || jpeg.empty()) return false;
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(static_cast<tjhandle>(tj_), reinterpret_cast<const unsigned char*>(jpeg.data()),
                          static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &cs) != 0)
    return false;
  out.width = w;
  out.height = h;
  // CMYK, YCCK and RGB pictures have no luma plane to compare.
  out.luma = cs == TJCS_GRAY || cs == TJCS_YCbCr;
  return true;
}

bool jpegDecoder::decodeLuma(std::string_view jpeg, decodedImage& out) {
  jpegHeader h;
  if (!header(jpeg, h) || !h.luma) return false;
  if (h.width < 1 || h.height < 1 || h.width > kJpegMaxSide || h.height > kJpegMaxSide) return false;
  size_t need = static_cast<size_t>(h.width) * static_cast<size_t>(h.height);
  if (buf_.empty()) buf_ = takePlane();
  if (buf_.size() < need) buf_.resize(need);
  if (tjDecompress2(static_cast<tjhandle>(tj_), reinterpret_cast<const unsigned char*>(jpeg.data()),
                    static_cast<unsigned long>(jpeg.size()), buf_.data(), h.width, h.width, h.height, TJPF_GRAY,
                    TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
    return false;
  out.kind = decodedImage::Kind::Gray;
  out.y = buf_.data();
  out.ySize = need;
  out.width = h.width;
  out.height = h.height;
  out.stride = h.width;
  return true;
}

}  // namespace krv
