// The host runtime's device-memory record, exchanged with the model library,
// the OS abstraction, the adaptor and the CPU kernels.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
  TULO_MEM_TYPE_ION = 0,   // dma-buf memory named by `fd`, CPU address in `buf`
  TULO_MEM_TYPE_HEAP = 1,  // user heap memory, CPU address in `heapVa`
};

typedef struct _tulo_memory {
  uint32_t type;  // TULO_MEM_TYPE_*
  uint32_t reserved;
  uint64_t size;   // byte size; set by the caller before an allocation
  uint64_t size2;  // second size (a model's shared-memory size)
  union {
    int32_t fd;    // ION: descriptor handed to the DSP
    void* heapVa;  // heap: CPU address
  };
  void* buf;  // ION: CPU address
} tulo_memory_t;

#ifdef __cplusplus
static_assert(sizeof(_tulo_memory) == 40, "_tulo_memory is a 40-byte record");
static_assert(offsetof(_tulo_memory, type) == 0, "type at 0");
static_assert(offsetof(_tulo_memory, size) == 8, "size at 8");
static_assert(offsetof(_tulo_memory, size2) == 16, "size2 at 16");
static_assert(offsetof(_tulo_memory, fd) == 24, "fd at 24");
static_assert(offsetof(_tulo_memory, heapVa) == 24, "heapVa shares fd's place");
static_assert(offsetof(_tulo_memory, buf) == 32, "buf at 32");
#endif
