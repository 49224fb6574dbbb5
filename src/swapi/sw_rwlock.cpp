/*
 * Puts a pthread read-write lock behind an opaque handle. A negative ms blocks without limit and
 * passes on the pthread error number, while any other ms waits until an absolute deadline and
 * turns each failure into -1.
 */
#include "swapi/sw_rwlock.h"

#include <pthread.h>

#include <cerrno>

#include "swapi/swdeadline.h"
#include "swapi/swmem.h"

struct sw_rwlock {
  pthread_rwlock_t rw;
};

extern "C" {

sw_rwlock_t* sw_rwlock_create(void) {
  auto* l = static_cast<sw_rwlock_t*>(SW_CALLOC(sizeof(sw_rwlock_t)));
  if (l == nullptr) return nullptr;
  pthread_rwlockattr_t attr;
  bool ok = pthread_rwlockattr_init(&attr) == 0;
  if (ok) {
    ok = pthread_rwlockattr_setpshared(&attr, PTHREAD_PROCESS_PRIVATE) == 0 &&
         pthread_rwlock_init(&l->rw, &attr) == 0;
    // An initialised lock no longer depends on its attributes, so they go whether or not the init
    // worked.
    pthread_rwlockattr_destroy(&attr);
  }
  if (!ok) {
    SW_FREE(l);
    return nullptr;
  }
  return l;
}

void sw_rwlock_destroy(sw_rwlock_t* lock) {
  if (lock == nullptr) return;
  // Nobody may hold the lock here; POSIX leaves destroying a held one undefined.
  pthread_rwlock_destroy(&lock->rw);
  SW_FREE(lock);
}

int sw_rwlock_rdlock(sw_rwlock_t* lock, int ms) {
  if (lock == nullptr) return ms < 0 ? EINVAL : -1;
  if (ms < 0) return pthread_rwlock_rdlock(&lock->rw);
  // At 10.7 s on the clock, 1500 ms gives a deadline of 11.5 s.
  timespec deadline = swapi::LockDeadline(ms);
  return pthread_rwlock_timedrdlock(&lock->rw, &deadline) == 0 ? 0 : -1;
}

int sw_rwlock_wrlock(sw_rwlock_t* lock, int ms) {
  if (lock == nullptr) return ms < 0 ? EINVAL : -1;
  if (ms < 0) return pthread_rwlock_wrlock(&lock->rw);
  timespec deadline = swapi::LockDeadline(ms);
  return pthread_rwlock_timedwrlock(&lock->rw, &deadline) == 0 ? 0 : -1;
}

int sw_rwlock_unlock(sw_rwlock_t* lock) {
  if (lock == nullptr) return EINVAL;
  return pthread_rwlock_unlock(&lock->rw);
}

}  // extern "C"
