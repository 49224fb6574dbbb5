// Deadline of the timed locks (mutex and read-write lock), internal to swapi.
#pragma once

#include <ctime>

namespace swapi {

// Whole seconds of the real-time clock now, plus ms: the fraction of the current
// second is dropped, so the wait lies between ms - 1000 and ms milliseconds.
inline timespec LockDeadline(int ms) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec deadline{};
  deadline.tv_sec = now.tv_sec + ms / 1000;
  deadline.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  return deadline;
}

}  // namespace swapi
