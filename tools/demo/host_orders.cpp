/*
 * Runs rounds with consecutive seeds until the time is up or a round reports faults, then prints
 * the command that replays from that round's seed.
 */
#include "tools/demo/host_orders.h"

#include <chrono>
#include <random>

#include "tests/support/host_order.h"

namespace tulo {
namespace demo {

int hostOrders(const Options& o) {
  uint64_t seed = o.seed;
  // Seed 0 means none was given; two draws fill the 64 bits.
  if (seed == 0) {
    std::random_device device;
    seed = (static_cast<uint64_t>(device()) << 32) ^ device();
  }
  std::printf("host orders for %d s from seed %llu\n", o.hostOrderSeconds,
              static_cast<unsigned long long>(seed));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.hostOrderSeconds);
  int rounds = 0;
  // The clock is read only between rounds, so at least one round runs and the last may end past
  // the deadline.
  do {
    test::HostOrderOptions options = test::HostOrderOptions::fromSeed(seed++, 1.5);
    options.verbose = true;
    const test::HostOrderReport report = test::runHostOrderRound(options);
    ++rounds;
    if (!report.faults.empty()) {
      for (const std::string& f : report.faults) std::printf("FAULT: %s\n", f.c_str());
      std::printf("replay: tulo_demo --host-orders 1 --seed %llu\n",
                  static_cast<unsigned long long>(options.seed));
      return 1;
    }
  } while (std::chrono::steady_clock::now() < end);
  std::printf("host orders: %d rounds held\n", rounds);
  return 0;
}

}  // namespace demo
}  // namespace tulo
