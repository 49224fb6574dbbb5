/*
 * Runs a caller's procedure repeatedly on a pthread that starts out paused. Each pass of the
 * thread's loop checks quit, waits if paused, copies the procedure under procMu and calls it; the
 * result decides whether it ends, repeats or waits. Pause, resume and stop requests work through
 * atomic flags and wakeSignal, and take effect between calls of the procedure. Destruction
 * requests a stop, waits for exitSignal, cancels on time-out, and joins before freeing the memory
 * the thread uses.
 */
#include "swapi/swthrd.h"

#include <pthread.h>
#include <sched.h>
#include <sys/select.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "swapi/swlog.h"
#include "swapi/swmem.h"
#include "swapi/swsignal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// The flags are written by one thread and read by another without a lock, so
// they are atomics; the procedure and its arguments change together under
// procMu so the thread never calls a new procedure with old arguments.
struct sw_thrd {
  char name[32];
  pthread_t handle;
  bool started;
  sw_signal_t* wakeSignal;
  // Given as the thread leaves its loop, so destroy can wait with a time limit, which pthread_join
  // lacks.
  sw_signal_t* exitSignal;
  std::mutex procMu;
  sw_thrd_proc_t proc;
  void* procArg1;
  int32_t procArg2;
  std::atomic<uint8_t> paused;
  std::atomic<uint8_t> busy;
  std::atomic<uint8_t> quit;
};

namespace {

std::atomic<int> g_namelessCount{0};

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// A cancelled thread unwinds its frames without their epilogues, so AddressSanitizer
// would keep their redzones poisoned under the thread's own exit code.
struct CancelUnpoison {
  ~CancelUnpoison() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    auto* here = static_cast<char*>(__builtin_frame_address(0));
    __asan_unpoison_memory_region(low, static_cast<size_t>(here - static_cast<char*>(low)));
  }
};
#endif

void* threadBody(void* arg) {
#if defined(__SANITIZE_ADDRESS__)
  CancelUnpoison unpoisonOnCancel;
#endif
  auto* t = static_cast<sw_thrd_t*>(arg);
  for (;;) {
    if (t->quit.load()) {
      {
        std::lock_guard lk(t->procMu);
        t->proc = nullptr;
        t->procArg1 = nullptr;
        t->procArg2 = 0;
      }
      sw_signal_give(t->exitSignal);
      return const_cast<char*>("thread normal exit.");
    }
    // A stop requested while paused still lets proc run once more; procs that
    // care check sw_thrd_isAlive first.
    if (t->paused.load()) sw_signal_wait(t->wakeSignal, -1);

    // Copied out so that proc runs without procMu held and may itself call sw_thrd_setProc, which
    // would otherwise deadlock.
    sw_thrd_proc_t proc;
    void* arg1;
    int32_t arg2;
    {
      std::lock_guard lk(t->procMu);
      proc = t->proc;
      arg1 = t->procArg1;
      arg2 = t->procArg2;
    }
    if (proc == nullptr) {
      // Without a procedure the thread looks again about every 1 ms, because sw_thrd_setProc gives
      // no wake-up.
      sw_signal_wait(t->wakeSignal, 1);
      continue;
    }
    t->busy.store(1);
    int32_t r = proc(arg1, arg2);
    t->busy.store(0);
    // A negative result leaves through the quit check at the loop head. A result of 250 waits up
    // to 250 ms, less if a resume gives the signal.
    if (r < 0)
      t->quit.store(1);
    else if (r > 0)
      sw_signal_wait(t->wakeSignal, r);
  }
}

// The thread must have been joined or never started. The destructor is called by hand because the
// object was built with placement new.
void releaseThrd(sw_thrd_t* t) {
  if (t->wakeSignal) sw_signal_destroy(t->wakeSignal);
  if (t->exitSignal) sw_signal_destroy(t->exitSignal);
  t->~sw_thrd();
  SW_FREE(t);
}

}  // namespace

extern "C" {

sw_thrd_t* sw_thrd_create(const char* name, int priority, int stackSize, sw_thrd_proc_t proc,
                          void* procArg1, int32_t procArg2) {
  void* mem = SW_CALLOC(sizeof(sw_thrd_t));
  if (mem == nullptr) return nullptr;
  auto* t = new (mem) sw_thrd_t{};
  if (name != nullptr)
    std::snprintf(t->name, sizeof t->name, "%s", name);
  else
    std::snprintf(t->name, 31, "nameless%d thread", g_namelessCount.fetch_add(1));

  t->wakeSignal = sw_signal_create();
  t->exitSignal = sw_signal_create();
  if (t->wakeSignal == nullptr || t->exitSignal == nullptr) {
    releaseThrd(t);
    return nullptr;
  }
  t->proc = proc;
  t->procArg1 = procArg1;
  t->procArg2 = procArg2;

  // The policy in the attributes only matters with explicit scheduling, which
  // is not requested: the call after the start is the one that counts, so an
  // unprivileged process still gets its thread.
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    releaseThrd(t);
    return nullptr;
  }
  bool ok = priority < 1 ? pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM) == 0
                         : pthread_attr_setschedpolicy(&attr, SCHED_RR) == 0;
  // A stackSize of 0 or less, or one the system refuses, makes creation fail; no default size is
  // used.
  ok = ok && stackSize > 0 && pthread_attr_setstacksize(&attr, static_cast<size_t>(stackSize)) == 0;
  if (ok) {
    // Set before pthread_create so the new thread finds itself paused on its first pass.
    t->paused.store(1);
    t->busy.store(0);
    t->quit.store(0);
    t->started = true;  // before the start, so the new thread sees it too
    ok = pthread_create(&t->handle, &attr, threadBody, t) == 0;
  }
  pthread_attr_destroy(&attr);
  if (!ok) {
    t->started = false;
    releaseThrd(t);
    return nullptr;
  }
  sched_param sp{};
  sp.sched_priority = priority;
  // The result is ignored: with priority 0, outside the SCHED_RR range on Linux, the call fails
  // and the thread keeps its inherited scheduling.
  pthread_setschedparam(t->handle, SCHED_RR, &sp);
  sleepMs(10);
  return t;
}

void sw_thrd_destroy(sw_thrd_t* thread, int timeoutMs) {
  if (thread == nullptr) return;
  if (thread->started) {
    thread->quit.store(1);
    sw_thrd_resume(thread);
    if (sw_signal_wait(thread->exitSignal, timeoutMs) != 0) {
      // Cancellation is deferred by default, so the join below lasts until the thread reaches a
      // cancellation point or ends by itself.
      int err = pthread_cancel(thread->handle);
      if (err != 0)
        sw_log_writeWithLevel(SW_LOG_ERROR, __FILE_NAME__, __LINE__,
                              "terminate %s error(errno=%d)!!", thread->name, err);
    }
    pthread_join(thread->handle, nullptr);
    thread->started = false;
    thread->handle = pthread_t{};
  }
  releaseThrd(thread);
}

// Returns -1 when the pause is set and 0 for null. A call of proc already under way is not
// interrupted.
int sw_thrd_pause(sw_thrd_t* thread) {
  if (thread == nullptr) return 0;
  // Swallow pending wake-ups, or the pause would be skipped by a stale one.
  while (sw_signal_wait(thread->wakeSignal, 0) == 0) sleepMs(1);
  thread->paused.store(1);
  return -1;
}

void sw_thrd_resume(sw_thrd_t* thread) {
  if (thread == nullptr) return;
  // paused is cleared first: in the other order the thread could use up the wake-up, see paused
  // still set and wait again.
  thread->paused.store(0);
  sw_signal_give(thread->wakeSignal);
}

// Turns 0 as soon as a stop is requested, even while proc is still running.
int sw_thrd_isAlive(sw_thrd_t* thread) {
  return thread != nullptr && thread->started && thread->quit.load() == 0 ? 1 : 0;
}

int sw_thrd_isRunning(sw_thrd_t* thread) {
  return sw_thrd_isAlive(thread) && thread->paused.load() == 0 ? 1 : 0;
}

int sw_thrd_isBusy(sw_thrd_t* thread) { return thread != nullptr ? thread->busy.load() : 0; }

int sw_thrd_setName(sw_thrd_t* thread, const char* name) {
  if (thread == nullptr || name == nullptr) return 0;
  std::memset(thread->name, 0, sizeof thread->name);
  // Copies at most 31 characters, so the zeroed last byte ends the text.
  std::strncpy(thread->name, name, sizeof thread->name - 1);
  return 1;
}

// buffer must hold 32 bytes, since the whole name array is copied whatever the text's length.
char* sw_thrd_getName(sw_thrd_t* thread, char* buffer) {
  if (thread == nullptr || buffer == nullptr) return nullptr;
  std::memcpy(buffer, thread->name, sizeof thread->name);
  return buffer;
}

int sw_thrd_setPriority(sw_thrd_t* thread, int priority) {
  if (thread == nullptr || !thread->started) return 0;
  sched_param sp{};
  sp.sched_priority = priority;
  return pthread_setschedparam(thread->handle, SCHED_RR, &sp) == 0 ? 1 : 0;
}

int sw_thrd_getPriority(sw_thrd_t* thread) {
  if (thread == nullptr || !thread->started) return -1;
  int policy = 0;
  sched_param sp{};
  if (pthread_getschedparam(thread->handle, &policy, &sp) != 0) return -1;
  return sp.sched_priority;
}

int sw_thrd_setProc(sw_thrd_t* thread, sw_thrd_proc_t proc, void* procArg1, int32_t procArg2) {
  if (thread == nullptr) return 0;
  std::lock_guard lk(thread->procMu);
  thread->proc = proc;
  thread->procArg1 = procArg1;
  thread->procArg2 = procArg2;
  return 1;
}

// The three values are read under one lock and so belong together; each output pointer may be
// null.
void sw_thrd_getProc(sw_thrd_t* thread, sw_thrd_proc_t* procOut, void** arg1Out, int32_t* arg2Out) {
  if (thread == nullptr) return;
  std::lock_guard lk(thread->procMu);
  if (procOut) *procOut = thread->proc;
  if (arg1Out) *arg1Out = thread->procArg1;
  if (arg2Out) *arg2Out = thread->procArg2;
}

int sw_thrd_delay(int ms) {
  if (ms < 0) return select(0, nullptr, nullptr, nullptr, nullptr);
  // Split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us.
  timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
  return select(0, nullptr, nullptr, nullptr, &tv);
}

}  // extern "C"
