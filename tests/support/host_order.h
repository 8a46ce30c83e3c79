// Random host orders against the driver: several host threads choose at
// random among OpenModel (two host models share each id), queued and blocking
// ExecuteTask, CloseModel and, in some rounds, Shutdown + Init from a thread of
// its own; completion functions call back into the driver; in some rounds the
// driver's stages are profiled. Everything the host saw is checked against
// what the driver promises:
//   - no request is reported twice, nor one whose ExecuteTask refused it, nor
//     one after the Shutdown that ended its epoch has returned;
//   - every accepted request is reported, except those a Shutdown discarded
//     while they were queued; a blocking one before ExecuteTask returns, with
//     the right output;
//   - every accepted open is reported once, unless a Shutdown discarded it;
//   - after the last Shutdown nothing is loaded on the DSP and no device
//     memory, device reference or file descriptor is left;
//   - afterwards the driver opens and runs a model.
// A watchdog ends the process, after printing what every host thread was
// doing, when a call has not returned within `stuckSeconds`.
//
// A round is reproducible from its seed: the seed fixes every thread's
// choices (the interleaving is the machine's).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace tulo {
namespace test {

struct HostOrderOptions {
  uint64_t seed = 1;
  double seconds = 1.0;      // how long the host threads send random calls
  int hostThreads = 4;
  bool shutdowns = false;    // a fifth thread shuts the driver down and starts it again
  bool profiled = false;     // the driver's stages are profiled
  int stuckSeconds = 10;     // a call taking longer ends the process
  bool verbose = false;      // a line per round on stdout

  // The choices of a round drawn from its seed.
  static HostOrderOptions fromSeed(uint64_t seed, double seconds);
};

struct HostOrderReport {
  std::vector<std::string> faults;  // empty when the round held
  // What the round did.
  uint64_t calls = 0;
  uint64_t accepted = 0;     // requests ExecuteTask accepted
  uint64_t reported = 0;     // completions the host received
  uint64_t discarded = 0;    // accepted requests a Shutdown discarded
  uint64_t opens = 0;        // opens accepted
  uint64_t closes = 0;       // closes that returned 0
  uint64_t shutdowns = 0;
  uint64_t nested = 0;       // calls made from completion functions

  std::string summary() const;
};

// Runs one round on the process's driver. The driver must be shut down (or
// never started) on entry and is shut down again on return.
HostOrderReport runHostOrderRound(const HostOrderOptions& options);

}  // namespace test
}  // namespace tulo
