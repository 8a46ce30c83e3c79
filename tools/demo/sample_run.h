// The ordinary run: the sample model opened through the driver, requests
// queued and blocking, the model closed and the driver shut down, and a table
// of requests, failures, mismatches, latency and throughput per mode; with
// --profile, the profile of it all.
#pragma once

#include "tools/demo/options.h"

namespace tulo {
namespace demo {

// The exit status: 0 when every request succeeded with the right output.
int sampleRun(const Options& o);

}  // namespace demo
}  // namespace tulo
