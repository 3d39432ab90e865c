#include "desktop/icon.h"

// The icon file is pulled in by the assembler; KRV_ICON_FILE is its absolute path.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "krv_icon_ico_begin:\n"
    ".incbin \"" KRV_ICON_FILE "\"\n"
    "krv_icon_ico_end:\n"
    ".popsection\n");
extern "C" const uint8_t krv_icon_ico_begin[] asm("krv_icon_ico_begin");
extern "C" const uint8_t krv_icon_ico_end[] asm("krv_icon_ico_end");

namespace krv {

namespace {

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

}  // namespace

Result<std::vector<icoImage>> parseICO(std::span<const uint8_t> f) {
  if (f.size() < 6 || le16(f.data()) != 0 || le16(f.data() + 2) != 1) return fail(errNotICO);
  const uint64_t count = le16(f.data() + 4);
  if (count == 0 || uint64_t(f.size()) < 6 + 16 * count) return fail(errICOShortDir);
  std::vector<icoImage> out;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = f.data() + 6 + 16 * i;
    const uint64_t size = le32(e + 8), off = le32(e + 12);
    if (size == 0 || off >= f.size() || off + size > f.size()) return fail(errICOEntry);
    out.push_back({e[0] == 0 ? 256 : int(e[0]), f.subspan(size_t(off), size_t(size))});
  }
  return out;
}

int pickIcon(const std::vector<icoImage>& imgs, int want) {
  if (want <= 0) want = 32;
  int best = -1, widest = -1;
  for (int i = 0; i < int(imgs.size()); ++i) {
    int w = imgs[size_t(i)].width;
    if (w >= want && (best < 0 || w < imgs[size_t(best)].width)) best = i;
    if (widest < 0 || w > imgs[size_t(widest)].width) widest = i;
  }
  return best >= 0 ? best : widest;
}

std::span<const uint8_t> embeddedICO() {
  return {krv_icon_ico_begin, size_t(krv_icon_ico_end - krv_icon_ico_begin)};
}

}  // namespace krv
