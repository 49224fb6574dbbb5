// Waiting in tests for what another thread or process makes true, and watching
// that something does not happen.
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

/// Asks `pred` every `every` for `duration` and returns true when it held each
/// time, false at the first time it did not. For "nothing happens": the
/// duration is how long the test watches, so it is as short as the thing that
/// must not happen allows.
template <class Pred>
bool Consistently(Pred&& pred, std::chrono::milliseconds duration,
                  std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (!pred()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace testsupport
