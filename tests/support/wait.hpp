#pragma once
// Waits for a condition that another thread or process brings about, checking every 20 ms.
#include <chrono>
#include <functional>
#include <thread>

namespace movra::test {

// True as soon as `cond` holds; after `ms` the last answer of `cond`.
inline bool wait_for(const std::function<bool()>& cond, int ms) {
  for (int i = 0; i < ms / 20; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace movra::test
