#include "remote/clip_source.h"

#include <sys/stat.h>

#include "clips/clip_manager.h"
#include "clips/clip_preview.h"
#include "detection/detect_manager.h"

namespace krv {

namespace {

// Positioned reads of an open clip; closing closes the file and releases its folder, once.
class clipFileReader final : public dcClipReader {
 public:
  explicit clipFileReader(clipOpen c) : c_(std::move(c)) {}
  Result<size_t> readAt(uint64_t off, uint8_t* p, size_t n) override {
    if (!c_) return fail(errClipNotFound);
    return clipFDReader(c_.fd()).readAt(off, p, n);
  }
  void close() override { c_.close(); }

 private:
  clipOpen c_;
};

}  // namespace

std::shared_ptr<clipSource> newAppClipSource(std::function<std::shared_ptr<detectManager>()> detect) {
  return std::make_shared<appClipSource>(std::move(detect));
}

appClipSource::parts appClipSource::reach() const {
  parts p;
  auto d = detect_ ? detect_() : nullptr;
  if (!d || !d->core()) return p;
  p.store = d->core()->store;
  auto m = std::dynamic_pointer_cast<clipMgr>(d->core()->clips);
  if (m && m->running()) p.clips = std::move(m);
  return p;
}

std::map<std::string, dcClipInfo> appClipSource::info(const std::vector<std::string>& ids) {
  std::map<std::string, dcClipInfo> out;
  auto p = reach();
  if (!p.clips) return out;
  for (auto& [id, c] : p.clips->infoFor(ids)) out[id] = {c.state, c.codec, c.durationMS, c.bytes};
  return out;
}

Result<dcClipFile> appClipSource::openClip(const std::string& id) {
  auto p = reach();
  if (!p.clips) return fail(errClipNotFound);
  auto c = p.clips->openForRead(id);
  if (!c) return fail(c.error());
  struct stat st{};
  if (::fstat(c->fd(), &st) != 0) return fail(Error::lastOS("клип"));
  if (!S_ISREG(st.st_mode)) return fail(errClipNotFound);
  dcClipFile f;
  f.size = uint64_t(st.st_size);
  std::optional<detectEvent> ev = p.store ? p.store->get(id) : std::nullopt;
  if (ev && ev->Clip && !ev->Clip->Codec.empty()) {
    f.meta = {ev->Clip->Codec, ev->Clip->DurationMS};
  } else if (auto m = clipScanMeta(clipFDReader(c->fd()), f.size)) {
    f.meta = *m;
  }
  f.reader = std::make_unique<clipFileReader>(std::move(*c));
  return f;
}

Result<dcPreview> appClipSource::preview(const std::string& id) {
  auto p = reach();
  if (!p.clips) return fail(errClipNotFound);
  auto pv = previewFor(*p.clips, id);
  if (!pv) return fail(pv.error());
  dcPreview out;
  out.bytes = std::move(pv->bytes);
  out.meta.Codec = pv->codec;
  if (p.store)
    if (auto ev = p.store->get(id); ev && ev->Clip) out.meta.DurationMS = ev->Clip->DurationMS;
  return out;
}

std::optional<std::string> appClipSource::eventCamera(const std::string& id) {
  auto p = reach();
  if (!p.store) return std::nullopt;
  auto ev = p.store->get(id);
  if (!ev) return std::nullopt;
  return ev->Camera;
}

}  // namespace krv
