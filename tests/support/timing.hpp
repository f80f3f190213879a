// Time in tests: waiting for a state with a deadline that only bounds a
// hang, and bounds of time that the sanitizer build, which runs several times
// slower, may stretch.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vorn::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kDeadlineScale = 4;
inline constexpr int kBoundScale = 2;
#else
inline constexpr int kDeadlineScale = 1;
inline constexpr int kBoundScale = 1;
#endif

// A deadline that only ends a wait that would otherwise hang.
inline std::chrono::milliseconds deadline(std::chrono::milliseconds d) { return d * kDeadlineScale; }
// A bound that a measured time must stay under (a promptness the code
// promises); the sanitizer build gets twice as long.
inline std::chrono::milliseconds bound(std::chrono::milliseconds d) { return d * kBoundScale; }

// Waits until `ready` holds, looking every 10 ms; false when it still does
// not hold after deadline(limit).
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline(limit);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vorn::test
