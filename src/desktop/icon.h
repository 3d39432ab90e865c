// The program's embedded icon: one ICO of six PNG images (16, 24, 32, 48, 64 and 256 pixels),
// shown by the window and the tray. Pure code, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace krv {

struct icoImage {
  int width = 0;  // 1..256
  std::span<const uint8_t> bytes;  // into the parsed buffer
};

inline const ErrorId errNotICO{"не .ico"};
inline const ErrorId errICOShortDir{".ico: неполный каталог"};
inline const ErrorId errICOEntry{".ico: запись за пределами файла"};

// The images of an ICO file, in directory order; offsets and sizes summed in 64 bits.
Result<std::vector<icoImage>> parseICO(std::span<const uint8_t> file);
// The index of the smallest image at least `want` wide (want <= 0 counts as 32), else the widest;
// the first of equal width wins. -1 for an empty list.
int pickIcon(const std::vector<icoImage>& imgs, int want);
// The embedded ICO.
std::span<const uint8_t> embeddedICO();

}  // namespace krv
