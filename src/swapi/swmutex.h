/* Error-checking, non-recursive mutex. */
#ifndef SWAPI_SWMUTEX_H
#define SWAPI_SWMUTEX_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sw_mutex sw_mutex_t;

sw_mutex_t* sw_mutex_create(void);
void sw_mutex_destroy(sw_mutex_t* mutex);
/* ms < 0: waits without limit and returns the lock's own result; ms >= 0: timed
 * lock against a real-time deadline, 0 or -1. */
int sw_mutex_lock(sw_mutex_t* mutex, int ms);
int sw_mutex_unlock(sw_mutex_t* mutex);

#ifdef __cplusplus
}
#endif

#endif
