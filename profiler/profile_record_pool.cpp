#include "profiler/profile_record_pool.h"

#include <sanitizer/asan_interface.h>
#include <stdlib.h>

#include <new>
#include <vector>

#include "common/tulo_mutex.h"

namespace tulo_profiler_internal {
namespace {

// Blocks a thread keeps for itself, and how many move to or from the depot at
// once.
constexpr size_t kCacheCapacity = 256;
constexpr size_t kTransferBatch = 128;
// Most blocks the depot keeps; beyond that they go back to the allocator.
constexpr size_t kDepotCapacity = 8192;

void* newBlock() {
  void* block = malloc(ProfileRecordPool::kBlockSize);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// A pooled block is poisoned, so that AddressSanitizer reports a record used
// after it was deleted.
void poison(void* block) { ASAN_POISON_MEMORY_REGION(block, ProfileRecordPool::kBlockSize); }
void unpoison(void* block) { ASAN_UNPOISON_MEMORY_REGION(block, ProfileRecordPool::kBlockSize); }

void freeBlock(void* block) {
  unpoison(block);
  free(block);
}

class Depot {
 public:
  // Moves up to `count` blocks into `out`; returns how many.
  size_t take(void** out, size_t count) TULO_EXCLUDES(mutex) {
    tulo::MutexLock lock(mutex);
    size_t n = 0;
    while (n < count && !blocks.empty()) {
      out[n++] = blocks.back();
      blocks.pop_back();
    }
    return n;
  }

  // Keeps what fits and frees the rest.
  void give(void* const* in, size_t count) TULO_EXCLUDES(mutex) {
    size_t kept = 0;
    {
      tulo::MutexLock lock(mutex);
      if (blocks.capacity() == 0) blocks.reserve(kDepotCapacity);
      while (kept < count && blocks.size() < kDepotCapacity) blocks.push_back(in[kept++]);
    }
    for (size_t i = kept; i < count; ++i) freeBlock(in[i]);
  }

 private:
  tulo::Mutex mutex;
  std::vector<void*> blocks TULO_GUARDED_BY(mutex);
};

// Lives for the whole process: threads may give their blocks back while the
// library is being unloaded.
Depot& depot() {
  static Depot* instance = new Depot();
  return *instance;
}

// A thread's own blocks. Plain data, so that it is usable at any point of the
// thread's life; the closer below hands the blocks to the depot when the
// thread ends, after which the thread uses the allocator directly.
struct ThreadCache {
  void* blocks[kCacheCapacity];
  size_t count;
  bool open;
  bool closed;
};

thread_local ThreadCache threadCache;

struct ThreadCacheCloser {
  ~ThreadCacheCloser() {
    depot().give(threadCache.blocks, threadCache.count);
    threadCache.count = 0;
    threadCache.closed = true;
  }
};

// The cache of the calling thread, or null once the thread is ending.
ThreadCache* openCache() {
  ThreadCache& cache = threadCache;
  if (cache.open) return cache.closed ? nullptr : &cache;
  static thread_local ThreadCacheCloser closer;  // registers the hand-back
  (void)closer;
  cache.open = true;
  return &cache;
}

}  // namespace

void* ProfileRecordPool::allocate(size_t size) {
  if (size > kBlockSize) return ::operator new(size);
  ThreadCache* cache = openCache();
  if (cache == nullptr) return newBlock();
  if (cache->count == 0) cache->count = depot().take(cache->blocks, kTransferBatch);
  void* block = cache->count > 0 ? cache->blocks[--cache->count] : newBlock();
  unpoison(block);
  return block;
}

void ProfileRecordPool::release(void* block, size_t size) {
  if (block == nullptr) return;
  if (size > kBlockSize) {
    ::operator delete(block);
    return;
  }
  ThreadCache* cache = openCache();
  if (cache == nullptr) {
    freeBlock(block);
    return;
  }
  poison(block);
  if (cache->count == kCacheCapacity) {
    cache->count -= kTransferBatch;
    depot().give(cache->blocks + cache->count, kTransferBatch);
  }
  cache->blocks[cache->count++] = block;
}

}  // namespace tulo_profiler_internal
