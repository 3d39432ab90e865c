// The journal's one integer hash: MurmurHash3's 64-bit finaliser, which spreads every input bit
// over the whole word. The load's id tables (detect_scan.h) and the text memos of a load and of
// the store that takes it hash through it. Pure and stateless.
#pragma once

#include <cstdint>

namespace krv {

inline uint64_t mix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

}  // namespace krv
