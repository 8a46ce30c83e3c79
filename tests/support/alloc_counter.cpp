/*
 * Replaces malloc, calloc, realloc, free and the C++ operators new and delete with versions that
 * raise one shared atomic counter per allocation and pass the work on to glibc. Plain operator new
 * is counted through malloc, while aligned new counts for itself. In a build with an address or
 * thread sanitizer the replacements drop out, and allocationCounting() tells callers so.
 */
#include "tests/support/alloc_counter.h"

#include <stddef.h>

#include <atomic>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TULO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TULO_SANITIZED 1
#endif
#endif

namespace tulo {
namespace test {
namespace {
// Initialised at compile time, so allocations made by static constructors before main are counted
// too.
std::atomic<uint64_t> gAllocations{0};
}  // namespace

#ifdef TULO_SANITIZED
bool allocationCounting() { return false; }
#else
bool allocationCounting() { return true; }
#endif

uint64_t allocationCount() { return gAllocations.load(std::memory_order_relaxed); }

void countAllocation() { gAllocations.fetch_add(1, std::memory_order_relaxed); }

}  // namespace test
}  // namespace tulo

#ifndef TULO_SANITIZED
// glibc's own allocator, under the names it keeps for programs that replace
// malloc.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
  tulo::test::countAllocation();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  tulo::test::countAllocation();
  return __libc_calloc(count, size);
}
// Counts one per call, even when the block is resized in place; free never lowers the count.
void* realloc(void* p, size_t size) {
  tulo::test::countAllocation();
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}

// Asks for one byte when size is 0, since operator new must return a non-null pointer and
// malloc(0) may return null.
void* operator new(size_t size) {
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
// Calls __libc_memalign directly, past the malloc above, so it has to count here.
void* operator new(size_t size, std::align_val_t align) {
  tulo::test::countAllocation();
  void* p = __libc_memalign(static_cast<size_t>(align), size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
#endif
