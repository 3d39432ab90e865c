// An event as the event store holds it, in a place of its heldPlaces, the texts it names, and
// the list key of the loader. The loader (detect_load.h) builds held events in their places;
// the store (detect_store.h) takes them in and owns them from then on, under its mutex.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/text.h"
#include "detection/detect_event.h"
#include "detection/detect_huge.h"

namespace krv {

// The texts of an event in three groups, each group one text that joins its words (see
// joinWords): the words of its origin, which never change once it is entered, of its last
// cloud answer and of its clip result. Events share a few of each: a camera's events name
// one origin.
enum heldGroup : uint8_t { hgOrigin, hgAck, hgClip, kHeldGroups };
enum originWord : uint8_t { owCamera, owHost, owKind, owSource, owCloud, owZone };
enum ackWord : uint8_t { awCloud, awCode };
enum clipWord : uint8_t { cwState, cwCodec, cwReason, cwRoot };

// Words joined into one text, each behind its length (7 bits a byte, low bits first): the
// empty text when every word is empty. wordOf gives word i back (empty when there is none).
void joinWords(std::string& out, std::initializer_list<std::string_view> words);
std::string_view wordOf(std::string_view joined, size_t i);

// The texts the held events name, each held once with the number of event fields naming it,
// and dropped with the last: events share a few cameras, hosts and words (text 0, the empty
// text, is never counted or dropped). Used under the store's mutex only.
class heldTexts {
 public:
  heldTexts() { clear(); }
  heldTexts(const heldTexts&) = delete;
  heldTexts& operator=(const heldTexts&) = delete;
  // The number of t, known from now on but named by nothing yet (see hold).
  uint32_t intern(std::string_view t);
  // One field more names text i.
  void hold(uint32_t i) noexcept {
    if (i) ++at_[i].refs;
  }
  uint32_t take(std::string_view t) {
    uint32_t i = intern(t);
    hold(i);
    return i;
  }
  // One field less names text i; the text goes with the last.
  void drop(uint32_t i) noexcept;
  const std::string& text(uint32_t i) const { return at_[i].text; }
  void clear();
  size_t size() const { return index_.size(); }

 private:
  struct entry {
    std::string text;
    uint32_t refs = 0;
  };
  std::deque<entry> at_;  // a deque: the index views the texts, which never move
  std::vector<uint32_t> free_;
  std::unordered_map<std::string_view, uint32_t, textHash, std::equal_to<>> index_;
};

// A held event in its place: the event's values in a compact form, plain bytes. Its texts are
// numbers in the store's heldTexts, its times the instants themselves (nanoseconds, as the
// day files write them), its optional values flags; the clip result is inline (no clip: the
// flag is clear and its values zero). The id is in the place itself or, when longer than
// kInlineID, in the store's pool. Never moved while held: the store's indexes point at it.
inline constexpr size_t kInlineID = 40;
struct heldEvent {
  enum : uint16_t {
    fEnded = 1,
    fScore = 2,
    fZone = 4,
    fArmedSet = 8,
    fArmed = 16,
    fClip = 32,
    fClipShortPreroll = 64,
    fClipCapped = 128,
    fClipUnavailable = 256,
    fBootAged = 512,  // entered in this run: `createdBoot` holds its age
  };
  WallTime start{}, created{}, lastAt{}, end{};
  WallTime seq{};  // the place in the journal's order of entry (detectEvent::Seq, never zero)
  // The boot clock's reading when the event was as old as nothing (its entry less the age its
  // `created` had then), for the upload queue's ages: only with fBootAged.
  Duration createdBoot{};
  double score = 0;
  int64_t rev = 0, ackRev = 0;
  int64_t clipDurationMS = 0, clipPreMS = 0, clipBytes = 0;
  uint32_t text[kHeldGroups] = {};  // numbers in the store's heldTexts
  uint16_t flags = 0;

  bool has(uint16_t f) const { return (flags & f) != 0; }
  void set(uint16_t f, bool on) { flags = uint16_t(on ? flags | f : flags & ~f); }

  std::string_view id() const {
    if (idSize_ != kOutside) return {idText_, idSize_};
    outsideID o;
    std::memcpy(&o, idText_, sizeof o);
    return {o.data, o.size};
  }
  bool inlineID() const { return idSize_ != kOutside; }
  // Ids of up to kInlineID bytes inside the place; a longer one stays where it is (the store's
  // pool, or a load's text room until the store takes it) and is only pointed at.
  void setID(std::string_view s) {
    if (s.size() <= kInlineID) {
      std::memcpy(idText_, s.data(), s.size());
      idSize_ = uint8_t(s.size());
      return;
    }
    const outsideID o{s.data(), s.size()};
    std::memcpy(idText_, &o, sizeof o);
    idSize_ = kOutside;
  }

 private:
  static constexpr uint8_t kOutside = 0xFF;
  struct outsideID {
    const char* data;
    size_t size;
  };
  uint8_t idSize_ = 0;
  char idText_[kInlineID];
};
static_assert(std::is_trivially_copyable_v<heldEvent> && std::is_trivially_destructible_v<heldEvent>);
static_assert(kInlineID < 0xFF);

// The values of a held event's clip result as clipInfo (the event must have one).
clipInfo heldClip(const heldEvent& h, const heldTexts& t);

// A built event's place in list order (latest entered first, then id descending), as the
// loader sorts what it builds. The key views the id as read and the event's place.
struct listKey {
  WallTime seq;
  std::string_view id;
  const heldEvent* ev = nullptr;
  bool operator<(const listKey& o) const { return seq != o.seq ? seq > o.seq : id > o.id; }
};

}  // namespace krv
