// The held events' texts and clip results (see detect_held.h).
#include "detection/detect_held.h"

namespace krv {

uint32_t heldTexts::intern(std::string_view t) {
  if (t.empty()) return 0;
  if (auto it = index_.find(t); it != index_.end()) return it->second;
  uint32_t i;
  if (!free_.empty()) {
    i = free_.back();
    at_[i].text.assign(t);
    free_.pop_back();
  } else {
    free_.reserve(at_.size() + 1);  // so that a drop never allocates
    i = uint32_t(at_.size());
    at_.push_back(entry{std::string(t), 0});
  }
  try {
    index_.emplace(at_[i].text, i);
  } catch (...) {
    at_[i].text.clear();
    free_.push_back(i);  // reserved: never throws
    throw;
  }
  return i;
}

void heldTexts::drop(uint32_t i) noexcept {
  if (i == 0 || --at_[i].refs > 0) return;
  index_.erase(at_[i].text);
  at_[i].text.clear();
  at_[i].text.shrink_to_fit();
  free_.push_back(i);
}

void heldTexts::clear() {
  index_.clear();
  free_.clear();
  at_.clear();
  at_.emplace_back();  // text 0: the empty text
}

void joinWords(std::string& out, std::initializer_list<std::string_view> words) {
  out.clear();
  size_t total = 0;
  for (std::string_view w : words) total += w.size();
  if (total == 0) return;
  out.reserve(total + 2 * words.size());
  for (std::string_view w : words) {
    size_t n = w.size();
    for (; n > 0x7F; n >>= 7) out += char((n & 0x7F) | 0x80);
    out += char(n);
    out.append(w);
  }
}

std::string_view wordOf(std::string_view joined, size_t i) {
  size_t at = 0;
  for (;;) {
    if (at >= joined.size()) return {};
    size_t n = 0;
    for (int shift = 0; at < joined.size(); shift += 7) {
      const auto b = uint8_t(joined[at++]);
      n |= size_t(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    if (n > joined.size() - at) return {};
    if (i-- == 0) return joined.substr(at, n);
    at += n;
  }
}

clipInfo heldClip(const heldEvent& h, const heldTexts& t) {
  const std::string_view words = t.text(h.text[hgClip]);
  clipInfo c;
  c.State = wordOf(words, cwState);
  c.DurationMS = h.clipDurationMS;
  c.PreMS = h.clipPreMS;
  c.Bytes = h.clipBytes;
  c.Codec = wordOf(words, cwCodec);
  c.Reason = wordOf(words, cwReason);
  c.ShortPreroll = h.has(heldEvent::fClipShortPreroll);
  c.Capped = h.has(heldEvent::fClipCapped);
  c.Root = wordOf(words, cwRoot);
  c.Unavailable = h.has(heldEvent::fClipUnavailable);
  return c;
}

}  // namespace krv
