// The clip manager's deletion of a clip on request (the clip routes), from any thread.
// `removeMu` serialises deletions and is taken before `mu`; the file is removed under `removeMu`
// alone, and `mu` is taken after it to drop the index entry (noted for the sweep's commit when a
// sweep runs).
#include <fmt/format.h>

#include <cerrno>

#include "clips/clip_manager.h"

namespace krv {

Status clipMgr::remove(const std::string& id) {
  if (auto s = checkClipID(id); !s) return s;
  if (recordingNow(id)) return fail(errClipRecording);
  std::lock_guard rk(removeMu);
  auto f = findClip(id);
  if (!f) return fail(f.error());
  auto rm = f->fs->Remove(mp4Name(id));
  if (!rm) {
    Error e = rm.error();
    bool gone = e.isErrno(ENOENT) || e.is(errClipRejected) || !f->fs->Stat(mp4Name(id));
    f->release();
    if (clipBusy(e)) return fail(errClipBusy);
    if (gone) return fail(errClipNotFound);
    return fail(e);
  }
  f->release();
  {
    std::lock_guard lk(mu);
    indexDropLocked(id);
    if (idx.sweeping) idx.removedDuring.insert(id);
  }
  // An event no longer in the journal's memory has no result to update.
  if (auto ev = store_ ? store_->get(id) : std::nullopt) {
    clipInfo c;
    if (ev->Clip) c = *ev->Clip;
    c.State = "deleted";
    auto r = store_->setClip(id, c);
    if (!r || !r->appendErr) {
      Error e = r ? r->appendErr.error() : r.error();
      log(fmt::format("клип: удаление клипа не записано в событие: {}", e.message()));
    } else if (auto st = store_->syncNow(); !st) {
      // The user is told the clip is gone: its line is on the disk first.
      log(fmt::format("клип: удаление клипа не записано на диск: {}", st.error().message()));
    }
  }
  return {};
}

}  // namespace krv
