// An event as the event store holds it, in a place of its heldPlaces, and the store's list key
// over it. The loader (detect_load.h) builds held events in their places; the store
// (detect_store.h) takes them in and owns them from then on, under its mutex.
#pragma once

#include <cstring>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>

#include "detection/detect_event.h"
#include "detection/detect_huge.h"

namespace krv {

// A held event in its place. Its three long texts, which would each be a heap block of their
// own, live apart: the id in the place itself (ev.ID stays empty) or, when longer, in the
// store's pool, the cloud host (ev.CloudHost stays empty), one of the few host ids the store
// holds once, and the camera (ev.Camera stays empty), one of the few camera ids it holds once.
// Never moved: the id may view the place.
inline constexpr size_t kInlineID = 40;
struct heldEvent {
  detectEvent ev;
  std::string_view id;
  std::string_view cloudHost;
  const std::string* camera = nullptr;  // never null once the event is held
  char idText[kInlineID];
  heldEvent() = default;
  heldEvent(const heldEvent&) = delete;
  heldEvent& operator=(const heldEvent&) = delete;
  bool inlineID() const { return id.data() == idText; }
  // Ids of up to kInlineID bytes only; others are placed by the store.
  void setInlineID(std::string_view s) {
    std::memcpy(idText, s.data(), s.size());
    id = std::string_view(idText, s.size());
  }
};

// Ends a held event and gives its place back (and its id's, when that is in the pool).
struct heldDelete {
  std::pmr::memory_resource* pool = nullptr;
  heldPlaces* places = nullptr;
  void operator()(heldEvent* h) const noexcept {
    if (!h->inlineID() && !h->id.empty()) pool->deallocate(const_cast<char*>(h->id.data()), h->id.size(), 1);
    h->~heldEvent();
    places->give(h);
  }
};
using heldPtr = std::unique_ptr<heldEvent, heldDelete>;

// A held event's place in list order (newest start first, then id descending). The key views
// the id and the event, whose address never changes while the event is held.
struct listKey {
  WallTime start;
  std::string_view id;
  const heldEvent* ev = nullptr;
  bool operator<(const listKey& o) const { return start != o.start ? start > o.start : id > o.id; }
};

}  // namespace krv
