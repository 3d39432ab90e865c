// Fuzz entry point: clip files as the preview and the metadata scan read them. Every refusal is
// a stream error (or the preview ceiling); every preview fits the ceiling and scans again as one
// init with one video fragment, numbered 1 at decode time 0.
#include <cstdlib>
#include <cstring>

#include "clips/clip_preview.h"

namespace {

class memReader final : public krv::clipReaderAt {
 public:
  memReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  krv::Result<size_t> readAt(uint64_t off, uint8_t* p, size_t n) const override {
    if (off >= n_) return size_t(0);
    size_t k = n < n_ - off ? n : size_t(n_ - off);
    std::memcpy(p, p_ + off, k);
    return k;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  memReader r(data, size);
  for (int64_t want : {int64_t(0), int64_t(6000), int64_t(200'000)}) {
    auto p = krv::buildClipPreview(r, size, want);
    if (!p) {
      if (!p.error().is(krv::errStreamBad) && !p.error().is(krv::errPreviewTooLarge)) std::abort();
      continue;
    }
    if (p->bytes.size() > krv::pvMaxBytes) std::abort();
    memReader again(p->bytes.data(), p->bytes.size());
    auto s = krv::pvScanClip(again, p->bytes.size(), 0, false);
    if (!s || s->frags != 1 || !s->pick || s->pick->frag.Seq != 1 || s->pick->frag.Tfdt != 0) std::abort();
  }
  auto m = krv::clipScanMeta(r, size);
  if (!m && !m.error().is(krv::errStreamBad)) std::abort();
  if (m && m->DurationMS < 0) std::abort();
  return 0;
}
