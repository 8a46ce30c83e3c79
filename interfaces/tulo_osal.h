// The host runtime's OS abstraction library (libtulo_osal): threads, mutexes,
// conditions and device memory.
#pragma once

#include <stdint.h>

#include "interfaces/tulo_export.h"
#include "interfaces/tulo_memory.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opaque objects owned by the caller; zero-filled storage means "not
// initialised". The storage is large enough for every platform's primitives.
typedef struct os_mutex {
  uint64_t opaque[8];
} os_mutex_t;

typedef struct os_cond {
  uint64_t opaque[10];
} os_cond_t;

typedef uint64_t os_thread_t;  // 0 never names a thread

typedef unsigned (*os_thread_routine_t)(void* arg);

// Results: 0 success; os_cond_wait returns OS_COND_TIMEOUT when its own
// timeout ran out; other non-zero values are failures.
#define OS_COND_TIMEOUT 13

TULO_OUTSIDE_API int os_mutex_init(os_mutex_t* mutex, int attr);
TULO_OUTSIDE_API int os_mutex_lock(os_mutex_t* mutex);
TULO_OUTSIDE_API int os_mutex_unlock(os_mutex_t* mutex);
TULO_OUTSIDE_API int os_mutex_destroy(os_mutex_t* mutex);

TULO_OUTSIDE_API int os_cond_init(os_cond_t* cond, int attr);
TULO_OUTSIDE_API int os_cond_signal(os_cond_t* cond);
// Releases `mutex` (held by the caller) while waiting and holds it again on
// return: 0 when signalled, OS_COND_TIMEOUT when the wait's timeout ran out.
TULO_OUTSIDE_API int os_cond_wait(os_cond_t* cond, os_mutex_t* mutex);
TULO_OUTSIDE_API int os_cond_destroy(os_cond_t* cond);

// Starts `routine(arg)` on a new thread called `name`; stores its id in `*id`.
// The two integers (priority and stack size on a device) must be 0 here.
TULO_OUTSIDE_API int os_thread_create(os_thread_routine_t routine, void* arg, int priority,
                                      int stackSize, const char* name, os_thread_t* id);
// Returns once the thread has ended.
TULO_OUTSIDE_API int os_thread_wait(os_thread_t id);

// Allocates shareable device memory of `mem->size` bytes (`mem->type` must be
// TULO_MEM_TYPE_ION): fills `fd`, `buf` and the real (page-rounded) `size`.
TULO_OUTSIDE_API int tulo_mem_allocate(tulo_memory_t* mem);
// Releases memory filled by tulo_mem_allocate.
TULO_OUTSIDE_API int tulo_mem_free(tulo_memory_t* mem);

#ifdef __cplusplus
}
#endif
