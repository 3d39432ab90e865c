// secretBuf: a byte buffer for passwords and tokens. It is sized once, never grows (so no
// partial copy is left behind in freed memory), cannot be copied, and is overwritten with zero
// bytes on every way out (wipe, move-from, destruction).
#pragma once

#include <cstddef>
#include <string_view>

namespace krv {

class secretBuf {
 public:
  secretBuf() = default;
  explicit secretBuf(size_t capacity);
  secretBuf(const secretBuf&) = delete;
  secretBuf& operator=(const secretBuf&) = delete;
  secretBuf(secretBuf&& o) noexcept;
  secretBuf& operator=(secretBuf&& o) noexcept;
  ~secretBuf();

  // Appends when the bytes fit; false (and nothing written) when they would not.
  bool append(std::string_view s);
  bool push(char c) { return append(std::string_view(&c, 1)); }
  const char* data() const { return p_; }
  size_t size() const { return n_; }
  size_t capacity() const { return cap_; }
  std::string_view view() const { return {p_, n_}; }
  bool empty() const { return n_ == 0; }
  // Zeroes the whole capacity; size becomes 0, the allocation stays.
  void wipe();

 private:
  void release();
  char* p_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

}  // namespace krv
