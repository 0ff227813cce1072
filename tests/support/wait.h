#pragma once

#include <chrono>
#include <thread>

namespace zx::testing {

// Upper bound on any wait in the tests; never reached when things work.
inline constexpr std::chrono::seconds kPatience{10};

// Polls `pred` every 2 ms until it holds (true) or kPatience has passed (false).
template <typename Pred>
bool WaitFor(Pred pred) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zx::testing
