// What tulo_run does with a request's outputs: writes them to
// DIR/Result_<n>/<operand name>.raw (--output_dir) or compares them with a
// folder of the same layout (--expect).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/run/model.h"

namespace tulo {
namespace run {

// One request's outputs, in ModelSpec::outputs order.
using RequestOutputs = std::vector<std::vector<uint8_t>>;

// The file of output `operand` of request `request` under `dir`.
std::string outputPath(const std::string& dir, uint64_t request, const std::string& operand);

// Writes the outputs of request `request`; false with the reason in `why`.
bool writeOutputs(const std::string& dir, uint64_t request, const ModelSpec& spec,
                  const RequestOutputs& outputs, std::string* why);

// Before the run: `dir` holds an expected file of the right size for every
// output of requests 0 to count - 1, and with a tolerance every output is
// float32 data. False with a one-line reason in `why`.
bool checkExpected(const std::string& dir, const ModelSpec& spec, uint64_t count,
                   double tolerance, std::string* why);

struct Mismatch {
  uint64_t request;
  std::string operand;
  uint64_t offset;  // bytes
  std::string expected;
  std::string got;
};

// Compares request `request`'s outputs with the expected files: byte for
// byte, or with `tolerance` >= 0 as float32 values within it (NaN matches
// NaN). Appends at most `room` mismatches to `found` and returns how many
// values differ.
uint64_t compareOutputs(const std::string& dir, uint64_t request, const ModelSpec& spec,
                        const RequestOutputs& outputs, double tolerance, size_t room,
                        std::vector<Mismatch>* found);

}  // namespace run
}  // namespace tulo
