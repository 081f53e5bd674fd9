#pragma once

// Waiting in a test for what another thread or process does. The wait polls until the thing
// holds and is bounded only so that a hang fails the test instead of stalling the suite: the
// bound says nothing about how fast anything is (that is a benchmark's business).

#include <chrono>
#include <functional>
#include <thread>

namespace base::testing {

// How long a test waits for another thread or process before taking it for a hang: a sanitizer
// build on a machine busy with other builds can stretch a moment to many seconds.
inline constexpr std::chrono::milliseconds kHangBound = std::chrono::minutes(1);

// Polls `ready` until it holds, for at most `limit`; whether it came.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = kHangBound) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace base::testing
