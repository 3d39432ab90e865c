// A value published rarely and read on every request by many threads (go2rtc's current record,
// the camera table's notice, detection's runner list): a std::shared_ptr<T> that every thread
// slot (core/thread_slot.h) holds its own count of. A read copies the slot's handle, whose count
// is the slot's alone, so threads on different cores that read on every request write no cache
// line another of them writes; a plain atomic shared_ptr would have all of them take one lock
// bit and one count on the value's shared control block.
//
// `publish` swaps the value and moves the epoch under `mu_`, then takes the value out of every
// slot, so that the value replaced ends when its last user lets go, as it would without the
// slots, and before `publish` returns when nobody else holds it. A slot takes the value again
// at its first read after the epoch moved: the value and its epoch read together under `mu_`,
// then stored in the slot only while the epoch has not moved since, so a publication's release
// of the slots (after its move) misses no handle. No lock here is taken while another is held,
// and a value ends on the thread that lets go of it last, never under a lock. Every method is
// safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/thread_slot.h"

namespace krv {

template <class T, size_t Slots = 16>
class ReadMostly {
 public:
  ReadMostly() = default;
  explicit ReadMostly(std::shared_ptr<T> initial) : value_(std::move(initial)) {}
  ReadMostly(const ReadMostly&) = delete;
  ReadMostly& operator=(const ReadMostly&) = delete;

  // The value last published (null when that was null), through the calling thread's slot.
  std::shared_ptr<T> get() const {
    const uint64_t e = epoch_.load(std::memory_order_acquire);
    std::shared_ptr<T> v;
    const bool fresh = slots_.with([&](held& h) {
      if (h.epoch != e) return false;
      v = h.value;
      return true;
    });
    return fresh ? v : refresh();
  }

  // f(const T*) on the value last published (null when that was null), and what f returns.
  // While the slot holds the value, f runs under the slot's lock on the slot's own handle, so
  // a read counts nothing: for a short look (a flag, a count, a scan of a short list) on every
  // request. f must be short, must not keep the pointer past its return and must read no
  // ReadMostly (this one's slot is held); a thread that shares the slot or a publication waits
  // for it.
  template <class F, class R = std::invoke_result_t<F&, const T*>>
  R read(F&& f) const {
    static_assert(!std::is_void_v<R> && !std::is_reference_v<R>, "read returns a value");
    const uint64_t e = epoch_.load(std::memory_order_acquire);
    std::optional<R> out;
    slots_.with([&](held& h) {
      if (h.epoch == e) out.emplace(f(static_cast<const T*>(h.value.get())));
    });
    if (out) return std::move(*out);
    const std::shared_ptr<T> v = refresh();
    return f(static_cast<const T*>(v.get()));
  }

  void publish(std::shared_ptr<T> v) {
    publishWith([&](const std::shared_ptr<T>&) { return std::move(v); });
  }
  // Publishes what next(current value) returns, called under `mu_`, so that publications built
  // from the one before follow each other; next must take no lock and let go of no value.
  template <class F>
  void publishWith(F&& next) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lk(mu_);
      std::shared_ptr<T> v = next(std::as_const(value_));
      old = std::exchange(value_, std::move(v));
      epoch_.store(epoch_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    std::array<std::shared_ptr<T>, Slots> dropped;
    size_t i = 0;
    slots_.each([&](held& h) {
      h.epoch = 0;
      dropped[i++] = std::move(h.value);
    });
  }

 private:
  // A slot's handle: the slot's own count of the value (kept by a holder of one count of it).
  struct held {
    uint64_t epoch = 0;  // 0: holds nothing yet, or let go at a publication
    std::shared_ptr<T> value;
  };

  // The calling thread's slot is behind the epoch.
  std::shared_ptr<T> refresh() const {
    std::shared_ptr<T> v;
    uint64_t at = 0;
    {
      std::lock_guard lk(mu_);
      v = value_;
      at = epoch_.load(std::memory_order_relaxed);
    }
    v = countedApart(std::move(v));
    std::shared_ptr<T> stale;  // let go of after the slot's lock
    slots_.with([&](held& h) {
      if (h.epoch == at) {
        stale = std::exchange(v, h.value);  // another thread of the slot was first
      } else if (epoch_.load(std::memory_order_acquire) == at) {
        stale = std::exchange(h.value, v);
        h.epoch = at;
      }  // else published since: this read's handle stays out of the slot
    });
    return v;
  }

  static std::shared_ptr<T> countedApart(std::shared_ptr<T> v) {
    if (!v) return nullptr;
    auto holder = std::make_shared<std::shared_ptr<T>>(std::move(v));
    T* raw = holder->get();
    return std::shared_ptr<T>(std::move(holder), raw);
  }

  mutable std::mutex mu_;
  std::shared_ptr<T> value_;        // under mu_
  std::atomic<uint64_t> epoch_{1};  // moved under mu_ with every swap of value_
  mutable ThreadSlots<held, Slots> slots_;
};

// Publishes the values of a map kept under its owner's lock as a list read without that lock
// (detection's runners, the clip recorders: health counts them on every request).
template <class Map, class V = typename Map::mapped_type>
void publishValues(ReadMostly<const std::vector<V>>& to, const Map& from) {
  auto list = std::make_shared<std::vector<V>>();
  list->reserve(from.size());
  for (const auto& [k, v] : from) list->push_back(v);
  to.publish(std::move(list));
}

}  // namespace krv
