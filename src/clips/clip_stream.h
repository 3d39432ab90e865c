// Box framing of a live fragmented-MP4 byte stream (go2rtc's stream.mp4 body).
//
// `clipBoxReader` pulls the stream through one small buffer and hands out whole box headers and
// bodies, so a box may straddle any number of transport reads and chunk boundaries. The rest of a
// body beyond what the buffer holds, when it is clipDirectRead bytes or more, is read from the
// transport straight into its destination: an mdat is copied once, not through the buffer. The
// buffer is small (4 KiB: a moof and the next header) because every byte that lands in it is
// copied once more. Box headers are checked against the stream ceilings (an mdat at most 8 MiB of
// payload, any other box at most 64 KiB) before a body byte is read. One reader per connection;
// not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "clips/clip_mp4.h"
#include "core/error.h"

namespace krv {

inline constexpr size_t clipReadBuf = 4 * 1024;
// Smaller remainders go through the buffer, so that the next header comes with them.
inline constexpr size_t clipDirectRead = 4096;

inline const ErrorId errClipStreamEnd{"go2rtc закрыл поток"};

// A byte stream as the recorder reads it: up to n bytes, 0 at its end, an error when the
// transport fails or its context ended.
class clipByteStream {
 public:
  virtual ~clipByteStream() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// A growable byte buffer reused from box to box: it is replaced by a larger one (the next power
// of two) only when too small, and never zero-fills, so steady reading allocates nothing.
class clipBoxBuf {
 public:
  uint8_t* reserve(size_t n);  // room for n bytes at the start; the old content is not kept
  void setSize(size_t n) { len_ = n; }
  bytesView view() const { return {p_.get(), len_}; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t cap_ = 0, len_ = 0;
};

class clipBoxReader {
 public:
  explicit clipBoxReader(clipByteStream& s) : s_(s), buf_(new char[clipReadBuf]) {}
  clipBoxReader(const clipBoxReader&) = delete;
  clipBoxReader& operator=(const clipBoxReader&) = delete;

  // The next box header: size 0 fails (errMP4SizeZero), size 1 reads the 64-bit size, a size
  // below the header fails (errMP4Box), a box over its ceiling fails (errMP4TooBig). `hdr()`
  // then holds the header's bytes.
  Result<mp4Box> header();
  const uint8_t* hdr() const { return hdr_; }
  // The whole box of the header just read, header bytes first, into out.
  Status body(const mp4Box& b, clipBoxBuf& out);
  // The same into dst, which has room for b.size bytes. On a failure dst holds part of the box.
  Status bodyTo(const mp4Box& b, uint8_t* dst);
  // Reads past the body of the header just read.
  Status skip(const mp4Box& b);
  // Bytes taken from the stream so far.
  uint64_t consumed() const { return consumed_; }

 private:
  Status fill(uint8_t* dst, size_t n);
  Status discard(uint64_t n);
  Status refill();

  clipByteStream& s_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, len_ = 0;
  uint8_t hdr_[16] = {};
  uint64_t consumed_ = 0;
};

}  // namespace krv
