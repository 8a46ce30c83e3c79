// The two request modes of the ordinary run: queued, with eight requests in
// flight, and blocking; every output is checked against the sample model's
// reference, and each request's latency is kept.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/support/sample_model.h"
#include "ud/user_driver.h"

namespace tulo {
namespace demo {

// What the driver reported back, from whichever thread.
struct Reports {
  std::mutex mutex;
  std::condition_variable cv;
  bool opened = false;
  int openResult = 0;
  std::deque<std::pair<uint64_t, int>> done;  // request id, result
};
Reports& reports();

// The host's completion functions, which file into reports().
unsigned onOpen(void*, int result, int);
unsigned onRequest(void* requestId, int, int result);

struct ModeResult {
  const char* name;
  int requests = 0;
  int failures = 0;
  int mismatches = 0;
  std::vector<double> latencyUs;
  double seconds = 0;
};

// `n` requests on the open sample model `m`, ids from `firstId` on.
ModeResult runQueued(ud::UserDriver* d, test::SampleModel& m, int n, uint64_t firstId);
ModeResult runBlocking(ud::UserDriver* d, test::SampleModel& m, int n, uint64_t firstId);

}  // namespace demo
}  // namespace tulo
