#include "core/secretbuf.h"

#include <cstring>
#include <utility>

namespace krv {

secretBuf::secretBuf(size_t capacity) : p_(capacity ? new char[capacity] : nullptr), cap_(capacity) {
  if (p_) explicit_bzero(p_, cap_);
}

secretBuf::secretBuf(secretBuf&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)), cap_(std::exchange(o.cap_, 0)) {}

secretBuf& secretBuf::operator=(secretBuf&& o) noexcept {
  if (this != &o) {
    release();
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

secretBuf::~secretBuf() { release(); }

void secretBuf::release() {
  wipe();
  delete[] p_;
  p_ = nullptr;
  cap_ = 0;
}

bool secretBuf::append(std::string_view s) {
  if (s.size() > cap_ - n_) return false;
  if (!s.empty()) std::memcpy(p_ + n_, s.data(), s.size());
  n_ += s.size();
  return true;
}

void secretBuf::wipe() {
  if (p_) explicit_bzero(p_, cap_);
  n_ = 0;
}

}  // namespace krv
