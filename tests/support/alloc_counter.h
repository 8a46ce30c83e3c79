// Counts the heap allocations of the whole program (every thread, every
// library): malloc, calloc, realloc and the C++ operators new go through a
// counter. Linked into a program, it replaces the allocator's entry points, so
// it is only present in builds without a sanitizer (whose own allocator must
// stay); there allocationCounting() is false and the count stays 0.
#pragma once

#include <stdint.h>

namespace tulo {
namespace test {

bool allocationCounting();
// Allocations made since the program started.
uint64_t allocationCount();

}  // namespace test
}  // namespace tulo
