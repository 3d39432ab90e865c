// The clip manager's lookup and serving: where a clip's file is (the index, the event's stored
// root, or a search of every root), the clip as an event shows it, and opening a clip to be read
// by the clip routes, the preview and the data channel. Called from any thread; a call takes
// `mu` only for short looks at the index and the active writers, never while it acquires a root
// or calls the event store.
#include "clips/clip_manager.h"

#include <optional>

namespace krv {

// ---- lookup ----

bool clipMgr::isRecording(const std::string& id) const {
  std::lock_guard lk(mu);
  return active.count(id) != 0;
}

clipMgr::fileState clipMgr::clipFileState(const std::string& id, const clipInfo* stored) const {
  std::string key;
  bool found = false;
  {
    std::lock_guard lk(mu);
    auto it = idx.files.find(id);
    if (it != idx.files.end()) {
      found = true;
      key = it->second.root;
    }
  }
  if (!found) {
    if (!stored || stored->Root.empty()) return {false, false};
    key = stored->Root;
  }
  auto r = roots_->rootByKey(key);
  if (!r) return {found && key.empty(), false};
  const std::string s = r->stateNow();
  if (s == "gone") return {false, false};
  if (s != "ok" && s != "acl_changed") return {true, true};
  return {found, false};
}

std::shared_ptr<const clipInfo> clipMgr::viewClip(const std::string& id, std::shared_ptr<const clipInfo> stored) const {
  fileState fst = clipFileState(id, stored.get());
  bool rec = isRecording(id);
  std::shared_ptr<clipInfo> v;
  if (stored) {
    v = std::make_shared<clipInfo>(*stored);
    if (v->State == "recording" && !rec) {
      if (fst.present) {
        v->State = "partial";
      } else {
        v->State = "failed";
        v->Reason = "CRASH";
      }
    } else if (kept(v->State) && !fst.present) {
      v->State = "deleted";
    }
  } else if (fst.present) {
    v = std::make_shared<clipInfo>();
    v->State = "ready";
  } else {
    return nullptr;
  }
  if (fst.down && kept(v->State)) v->Unavailable = true;
  return v;
}

Status clipMgr::checkClipID(const std::string& id) const {
  if (!clipIDValid(id)) return fail(Error::wrap("id", errDetectBadValue));
  if (store_ && store_->get(id)) return {};
  // The journal keeps only its newest events in memory; a clip whose event left it stays on disk
  // and in the index until retention takes it, and must stay servable and deletable until then.
  std::lock_guard lk(mu);
  if (idx.files.count(id)) return {};
  return fail(errClipNotFound);
}

std::pair<std::vector<std::shared_ptr<clipRoot>>, bool> clipMgr::candidates(const std::string& id) const {
  std::optional<std::string> key;
  {
    std::lock_guard lk(mu);
    auto it = idx.files.find(id);
    if (it != idx.files.end()) key = it->second.root;
  }
  if (key) {
    if (auto r = roots_->rootByKey(*key)) return {{r}, true};
  }
  if (store_) {
    if (auto ev = store_->get(id); ev && ev->Clip && !ev->Clip->Root.empty()) {
      if (auto r = roots_->rootByKey(ev->Clip->Root)) return {{r}, true};
    }
  }
  return {roots_->rootsCopy(), false};
}

Result<clipMgr::foundClip> clipMgr::findClip(const std::string& id) const {
  auto [list, known] = candidates(id);
  bool acqFailed = false;
  for (const auto& r : list) {
    if (r->tombBad) continue;
    if (!r->def && r->stateNow() == "gone") continue;
    auto a = r->acquire(false);
    if (!a) {
      acqFailed = true;
      continue;
    }
    if (a->first->Stat(mp4Name(id))) return foundClip{r, a->first, a->second};
    a->second();
  }
  return fail(known && acqFailed ? errClipUnavailable : errClipNotFound);
}

bool clipMgr::recordingNow(const std::string& id) const {
  if (isRecording(id)) return true;
  for (const auto& r : candidates(id).first) {
    if (r->tombBad) continue;
    if (!r->def && !clipRootAccessible(r->stateNow())) continue;
    auto a = r->acquire(false);
    if (!a) continue;
    bool part = static_cast<bool>(a->first->Stat(partName(id)));
    a->second();
    if (part) return true;
  }
  return false;
}

// One pass over the roots that may hold the clip, each acquired once: its folder is asked for
// the finished file and the unfinished one together (`OpenFinished`). An unfinished file in any
// of them means the clip is being written, as in `recordingNow`; the first finished file found
// is the one served, as in `findClip`.
Result<clipOpen> clipMgr::openForRead(const std::string& id) {
  if (auto s = checkClipID(id); !s) return fail(s.error());
  if (isRecording(id)) return fail(errClipRecording);
  auto [list, known] = candidates(id);
  const std::string mp4 = mp4Name(id), part = partName(id);
  std::optional<clipOpen> found;
  bool acqFailed = false;
  for (const auto& r : list) {
    if (r->tombBad) continue;
    if (!r->def && r->stateNow() == "gone") continue;
    auto a = r->acquire(false);
    if (!a) {
      acqFailed = true;
      continue;
    }
    if (found) {
      // Past the root that holds the clip only an unfinished file still matters.
      const bool unfinished = static_cast<bool>(a->first->Stat(part));
      a->second();
      if (unfinished) return fail(errClipRecording);
      continue;
    }
    auto fd = a->first->OpenFinished(mp4, part);
    if (fd) {
      found.emplace(fd->release(), std::move(a->second));
      continue;
    }
    a->second();
    if (fd.error().is(errClipUnfinished)) return fail(errClipRecording);
  }
  if (found) return std::move(*found);
  return fail(known && acqFailed ? errClipUnavailable : errClipNotFound);
}

int64_t clipMgr::storedPreMS(const std::string& id) {
  if (!store_) return 0;
  auto ev = store_->get(id);
  return ev && ev->Clip ? ev->Clip->PreMS : 0;
}

std::map<std::string, clipMgr::dcClipInfo> clipMgr::infoFor(const std::vector<std::string>& ids) const {
  std::map<std::string, dcClipInfo> out;
  if (!store_) return out;
  for (const auto& id : ids) {
    if (!clipIDValid(id)) continue;
    auto ev = store_->get(id);
    if (!ev) continue;
    auto v = viewClip(id, ev->Clip);
    if (!v) continue;
    if (v->State == "recording") {
      out[id] = {"recording", v->Codec, v->DurationMS, v->Bytes};
    } else if (kept(v->State) && v->Unavailable) {
      out[id] = {"unavailable", "", 0, 0};
    } else if (kept(v->State)) {
      int64_t bytes = v->Bytes;
      {
        std::lock_guard lk(mu);
        if (auto it = idx.files.find(id); it != idx.files.end()) bytes = it->second.size;
      }
      out[id] = {"ready", v->Codec, v->DurationMS, bytes};
    }
  }
  return out;
}

}  // namespace krv
