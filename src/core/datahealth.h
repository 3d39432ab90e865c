// Core-wide flags of data files that are temporarily unreadable (`temp`, the owner retries) or
// whose earlier content could not be read and was set aside (`gone`). Bit 1 is the camera file,
// bit 2 the account file; their owners set and clear them, the health reply reads them.
// Lock-free: every change is one atomic read-modify-write.
#pragma once

#include <atomic>
#include <cstdint>

namespace krv {

inline constexpr uint32_t kHealthCameras = 1;
inline constexpr uint32_t kHealthAccount = 2;

struct dataHealth {
  std::atomic<uint32_t> temp{0};
  std::atomic<uint32_t> gone{0};

  void setTemp(uint32_t bit) { temp.fetch_or(bit); }
  void clearTemp(uint32_t bit) { temp.fetch_and(~bit); }
  void setGone(uint32_t bit) { gone.fetch_or(bit); }
  void clearGone(uint32_t bit) { gone.fetch_and(~bit); }
};

}  // namespace krv
