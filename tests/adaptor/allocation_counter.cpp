// The counting allocator: glibc's own allocator behind malloc, calloc,
// realloc and free, with one relaxed counter in front. aligned_alloc,
// posix_memalign and memalign stay glibc's; their blocks are freed through
// the free below, which hands them back to glibc.
#include "tests/adaptor/allocation_counter.h"

#include <stddef.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TULO_ALLOC_COUNTER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define TULO_ALLOC_COUNTER_SANITIZED 1
#endif
#endif

namespace {
std::atomic<uint64_t> gAllocations{0};
}  // namespace

namespace tulo {
namespace test {

#ifdef TULO_ALLOC_COUNTER_SANITIZED
bool allocationsCounted() { return false; }
#else
bool allocationsCounted() { return true; }
#endif

uint64_t allocationCount() { return gAllocations.load(std::memory_order_relaxed); }

}  // namespace test
}  // namespace tulo

#ifndef TULO_ALLOC_COUNTER_SANITIZED
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}

void free(void* p) noexcept { __libc_free(p); }
}
#endif
