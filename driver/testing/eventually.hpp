#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace bridlewick::testing {

// Waits up to a minute (a loaded machine starts a sanitizer-built program slowly) for `ready`,
// looking every 10 ms; whether it came.
inline bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace bridlewick::testing
