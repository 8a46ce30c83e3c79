// Pinning a benchmark's calling thread to a vCPU. A thread started while the
// caller is pinned takes the same affinity, so a benchmark places the threads
// it starts (a watcher's worker, the driver's pipeline) by pinning itself first.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace tulo {
namespace bench {

inline bool pinCallingThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// Puts the calling thread back where it was allowed to run.
class AffinityRestorer {
 public:
  AffinityRestorer() {
    CPU_ZERO(&original);
    pthread_getaffinity_np(pthread_self(), sizeof(original), &original);
  }
  ~AffinityRestorer() { pthread_setaffinity_np(pthread_self(), sizeof(original), &original); }
  AffinityRestorer(const AffinityRestorer&) = delete;
  AffinityRestorer& operator=(const AffinityRestorer&) = delete;

 private:
  cpu_set_t original;
};

}  // namespace bench
}  // namespace tulo
