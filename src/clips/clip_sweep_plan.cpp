#include "clips/clip_sweep_plan.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

namespace krv {

sweepTime clipCutoff(sweepTime now, int days) {
  using namespace std::chrono;
  auto secs = floor<seconds>(now);
  auto frac = now - secs;
  time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  struct tm tm {};
  if (!::localtime_r(&t, &tm)) return now - hours(24) * days;
  tm.tm_mday -= days;
  tm.tm_isdst = -1;  // the date decides whether summer time applies, not today's flag
  time_t back = ::mktime(&tm);
  if (back == time_t(-1)) return now - hours(24) * days;
  return system_clock::from_time_t(back) + frac;
}

void sweepItems::add(const std::string& key, const std::string& stored, const std::vector<clipEnt>& ents) {
  int64_t& n = present[key];
  for (const auto& e : ents) {
    auto nm = clipNameParts(e.Name.view());
    if (!nm.ok) continue;
    n++;
    if (e.Rejected) continue;
    sweepItem it{nm.id, e.Size, e.MTime, stored};
    if (nm.part) {
      parts.push_back(std::move(it));
    } else if (seen_.insert(nm.id).second) {
      clips.push_back(std::move(it));
    }
  }
}

sweepDel sweepDelOf(const Status& st) {
  if (st || st.error().isErrno(ENOENT)) return sweepDel::deleted;
  if (clipBusy(st.error())) return sweepDel::busy;
  return sweepDel::failed;
}

bool sweepNotExist(const Error& e) { return e.isErrno(ENOENT); }

int64_t sweepTarget(int64_t quota) { return quota / 100 * 90; }

sweepWalk sweepDecide(const std::vector<sweepItem>& clips, const std::vector<sweepItem>& parts,
                      const std::unordered_set<std::string>& prot, sweepTime cutoff, int64_t quota,
                      const std::function<sweepDel(const sweepItem&)>& del) {
  sweepWalk w;
  for (const auto& p : parts)
    if (!prot.count(p.id)) w.total += p.size;
  auto tryDelete = [&](const sweepItem& it) {
    if (del(it) != sweepDel::deleted) return false;
    w.deleted.insert(it.id);
    w.freed += it.size;
    return true;
  };
  for (const auto& c : clips) {
    if (c.mtime < cutoff && !prot.count(c.id) && tryDelete(c)) continue;
    w.kept.push_back(c);
    w.total += c.size;
  }
  if (w.total > quota) {
    const int64_t target = sweepTarget(quota);
    std::vector<const sweepItem*> order;
    order.reserve(w.kept.size());
    for (const auto& k : w.kept) order.push_back(&k);
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->mtime < b->mtime; });
    for (const sweepItem* k : order) {
      if (w.total <= target) break;
      if (prot.count(k->id)) continue;
      if (tryDelete(*k)) w.total -= k->size;
    }
    std::erase_if(w.kept, [&](const sweepItem& k) { return w.deleted.count(k.id) > 0; });
  }
  return w;
}

sweepNext sweepNextOf(const sweepWalk& w) {
  sweepNext n;
  n.files.reserve(w.kept.size());
  for (const auto& k : w.kept) {
    n.files.emplace(k.id, clipFileInfo{k.size, k.mtime, k.root});
    n.used += k.size;
    n.perRoot[k.root]++;
  }
  return n;
}

sweepLookups sweepLookupsFor(const clipIndex& ix, const sweepNext& next, const sweepWalk& w,
                             const std::vector<sweepItem>& parts, const std::set<std::string>& held,
                             const sweepBusyFn& busy) {
  sweepLookups l;
  for (const auto& id : ix.addedDuring) {
    auto it = ix.files.find(id);
    if (it == ix.files.end() || next.files.count(id) || w.deleted.count(id) || ix.removedDuring.count(id)) continue;
    if (held.count(it->second.root)) l.carries.push_back({id, it->second.root});
  }
  for (const auto& p : parts)
    if (!busy(p.id)) l.parts.push_back(p);
  return l;
}

sweepCommitted sweepCommit(clipIndex& ix, sweepNext next, const sweepWalk& w, const std::set<std::string>& held,
                           const sweepLookups& looked, const sweepFound& found, const sweepBusyFn& busy, bool full) {
  sweepCommitted t;
  int64_t used = next.used;
  auto countDown = [&](const std::string& root) {
    if (auto r = next.perRoot.find(root); r != next.perRoot.end() && --r->second <= 0) next.perRoot.erase(r);
  };
  for (const auto& id : ix.removedDuring) {
    auto it = next.files.find(id);
    if (it == next.files.end()) continue;
    used -= it->second.size;
    countDown(it->second.root);
    next.files.erase(it);
    t.dropped.push_back(id);
  }
  auto carry = [&](const std::string& id, const clipFileInfo& f) {
    if (!next.files.emplace(id, f).second) return;
    if (held.count(f.root)) used += f.size;  // a root that could not be read is not counted
    next.perRoot[f.root]++;
    t.carried.push_back(id);
  };
  auto stays = [&](const std::string& id) {
    return !next.files.count(id) && !w.deleted.count(id) && !ix.removedDuring.count(id);
  };
  // A root that could not be read keeps its entries unchecked; the whole index is walked only
  // when one of them is there.
  bool unheld = false;
  for (const auto& [root, n] : ix.perRoot) unheld = unheld || (n > 0 && !held.count(root));
  if (unheld) {
    for (const auto& [id, f] : ix.files)
      if (!held.count(f.root) && stays(id)) carry(id, f);
  }
  for (const auto& id : ix.addedDuring) {
    auto cur = ix.files.find(id);
    if (cur == ix.files.end() || !stays(id)) continue;
    const auto& f = cur->second;
    if (!held.count(f.root)) {
      carry(id, f);
      continue;
    }
    auto it = found.carries.find(id);
    if (it == found.carries.end()) {
      carry(id, f);  // entered after the lookups were chosen: a clip that just finished
    } else if (it->second) {
      carry(id, *it->second);
    }
  }
  ix.sweeping = false;
  ix.removedDuring.clear();
  ix.addedDuring.clear();

  t.used = used;
  int64_t partUsed = 0;
  for (size_t i = 0; i < looked.parts.size() && i < found.parts.size(); i++) {
    if (!found.parts[i] || busy(looked.parts[i].id)) continue;
    partUsed += *found.parts[i];
    t.partCount++;
  }
  t.files = std::move(next.files);
  ix.perRoot = std::move(next.perRoot);
  ix.partUsed = partUsed;
  ix.diskFull = full;
  return t;
}

clipInfo clipRecoveredInfo(const clipInfo* stored, int64_t size, const std::string& root) {
  clipInfo c = stored ? *stored : clipInfo{};
  c.State = "partial";
  c.Reason = "CRASH";
  c.Bytes = size;
  c.Root = root;
  c.Unavailable = false;
  return c;
}

}  // namespace krv
