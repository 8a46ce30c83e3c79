// The driver under random host orders (tests/support/host_order.h): rounds of
// seeded random calls from several host threads, each checked against what the
// host saw. The run prints every round's seed; to replay one round:
//   TULO_HOST_ORDER_SEED=<seed> TULO_HOST_ORDER_SECONDS=<round length> driver_host_order_test
// TULO_HOST_ORDER_SECONDS sets the length of the whole run (default 4 s), and
// TULO_HOST_ORDER_ROUND the length of one round (default 1.5 s).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <random>
#include <string>

#include "tests/support/host_order.h"

namespace tulo {
namespace test {
namespace {

double envSeconds(const char* name, double fallback) {
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const double value = strtod(text, nullptr);
  return value > 0 ? value : fallback;
}

uint64_t baseSeed() {
  const char* text = getenv("TULO_HOST_ORDER_SEED");
  if (text != nullptr && *text != '\0') return strtoull(text, nullptr, 10);
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

void expectHeld(const HostOrderOptions& options, const HostOrderReport& report) {
  for (const std::string& f : report.faults) ADD_FAILURE() << f;
  if (!report.faults.empty()) {
    printf("replay: TULO_HOST_ORDER_SEED=%llu TULO_HOST_ORDER_SECONDS=%.1f\n",
           static_cast<unsigned long long>(options.seed), options.seconds);
  }
  // The round really exercised the driver.
  EXPECT_GT(report.accepted, 0u);
  EXPECT_GT(report.reported, 0u);
}

TEST(DriverHostOrders, RandomOrdersKeepEveryPromise) {
  const double total = envSeconds("TULO_HOST_ORDER_SECONDS", 4.0);
  const double round = std::min(total, envSeconds("TULO_HOST_ORDER_ROUND", 1.5));
  const uint64_t seed = baseSeed();
  printf("host orders: base seed %llu, %.1f s in rounds of %.1f s\n",
         static_cast<unsigned long long>(seed), total, round);
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int64_t>(total * 1000));
  uint64_t i = 0;
  do {
    HostOrderOptions options = HostOrderOptions::fromSeed(seed + i++, round);
    options.verbose = true;
    HostOrderReport report = runHostOrderRound(options);
    expectHeld(options, report);
    if (!report.faults.empty()) break;
  } while (std::chrono::steady_clock::now() < end);
}

// Shutdowns and profiled stages in one round, whatever the seeds above drew.
TEST(DriverHostOrders, ShutdownsWhileStagesAreProfiled) {
  HostOrderOptions options = HostOrderOptions::fromSeed(baseSeed(), 1.5);
  options.shutdowns = true;
  options.profiled = true;
  options.verbose = true;
  HostOrderReport report = runHostOrderRound(options);
  expectHeld(options, report);
  EXPECT_GT(report.shutdowns, 0u);
}

}  // namespace
}  // namespace test
}  // namespace tulo
