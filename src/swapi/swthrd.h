/* Managed worker thread that calls one procedure over and over.
 *
 * proc contract: a negative result ends the thread; 0 asks to be called again at
 * once; n > 0 asks to be called again after n ms or when woken. Threads are
 * created paused: call sw_thrd_resume to let them work. */
#ifndef SWAPI_SWTHRD_H
#define SWAPI_SWTHRD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sw_thrd sw_thrd_t;
typedef int32_t (*sw_thrd_proc_t)(void* procArg1, int32_t procArg2);

sw_thrd_t* sw_thrd_create(const char* name, int priority, int stackSize, sw_thrd_proc_t proc,
                          void* procArg1, int32_t procArg2);
/* Stop handshake of timeoutMs, then cancel; joins and releases. Null ignored. */
void sw_thrd_destroy(sw_thrd_t* thread, int timeoutMs);
int sw_thrd_pause(sw_thrd_t* thread);
void sw_thrd_resume(sw_thrd_t* thread);
int sw_thrd_isAlive(sw_thrd_t* thread);
int sw_thrd_isRunning(sw_thrd_t* thread);
int sw_thrd_isBusy(sw_thrd_t* thread);
int sw_thrd_setName(sw_thrd_t* thread, const char* name);
char* sw_thrd_getName(sw_thrd_t* thread, char* buffer);
int sw_thrd_setPriority(sw_thrd_t* thread, int priority);
int sw_thrd_getPriority(sw_thrd_t* thread);
int sw_thrd_setProc(sw_thrd_t* thread, sw_thrd_proc_t proc, void* procArg1, int32_t procArg2);
void sw_thrd_getProc(sw_thrd_t* thread, sw_thrd_proc_t* procOut, void** arg1Out, int32_t* arg2Out);
/* Sleeps ms milliseconds (ms < 0: without end) with select(); its result. */
int sw_thrd_delay(int ms);

#ifdef __cplusplus
}
#endif

#endif
