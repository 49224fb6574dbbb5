// The application's callbacks, stubbed: they record what the driver hands over
// and answer the status questions as the test sets them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace stubs {

struct State {
  std::atomic<int> inet{0}, login{0}, ntp{0}, loadResult{0};
  std::atomic<int> photoCalls{0}, powerOffCalls{0}, inetCalls{0}, loginCalls{0}, loadCalls{0};
  std::atomic<int> oneCalls{0}, groupCalls{0};
  std::atomic<int64_t> clockSetTo{-1};  // what the driver tried to set the clock to

  std::mutex mu;
  std::vector<uint8_t> lastOne;    // host-order bytes of the last single sample
  std::vector<uint8_t> lastGroup;  // host-order bytes of the last group

  void Reset();
};

State& Get();

}  // namespace stubs
