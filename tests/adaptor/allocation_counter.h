// Counts the heap allocations of the whole program, on every thread: each
// malloc, calloc and realloc that hands out a new block (operator new
// allocates through malloc, so it is counted too). The program that links
// allocation_counter.cpp gets the counting allocator; sanitized builds,
// whose allocator belongs to the sanitizer, count nothing.
#pragma once

#include <stdint.h>

namespace tulo {
namespace test {

// False where nothing is counted (sanitized builds).
bool allocationsCounted();
// Allocations since the program started.
uint64_t allocationCount();

}  // namespace test
}  // namespace tulo
