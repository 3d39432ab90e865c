// The retention sweep and the crash recovery of the clip manager.
//
// The sweep holds `mu` only for short map work: to mark itself running, to copy the protected
// ids, and for the two halves of its commit. Every file operation (listing, removal, repair, the
// free-space query and the single-file lookups of the commit) runs without it, since a hung
// folder must never stall a clip start, which takes `mu`. Deletions through the API during a
// sweep land in `removedDuring`, clips that finish during it in the index and `addedDuring`; the commit honours
// both.
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "clips/clip_manager.h"
#include "clips/clip_origin.h"
#include "clips/clip_preview.h"
#include "clips/clip_sweep_plan.h"
#include "core/camtag.h"

namespace krv {

namespace {

// Roots acquired for reading during one sweep, released together exactly once.
class heldRoots {
 public:
  heldRoots() = default;
  heldRoots(const heldRoots&) = delete;
  heldRoots& operator=(const heldRoots&) = delete;
  ~heldRoots() { releaseAll(); }
  void add(clipRoot::release_t rel) { rel_.push_back(std::move(rel)); }
  void releaseAll() {
    for (auto& r : rel_)
      if (r) r();
    rel_.clear();
  }

 private:
  std::vector<clipRoot::release_t> rel_;
};

}  // namespace

void clipMgr::retention(const Context& ctx) {
  sweepClips();
  while (!ctx.done()) {
    if (!sleepOrWake(ctx, clipSweepEvery)) return;
    sweepClips();
  }
}

void clipMgr::sweepClips() {
  const auto lim = clipsConfig();
  retryRecover();
  roots_->checkOwner();
  {
    std::lock_guard lk(mu);
    idx.sweeping = true;
    idx.removedDuring.clear();
    idx.addedDuring.clear();
  }

  const auto walked = roots_->rootsCopy();
  heldRoots acquired;
  std::set<std::shared_ptr<clipRoot>> held;
  std::set<std::string> heldKeys;  // stored keys: empty for the default root
  std::map<std::string, std::shared_ptr<clipFS>> fsOf;
  std::map<std::string, std::shared_ptr<clipRoot>> rootOfKey;
  sweepItems items;
  for (const auto& r : walked) {
    auto a = r->acquire(false);
    if (!a) continue;
    acquired.add(std::move(a->second));
    auto& fs = a->first;
    auto l = fs->List();
    std::vector<clipEnt> ents;
    if (l) {
      ents = std::move(*l);
    } else if (!sweepNotExist(l.error())) {
      if (r->def) {
        {
          std::lock_guard lk(mu);
          idx.sweeping = false;
          idx.removedDuring.clear();
          idx.addedDuring.clear();
        }
        acquired.releaseAll();
        logEvery("sweep-read", fmt::format("клип: каталог клипов не прочитан: {}", l.error()));
        return;
      }
      logEvery("sweep-read-" + r->key,
               fmt::format("клип: папка клипов {} не прочитана: {}", camTag(r->key), l.error()));
      continue;
    }
    held.insert(r);
    heldKeys.insert(r->storedKey());
    fsOf[r->storedKey()] = fs;
    rootOfKey[r->storedKey()] = r;
    items.add(r->key, r->storedKey(), ents);
    if (!r->def && r->stateNow() == "ok") {
      for (const auto& e : ents) {
        if (e.Rejected || !clipNameValid(e.Name.view())) continue;
        if (auto s = fs->FixAccess(e.Name.view()); !s)
          logEvery("fix-access-" + r->key,
                   fmt::format("клип: права файла клипа не приведены в порядок: {}", s.error()));
      }
    }
  }

  std::unordered_set<std::string> prot;
  std::unordered_map<std::string, Duration> boots;
  {
    std::lock_guard lk(mu);
    for (const auto& id : open) prot.insert(id);
    for (const auto& [id, w] : active) prot.insert(id);
    boots = bootOf_;
  }
  ageOnTheBootClock(items.clips, boots, fsOf);
  // Ages are measured against the age clock, never across a step of the wall clock, and not at
  // all while the clock is in doubt: then only the quota deletes.
  const auto ageNow = ages_->now();
  const auto cutoff = ageNow ? clipCutoff(std::chrono::time_point_cast<sweepTime::duration>(*ageNow), int(lim.retainDays))
                             : sweepTime::min();
  auto del = [&](const sweepItem& it) {
    const auto& r = rootOfKey[it.root];
    auto st = fsOf[it.root]->Remove(it.id + ".mp4");
    auto d = sweepDelOf(st);
    if (d == sweepDel::busy) {
      logEvery("sweep-busy-" + r->key,
               fmt::format("клип: файл клипа в папке {} открыт в другой программе, удаление повторится при следующем обходе",
                           camTag(r->key)));
    } else if (d == sweepDel::failed) {
      logEvery("sweep-rm", fmt::format("клип: файл клипа не удалён: {}", st.error()));
    }
    return d;
  };
  const sweepWalk w = sweepDecide(items.clips, items.parts, prot, cutoff, lim.maxBytes, del);
  sweepNext next = sweepNextOf(w);

  bool full = false;
  if (auto act = roots_->activeRootNow()) {
    auto fb = freeOf(act->freePath());
    full = fb && *fb < clipDiskFloor;
  }

  auto busyLocked = [this](const std::string& id) REQUIRES(mu) { return open.count(id) > 0 || active.count(id) > 0; };
  sweepLookups looked;
  {
    std::lock_guard lk(mu);
    looked = sweepLookupsFor(idx, next, w, items.parts, heldKeys, busyLocked);
  }
  // The single-file lookups, without the lock.
  sweepFound found;
  for (const auto& c : looked.carries) {
    auto st = fsOf[c.root]->Stat(c.id + ".mp4");
    if (st) {
      found.carries[c.id] = clipFileInfo{st->Size, st->MTime, c.root};
    } else if (st.error().isErrno(ENOENT) || st.error().is(errClipRejected)) {
      found.carries[c.id] = std::nullopt;
    }  // any other failure keeps the entry as it was
  }
  found.parts.reserve(looked.parts.size());
  for (const auto& p : looked.parts) {
    auto st = fsOf[p.root]->Stat(p.id + ".mp4.part");
    found.parts.push_back(st ? std::optional<int64_t>(st->Size) : std::nullopt);
  }
  // Clip storage's copy of the index is built here, without the lock, from the new index; the
  // commit only patches what changed meanwhile, and the old containers are freed after it.
  std::map<std::string, clipFileRef> refs;
  for (const auto& [id, f] : next.files) refs.emplace(id, clipFileRef{f.size, f.mtime, f.root});
  sweepIndex oldFiles;
  std::map<std::string, clipFileRef> oldRefs;
  int64_t partCount = 0, partBytes = 0;
  {
    std::lock_guard lk(mu);
    auto c = sweepCommit(idx, std::move(next), w, heldKeys, looked, found, busyLocked, full);
    for (const auto& id : c.dropped) refs.erase(id);
    for (const auto& id : c.carried) {
      const auto& f = c.files.at(id);
      refs[id] = clipFileRef{f.size, f.mtime, f.root};
    }
    // Clip storage's copy and the manager's index are swapped together, so they stay in step as
    // indexPutLocked and indexDropLocked keep them one entry at a time.
    oldRefs = std::exchange(roots_->files, std::move(refs));
    oldFiles = std::exchange(idx.files, std::move(c.files));
    idx.used = c.used;
    partCount = c.partCount;
    partBytes = idx.partUsed;
  }

  if (!w.deleted.empty())
    log(fmt::format("клип: очистка: удалено {} файлов, {} МБ", w.deleted.size(), w.freed >> 20));
  if (partCount > 0)
    logEvery("sweep-parts",
             fmt::format("клип: незавершённых клипов не восстановлено: {}, {} МБ (в сумме квоты; разберёт следующий старт)",
                         partCount, partBytes >> 20));
  if (full) logEvery("disk-full", "клип: на диске меньше 2 ГиБ свободного места, новые клипы не пишутся");

  acquired.releaseAll();
  // A folder out of sight is forgotten after its time, measured as the clips are (the epoch,
  // before every sighting, while the clock is in doubt).
  roots_->housekeepRoots(walked, held, items.present,
                         ageNow ? std::chrono::time_point_cast<sweepTime::duration>(*ageNow) : sweepTime{});
}

// A clip this run finished is as old as the boot clock says: its time is the age clock's
// reading of its end, and a file whose time a step of the wall clock made wrong gets the true
// one, so that the next start, which knows no boot readings of this run, ages it right too.
void clipMgr::ageOnTheBootClock(std::vector<sweepItem>& clips, const std::unordered_map<std::string, Duration>& boots,
                                const std::map<std::string, std::shared_ptr<clipFS>>& fsOf) {
  if (boots.empty()) return;
  for (auto& c : clips) {
    auto b = boots.find(c.id);
    if (b == boots.end()) continue;
    auto at = ages_->atBoot(b->second);
    if (!at) return;
    const auto t = std::chrono::time_point_cast<sweepTime::duration>(*at);
    if (c.mtime - t > std::chrono::minutes(1) || t - c.mtime > std::chrono::minutes(1)) {
      auto fs = fsOf.find(c.root);
      if (fs != fsOf.end()) {
        if (auto fd = fs->second->Open(c.id + ".mp4")) {
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
          const timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
          (void)::futimens(fd->get(), ts);  // the age only orders the sweep
        }
      }
    }
    c.mtime = t;
  }
}

void clipMgr::recoverParts() {
  for (const auto& r : roots_->rootsCopy()) {
    auto a = r->acquire(false);
    if (!a) continue;
    recoverRoot(r, *a->first);
    a->second();
  }
}

void clipMgr::recoverRoot(const std::shared_ptr<clipRoot>& root, clipFS& fs) {
  auto l = fs.List();
  if (!l) return;
  for (const auto& e : *l) {
    if (e.Rejected) continue;
    auto nm = clipNameParts(e.Name.view());
    if (nm.ok && nm.part) recoverPart(root, fs, e.Name.view());
  }
}

void clipMgr::recoverPart(const std::shared_ptr<clipRoot>& root, clipFS& fs, std::string_view name) {
  auto nm = clipNameParts(name);
  if (!nm.ok || !nm.part) return;
  const std::string final = nm.id + ".mp4";
  // Beside a finished clip of its id (a copy brought in from outside) the file is not repaired:
  // the finished clip stays as it is and the unfinished one is set aside unchanged, so that the
  // clip is served and deletable again and no byte of either is lost.
  if (fs.Stat(final)) return setAside(root, fs, name);
  auto rec = fs.Recover(name);
  if (!rec) {
    if (clipBusy(rec.error())) return recoverLater(root, name);
    log(fmt::format("клип: незавершённый клип не восстановлен: {}", rec.error()));
    return;
  }
  if (rec->frags < 1) {
    auto st = fs.Remove(name);
    if (st || st.error().isErrno(ENOENT)) return;
    if (clipBusy(st.error())) return recoverLater(root, name);
    log(fmt::format("клип: незавершённый клип не удалён: {}", st.error()));
    return;
  }
  // The default folder's rename replaces its target: a finished clip that appeared meanwhile is
  // kept, never overwritten by a repaired remainder.
  if (fs.Stat(final)) return setAside(root, fs, name);
  if (auto st = fs.Rename(name, final); !st) {
    if (clipBusy(st.error())) return recoverLater(root, name);
    log(fmt::format("клип: незавершённый клип не восстановлен: {}", st.error()));
    return;
  }
  if (store_) {
    if (auto ev = store_->get(nm.id)) {
      auto c = clipRecoveredInfo(ev->Clip.get(), rec->size, root->storedKey());
      if (auto s = store_->setClip(nm.id, c); !s)
        log(fmt::format("клип: восстановленный клип не записан в событие: {}", s.error()));
    }
  }
  log(fmt::format("клип: незавершённый клип восстановлен после сбоя, фрагментов: {}", rec->frags));
}

void clipMgr::setAside(const std::shared_ptr<clipRoot>& root, clipFS& fs, std::string_view name) {
  for (int n = 1; n <= kClipAsideMax; n++) {
    const std::string aside = clipAsideName(name, n);
    // Taken (a file, or anything else under that name): the next one. The plain folder's rename
    // would replace an earlier set-aside file.
    if (auto st = fs.Stat(aside); st || !st.error().isErrno(ENOENT)) continue;
    auto st = fs.Rename(name, aside);
    if (st) {
      log(fmt::format("клип: незавершённый клип отложен в сторону ({}): рядом уже есть готовый клип с тем же id", aside));
      return;
    }
    if (clipBusy(st.error())) return recoverLater(root, name);
    if (st.error().isErrno(EEXIST)) continue;
    log(fmt::format("клип: незавершённый клип не восстановлен: {}", st.error()));
    return;
  }
  log(fmt::format("клип: незавершённый клип не восстановлен: {}", Error::os(EEXIST, "rename " + std::string(name))));
}

void clipMgr::recoverLater(const std::shared_ptr<clipRoot>& root, std::string_view name) {
  {
    std::lock_guard lk(mu);
    idx.recoverRetry.emplace(root->key, std::string(name));
  }
  logEvery("recover-busy-" + root->key,
           fmt::format("клип: незавершённый клип в папке {} открыт в другой программе, восстановление повторится",
                       camTag(root->key)));
}

void clipMgr::retryRecover() {
  std::set<std::pair<std::string, std::string>> retry;
  {
    std::lock_guard lk(mu);
    retry.swap(idx.recoverRetry);
  }
  for (const auto& [key, name] : retry) {
    auto nm = clipNameParts(name);
    if (!nm.ok || isRecording(nm.id)) continue;
    auto r = roots_->rootByKey(key);
    if (!r) continue;
    auto a = r->acquire(false);
    if (!a) continue;
    recoverPart(r, *a->first, name);
    a->second();
  }
}

// A clip file outlives its event's lines when a power cut takes the journal's last second, a
// line is torn, or the journal is removed by hand: listed nowhere, it would count against the
// quota unseen. Each such clip gets its event again, from the label its writer kept (camera,
// kind, source, start) or, without one, from the file (its start its end less its length),
// with its clip "partial" "CRASH", so that the user sees, plays and deletes it and retention
// takes it like any other. A file whose event says it was deleted (the removal was lost) goes. Only clips the journal would hold are taken: within its 30 days, and
// younger than the oldest event it keeps in memory when it holds all it keeps (an older one's
// event may still be in the files).
void clipMgr::adoptOrphans() {
  if (!store_) return;
  std::vector<std::pair<std::string, clipFileInfo>> files;
  {
    std::lock_guard lk(mu);
    files.assign(idx.files.begin(), idx.files.end());
  }
  const WallTime floor = now() - std::chrono::days{kJournalDays - 1};
  const auto kept = store_->keptSince();
  int adopted = 0;
  int dropped = 0;
  for (const auto& [id, f] : files) {
    if (auto ev = store_->get(id)) {
      // Deleted on request, but the removal had not reached the disk when the power went.
      if (ev->Clip && ev->Clip->State == "deleted" && remove(id)) dropped++;
      continue;
    }
    auto open = openForRead(id);
    if (!open) continue;
    clipFDReader reader(open->fd());
    struct stat st{};
    if (::fstat(open->fd(), &st) != 0) continue;
    auto meta = clipScanMeta(reader, uint64_t(st.st_size));
    auto origin = decodeClipOrigin(clipLabel(open->fd(), "event"));
    open->close();
    const int64_t durMS = meta ? meta->DurationMS : 0;
    detectEvent ev;
    ev.ID = id;
    if (origin) {
      ev.Camera = origin->camera;
      ev.Kind = origin->kind;
      ev.Source = origin->source;
      ev.StartedAt = origin->start;
    } else {
      ev.StartedAt = std::chrono::time_point_cast<WallTime::duration>(f.mtime) - std::chrono::milliseconds(durMS);
    }
    if (ev.Kind.empty()) ev.Kind = "motion";
    if (ev.Source.empty()) ev.Source = "camera";
    if (ev.StartedAt < floor || (kept && ev.StartedAt <= *kept)) continue;
    ev.EndedAt = ev.StartedAt + std::chrono::milliseconds(durMS);
    ev.Created = ev.StartedAt;
    ev.Seq = ev.StartedAt;  // listed where its start puts it, whatever the clock says now
    ev.Cloud = "local";
    auto c = std::make_shared<clipInfo>();
    c->State = "partial";
    c->Reason = "CRASH";
    c->Bytes = int64_t(st.st_size);
    c->DurationMS = durMS;
    if (meta) c->Codec = meta->Codec;
    c->Root = f.root;
    ev.Clip = c;
    auto r = store_->create(ev);
    if (!r) {
      log(fmt::format("клип: клип без события не внесён в журнал: {}", r.error()));
      continue;
    }
    adopted++;
  }
  if (adopted > 0) log(fmt::format("клип: клипов без события внесено в журнал: {}", adopted));
  if (dropped > 0) log(fmt::format("клип: удалено вернувшихся файлов удалённых клипов: {}", dropped));
}

}  // namespace krv
