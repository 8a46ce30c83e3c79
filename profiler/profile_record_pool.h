// Memory of profile records, recycled.
//
// Profiled threads allocate records and the watcher's worker frees them, so
// with the general allocator every record crosses threads: the allocator's
// lock is contended and freed memory is handed back and faulted in again. The
// pool keeps record-sized blocks instead: each thread has a small cache of its
// own, and blocks move between the caches and a shared depot in batches, so a
// profiled thread normally allocates without a lock.
// Unmeasured against malloc (path: profiler_bench BM_FinishWith100kQueued); kept: cross-thread.
//
// Private to the profiler library.
#pragma once

#include <stddef.h>

namespace tulo_profiler_internal {

class ProfileRecordPool {
 public:
  // Every record class fits in one block (checked where they are defined).
  static constexpr size_t kBlockSize = 192;

  // A block of `size` bytes; larger sizes come from the general allocator.
  static void* allocate(size_t size);
  // Gives back a block obtained from allocate with the same `size`.
  static void release(void* block, size_t size);
};

}  // namespace tulo_profiler_internal
