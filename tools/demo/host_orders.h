// The demo runner's --host-orders mode: rounds of random host orders against
// the driver for a given time, each round checked (tests/support/host_order.h).
#pragma once

#include "tools/demo/options.h"

namespace tulo {
namespace demo {

// 0 when every round held, 1 otherwise.
int hostOrders(const Options& o);

}  // namespace demo
}  // namespace tulo
