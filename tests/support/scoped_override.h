// Puts a process-wide value back at the end of a scope. A test that replaces one (an op table
// the product reads at every call, a setting, the sealing key's path) holds one of these, so
// that a failed ASSERT, which leaves the test early, never leaves a fake in place for the later
// tests of the binary. Prefer a seam passed in through the object's options; this is for the
// values that stay process-wide.
#pragma once

#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace krvtest {

class ScopedOverride {
 public:
  // Saves `target` and sets it to `value`.
  template <class T>
  ScopedOverride(T& target, std::type_identity_t<T> value)
      : restore_([&target, old = std::exchange(target, std::move(value))] { target = old; }) {}
  // Saves `target` only; the test then changes it, or members of it, as it likes.
  template <class T>
  explicit ScopedOverride(T& target) : restore_([&target, old = target] { target = old; }) {}
  // A value behind a getter and a setter: saves get(), calls set(value), and set(saved) at the
  // end.
  template <class Get, class Set, class V>
  ScopedOverride(Get get, Set set, V value) : restore_([set, old = get()] { set(old); }) {
    set(std::move(value));
  }

  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;
  ~ScopedOverride() { restore_(); }

 private:
  std::function<void()> restore_;
};

// An environment variable set to `value` (removed when empty) for the life of the result, then
// as it was: set to its old text or removed.
inline ScopedOverride scopedEnv(std::string name, std::optional<std::string> value) {
  auto get = [name]() -> std::optional<std::string> {
    const char* v = ::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto set = [name](const std::optional<std::string>& v) {
    if (v) ::setenv(name.c_str(), v->c_str(), 1);
    else ::unsetenv(name.c_str());
  };
  return ScopedOverride(get, set, std::move(value));
}

}  // namespace krvtest
