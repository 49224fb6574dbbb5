/* Accounting memory pool carved out of one caller-supplied buffer.
 *
 * Conventions: opaque handles; results 0 or a count on success, negative on
 * failure, null from failed constructors. Every driver-level allocation goes
 * through sw_xmalloc/sw_xcalloc/sw_xfree (or the SW_* macros), which use the
 * global pool g_hSwHeap when it is set and the system allocator otherwise. */
#ifndef SWAPI_SWMEM_H
#define SWAPI_SWMEM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sw_mem sw_mem_t;

/* Called once per live block by sw_mem_check: file base name, line, user
 * address, size, user value. */
typedef void (*sw_mem_visitor_t)(const char* file, int line, void* addr, int size, void* user);

/* The process-wide pool; null unless sw_heap_init made one. */
extern sw_mem_t* g_hSwHeap;

sw_mem_t* sw_mem_create(void* buffer, int size, int alignment);
void sw_mem_destroy(sw_mem_t* pool);
void sw_mem_reset(sw_mem_t* pool);
void* sw_mem_alloc(sw_mem_t* pool, int size, const char* file, int line);
void* sw_mem_calloc(sw_mem_t* pool, int size, const char* file, int line);
char* sw_mem_strdup(sw_mem_t* pool, const char* text, const char* file, int line);
void sw_mem_free(sw_mem_t* pool, void* addr, const char* file, int line);
void* sw_mem_realloc(sw_mem_t* pool, void* addr, int size, const char* file, int line);
int sw_mem_check(sw_mem_t* pool, sw_mem_visitor_t visitor, void* user);
int sw_mem_getTotalSize(sw_mem_t* pool);

int sw_heap_init(void* buffer, int size, int alignment);
void sw_heap_exit(void);
int sw_heap_check(sw_mem_visitor_t visitor, void* user);
int sw_heap_getTotalSize(void);

/* The pool-or-system rule in one place. */
void* sw_xmalloc(size_t size, const char* file, int line);
void* sw_xcalloc(size_t size, const char* file, int line);
void sw_xfree(void* addr, const char* file, int line);

#define SW_MALLOC(size) sw_xmalloc((size), __FILE__, __LINE__)
#define SW_CALLOC(size) sw_xcalloc((size), __FILE__, __LINE__)
#define SW_FREE(addr) sw_xfree((addr), __FILE__, __LINE__)

#ifdef __cplusplus
}
#endif

#endif
