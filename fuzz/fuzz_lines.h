// An input cut into N parts for targets that read several texts: the first N-1 lines, then
// everything after them (line feeds included); parts past the end are empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace krv::fuzz {

template <size_t N>
std::array<std::string_view, N> lines(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::array<std::string_view, N> part;
  for (size_t i = 0; i < N; ++i) {
    size_t nl = i + 1 < N ? in.find('\n') : std::string_view::npos;
    part[i] = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  return part;
}

}  // namespace krv::fuzz
