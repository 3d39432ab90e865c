// A value published rarely and read by many threads (go2rtc's current record, the camera
// table's notice, detection's runner list, the sessions): a std::shared_ptr<T> under a lock. A
// read copies the handle under `mu_`; `publish` swaps it under `mu_` and lets go of the value it
// replaced after the lock, so that the value ends when its last user lets go (before `publish`
// returns when nobody else holds it), on that user's thread, never under the lock. Every method
// is safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/mutex.h"

namespace krv {

template <class T>
class ReadMostly {
 public:
  ReadMostly() = default;
  explicit ReadMostly(std::shared_ptr<T> initial) : value_(std::move(initial)) {}
  ReadMostly(const ReadMostly&) = delete;
  ReadMostly& operator=(const ReadMostly&) = delete;

  // The value last published (null when that was null).
  std::shared_ptr<T> get() const EXCLUDES(mu_) {
    std::lock_guard lk(mu_);
    return value_;
  }

  // f(const T*) on the value last published (null when that was null), and what f returns; f
  // runs on a handle of its own, without the lock, and must not keep the pointer past its return.
  template <class F, class R = std::invoke_result_t<F&, const T*>>
  R read(F&& f) const EXCLUDES(mu_) {
    static_assert(!std::is_void_v<R> && !std::is_reference_v<R>, "read returns a value");
    const std::shared_ptr<T> v = get();
    return f(static_cast<const T*>(v.get()));
  }

  void publish(std::shared_ptr<T> v) EXCLUDES(mu_) {
    publishWith([&](const std::shared_ptr<T>&) { return std::move(v); });
  }
  // Publishes what next(current value) returns, called under `mu_`, so that publications built
  // from the one before follow each other; next must take no lock and let go of no value.
  template <class F>
  void publishWith(F&& next) EXCLUDES(mu_) {
    std::shared_ptr<T> old;  // let go of after the lock
    std::lock_guard lk(mu_);
    std::shared_ptr<T> v = next(std::as_const(value_));
    old = std::exchange(value_, std::move(v));
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<T> value_ GUARDED_BY(mu_);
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
