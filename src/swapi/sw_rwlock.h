/* Process-private read-write lock. */
#ifndef SWAPI_SW_RWLOCK_H
#define SWAPI_SW_RWLOCK_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sw_rwlock sw_rwlock_t;

sw_rwlock_t* sw_rwlock_create(void);
void sw_rwlock_destroy(sw_rwlock_t* lock);
/* As sw_mutex_lock, for shared and exclusive access. */
int sw_rwlock_rdlock(sw_rwlock_t* lock, int ms);
int sw_rwlock_wrlock(sw_rwlock_t* lock, int ms);
int sw_rwlock_unlock(sw_rwlock_t* lock);

#ifdef __cplusplus
}
#endif

#endif
