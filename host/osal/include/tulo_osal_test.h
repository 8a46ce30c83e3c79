// Test hooks of the host OS abstraction (never present on a device).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/tulo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes the n-th tulo_mem_allocate call from now fail (n = 1: the next one);
// 0 cancels a pending failure.
TULO_OUTSIDE_API void forTest_tulo_mem_fail_nth(int n);
// Number of allocations made by tulo_mem_allocate and not yet freed.
TULO_OUTSIDE_API size_t forTest_tulo_mem_live_count(void);
// Bytes of those allocations (each rounded up to whole pages, as allocated).
TULO_OUTSIDE_API uint64_t forTest_tulo_mem_live_bytes(void);
// Makes the n-th os_thread_create call from now fail (n = 1: the next one);
// 0 cancels a pending failure.
TULO_OUTSIDE_API void forTest_os_thread_create_fail_nth(int n);
// Number of threads started by os_thread_create and not yet waited for.
TULO_OUTSIDE_API size_t forTest_os_thread_live_count(void);
// Timeout of os_cond_wait in milliseconds (default 100); returns the old value.
TULO_OUTSIDE_API int forTest_os_cond_set_timeout_ms(int ms);

#ifdef __cplusplus
}
#endif
