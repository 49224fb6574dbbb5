// Waiting in tests for what another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

/// Polls `pred` every `every` until it holds (true) or `limit` has passed
/// (false); `pred` is asked once more after the last pause. The limit only
/// bounds a failing test, so it is generous for a loaded machine.
template <class Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace testsupport
