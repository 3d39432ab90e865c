#include "detection/detect_jpeg.h"

#include <turbojpeg.h>

namespace krv {

jpegDecoder::jpegDecoder() : tj_(tjInitDecompress()) {}
jpegDecoder::~jpegDecoder() {
  if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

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
