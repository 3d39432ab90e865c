// Waits, bounded, until a condition holds; the bound is a safety net, never the thing tested.
#pragma once

#include <chrono>
#include <thread>

namespace krvtest {

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace krvtest
