/* Counting signal (process-private semaphore, initial count 0). */
#ifndef SWAPI_SWSIGNAL_H
#define SWAPI_SWSIGNAL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sw_signal sw_signal_t;

sw_signal_t* sw_signal_create(void);
void sw_signal_destroy(sw_signal_t* signal);
/* Adds one to the count; 0 on success. */
int sw_signal_give(sw_signal_t* signal);
/* Takes one from the count: ms < 0 waits without end, ms >= 0 polls every 1 ms.
 * 0 on success, -1 on time-out (errno ETIMEDOUT) or failure. */
int sw_signal_wait(sw_signal_t* signal, int ms);

#ifdef __cplusplus
}
#endif

#endif
