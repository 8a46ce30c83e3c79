// The soak mode: three models opened and closed in rounds under queued and
// blocking requests from three host threads, with resident memory and open
// file descriptors after the first round and at the end.
#pragma once

#include "tools/demo/options.h"

namespace tulo {
namespace demo {

// Starts the driver, soaks for o.soakSeconds, stops it; the exit status (0
// when every request and every open and close succeeded with no descriptor
// left open).
int soak(const Options& o);

}  // namespace demo
}  // namespace tulo
