/*
 * Wraps a heap-allocated pthread mutex behind an opaque handle, so callers create it, lock it with
 * or without a time limit, unlock it and finally destroy it.
 */
#include "swapi/swmutex.h"

#include <pthread.h>

#include <cerrno>

#include "swapi/swdeadline.h"
#include "swapi/swmem.h"

struct sw_mutex {
  pthread_mutex_t mu;
};

extern "C" {

sw_mutex_t* sw_mutex_create(void) {
  auto* m = static_cast<sw_mutex_t*>(SW_CALLOC(sizeof(sw_mutex_t)));
  if (m == nullptr) return nullptr;
  pthread_mutexattr_t attr;
  bool ok = pthread_mutexattr_init(&attr) == 0;
  if (ok) {
    // With the error-checking type, a second lock by the owner fails with EDEADLK instead of
    // hanging, and an unlock by another thread fails with EPERM.
    ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
         pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_PRIVATE) == 0 &&
         pthread_mutex_init(&m->mu, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
  }
  if (!ok) {
    SW_FREE(m);
    return nullptr;
  }
  return m;
}

void sw_mutex_destroy(sw_mutex_t* mutex) {
  if (mutex == nullptr) return;
  pthread_mutex_destroy(&mutex->mu);
  SW_FREE(mutex);
}

int sw_mutex_lock(sw_mutex_t* mutex, int ms) {
  if (mutex == nullptr) return ms < 0 ? EINVAL : -1;
  if (ms < 0) return pthread_mutex_lock(&mutex->mu);
  timespec deadline = swapi::LockDeadline(ms);
  // A time-out and an owner's relock both become -1 here.
  return pthread_mutex_timedlock(&mutex->mu, &deadline) == 0 ? 0 : -1;
}

int sw_mutex_unlock(sw_mutex_t* mutex) {
  if (mutex == nullptr) return 0;
  return pthread_mutex_unlock(&mutex->mu);
}

}  // extern "C"
