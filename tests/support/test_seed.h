// The seed of a test's random orders: TULO_TEST_SEED when set (to replay a
// run), else a fresh one. Print it, so that a failure can be replayed.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <random>

namespace tulo {
namespace test {

inline uint64_t freshSeed() {
  if (const char* fixed = getenv("TULO_TEST_SEED")) return strtoull(fixed, nullptr, 10);
  return std::random_device{}();
}

}  // namespace test
}  // namespace tulo
