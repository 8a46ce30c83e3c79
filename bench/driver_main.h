// What the benchmarks of the driver on the DSP simulator do in main(): WARN
// and above logged, the simulator's DSP architecture set unless the
// environment names one, then the benchmarks asked for on the command line.
#pragma once

#include <android/log.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

namespace tulo {
namespace bench {

inline int runDriverBenchmarks(int argc, char** argv) {
  __android_log_set_minimum_priority(ANDROID_LOG_WARN);
  setenv("IVO_DSP_ARCH", "host-simulator", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
}  // namespace tulo
