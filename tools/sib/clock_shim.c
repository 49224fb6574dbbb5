// A settable wall clock for one process, preloaded into fieldrtu in the
// station-in-a-box (sib start with SIB_SETTABLE_CLOCK=1). The station's user
// namespace refuses to set the machine's clock; with this library a
// settimeofday or clock_settime of the station moves only the station's own
// wall clock, by an offset kept here, as the kernel would move it for the
// whole board. The monotonic clocks are untouched, as they are by a real
// clock step. Waits with absolute deadlines on the wall clock are translated
// back to the kernel's clock, so that a wait begun after a step lasts as long
// as it would on the board.
//
// SIB_CLOCK_LOG names a file that gets one line per clock step.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static _Atomic long long g_offsetNs;

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn realClockGettime(void) {
  static _Atomic(clock_gettime_fn) fn;
  clock_gettime_fn f = atomic_load(&fn);
  if (f == NULL) {
    f = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    atomic_store(&fn, f);
  }
  return f;
}

static long long toNs(const struct timespec* ts) {
  return (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec;
}

static struct timespec fromNs(long long ns) {
  struct timespec ts;
  ts.tv_sec = (time_t)(ns / 1000000000LL);
  ts.tv_nsec = (long)(ns % 1000000000LL);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000L;
    ts.tv_sec -= 1;
  }
  return ts;
}

static int isWall(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  int r = realClockGettime()(id, ts);
  if (r == 0 && isWall(id)) *ts = fromNs(toNs(ts) + atomic_load(&g_offsetNs));
  return r;
}

int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}

static int step(const struct timespec* to) {
  struct timespec real;
  realClockGettime()(CLOCK_REALTIME, &real);
  long long offset = toNs(to) - toNs(&real);
  atomic_store(&g_offsetNs, offset);
  const char* path = getenv("SIB_CLOCK_LOG");
  if (path != NULL) {
    FILE* f = fopen(path, "a");
    if (f != NULL) {
      fprintf(f, "clock set to %lld, %+lld s from the machine's\n", (long long)to->tv_sec,
              offset / 1000000000LL);
      fclose(f);
    }
  }
  return 0;
}

int settimeofday(const struct timeval* tv, const struct timezone* tz) {
  (void)tz;
  if (tv == NULL) return 0;
  struct timespec ts = {tv->tv_sec, (long)tv->tv_usec * 1000L};
  return step(&ts);
}

int clock_settime(clockid_t id, const struct timespec* ts) {
  if (id != CLOCK_REALTIME) {
    typedef int (*fn)(clockid_t, const struct timespec*);
    return ((fn)dlsym(RTLD_NEXT, "clock_settime"))(id, ts);
  }
  return step(ts);
}

// Absolute wall-clock deadlines, as the station computed them, on the kernel's clock.
static struct timespec kernelDeadline(const struct timespec* at) {
  return fromNs(toNs(at) - atomic_load(&g_offsetNs));
}

#define FORWARD(name, type, ...) \
  typedef int (*name##_fn)(type*, __VA_ARGS__); \
  static name##_fn real_##name(void) { return (name##_fn)dlsym(RTLD_NEXT, #name); }

FORWARD(pthread_mutex_timedlock, pthread_mutex_t, const struct timespec*)
FORWARD(pthread_rwlock_timedrdlock, pthread_rwlock_t, const struct timespec*)
FORWARD(pthread_rwlock_timedwrlock, pthread_rwlock_t, const struct timespec*)
FORWARD(sem_timedwait, sem_t, const struct timespec*)

int pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* at) {
  struct timespec k = kernelDeadline(at);
  return real_pthread_mutex_timedlock()(m, &k);
}

int pthread_rwlock_timedrdlock(pthread_rwlock_t* l, const struct timespec* at) {
  struct timespec k = kernelDeadline(at);
  return real_pthread_rwlock_timedrdlock()(l, &k);
}

int pthread_rwlock_timedwrlock(pthread_rwlock_t* l, const struct timespec* at) {
  struct timespec k = kernelDeadline(at);
  return real_pthread_rwlock_timedwrlock()(l, &k);
}

int sem_timedwait(sem_t* s, const struct timespec* at) {
  struct timespec k = kernelDeadline(at);
  return real_sem_timedwait()(s, &k);
}
