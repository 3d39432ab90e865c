#include "clips/clip_stream.h"

#include <algorithm>
#include <cstring>

namespace krv {

uint8_t* clipBoxBuf::reserve(size_t n) {
  if (n > cap_) {
    // Powers of two: a stream whose boxes keep growing a little reallocates a dozen times at
    // most, not once per new largest frame.
    size_t c = 4096;
    while (c < n) c *= 2;
    p_.reset(new uint8_t[c]);
    cap_ = c;
  }
  len_ = 0;
  return p_.get();
}

Status clipBoxReader::refill() {
  auto r = s_.read(buf_.get(), clipReadBuf);
  if (!r) return fail(r.error());
  if (*r == 0) return fail(errClipStreamEnd);
  pos_ = 0;
  len_ = *r;
  return {};
}

Status clipBoxReader::fill(uint8_t* dst, size_t n) {
  while (n > 0) {
    if (pos_ == len_ && n >= clipDirectRead) {
      auto r = s_.read(reinterpret_cast<char*>(dst), n);
      if (!r) return fail(r.error());
      if (*r == 0) return fail(errClipStreamEnd);
      dst += *r;
      n -= *r;
      consumed_ += *r;
      continue;
    }
    if (pos_ == len_)
      if (auto s = refill(); !s) return s;
    size_t k = std::min(n, len_ - pos_);
    std::memcpy(dst, buf_.get() + pos_, k);
    pos_ += k;
    dst += k;
    n -= k;
    consumed_ += k;
  }
  return {};
}

Status clipBoxReader::discard(uint64_t n) {
  while (n > 0) {
    if (pos_ == len_)
      if (auto s = refill(); !s) return s;
    size_t k = size_t(std::min<uint64_t>(n, len_ - pos_));
    pos_ += k;
    n -= k;
    consumed_ += k;
  }
  return {};
}

Result<mp4Box> clipBoxReader::header() {
  if (auto s = fill(hdr_, 8); !s) return fail(s.error());
  mp4Box b;
  b.type = be32(hdr_ + 4);
  uint64_t size = be32(hdr_);
  b.hdr = 8;
  if (size == 0) return mp4Fail(errMP4SizeZero);
  if (size == 1) {
    if (auto s = fill(hdr_ + 8, 8); !s) return fail(s.error());
    size = be64(hdr_ + 8);
    b.hdr = 16;
  }
  if (size < b.hdr) return mp4Fail(errMP4Box);
  if (size > mp4Ceiling(b.type)) return mp4Fail(errMP4TooBig);
  b.size = size;
  return b;
}

Status clipBoxReader::body(const mp4Box& b, clipBoxBuf& out) {
  if (auto s = bodyTo(b, out.reserve(size_t(b.size))); !s) return s;
  out.setSize(size_t(b.size));
  return {};
}

Status clipBoxReader::bodyTo(const mp4Box& b, uint8_t* dst) {
  std::memcpy(dst, hdr_, b.hdr);
  return fill(dst + b.hdr, size_t(b.size - b.hdr));
}

Status clipBoxReader::skip(const mp4Box& b) { return discard(b.size - b.hdr); }

}  // namespace krv
