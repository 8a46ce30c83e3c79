// tulo_run's report: the figures of one run as text on standard output and,
// with --json FILE, under stable keys (README, "The model runner").
#pragma once

#include <stdint.h>

#include <string>

#include "tools/run/run.h"

namespace tulo {
namespace run {

struct Report {
  std::string model;  // the file the model came from
  std::string mode;   // "queued" or "blocking"
  int inFlight = 1;
  int threads = 1;
  double initUs = 0;
  double openUs = 0;
  uint64_t deviceMemoryBytes = 0;
  uint64_t requests = 0;  // measured requests run
  uint64_t failures = 0;
  uint64_t mismatches = 0;
  const RunFigures* figures = nullptr;
};

void printReport(const Report& report);
// False with the reason in `why` when the file cannot be written.
bool writeJsonReport(const Report& report, const std::string& path, std::string* why);

}  // namespace run
}  // namespace tulo
