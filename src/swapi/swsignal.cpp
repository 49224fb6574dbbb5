/*
 * Wraps an unnamed semaphore as a heap-allocated counting signal: each give adds a token that one
 * wait takes, even when the give came first.
 */
#include "swapi/swsignal.h"

#include <semaphore.h>

#include <cerrno>
#include <ctime>

#include "swapi/swmem.h"

struct sw_signal {
  sem_t sem;
};

extern "C" {

sw_signal_t* sw_signal_create(void) {
  auto* s = static_cast<sw_signal_t*>(SW_CALLOC(sizeof(sw_signal_t)));
  if (s == nullptr) return nullptr;
  if (sem_init(&s->sem, 0, 0) != 0) {
    SW_FREE(s);
    return nullptr;
  }
  return s;
}

void sw_signal_destroy(sw_signal_t* signal) {
  if (signal == nullptr) return;
  sem_destroy(&signal->sem);
  SW_FREE(signal);
}

int sw_signal_give(sw_signal_t* signal) {
  if (signal == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return sem_post(&signal->sem);
}

int sw_signal_wait(sw_signal_t* signal, int ms) {
  if (signal == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (ms < 0) {
    int r;
    // A signal handler can interrupt sem_wait with EINTR; only then is the wait repeated.
    while ((r = sem_wait(&signal->sem)) != 0 && errno == EINTR) {
    }
    return r == 0 ? 0 : -1;
  }
  // Polled rather than sem_timedwait so that a clock step can never stretch the wait.
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    // Trying before checking the clock lets ms 0 take a waiting token without sleeping.
    if (sem_trywait(&signal->sem) == 0) return 0;
    if (errno != EAGAIN) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 5.9 s to 6.1 s gives 1000 - 800 = 200 ms.
    long long elapsed = static_cast<long long>(now.tv_sec - start.tv_sec) * 1000 +
                        (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= ms) {
      errno = ETIMEDOUT;
      return -1;
    }
    timespec oneMs{0, 1000000};
    nanosleep(&oneMs, nullptr);
  }
}

}  // extern "C"
