// The model tulo_run opens: a description read from a model JSON file
// (model_json.cpp) or derived from a package alone (package_model.cpp), and
// the host model built from it.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/model/include/tulo_model_builder.h"
#include "ud/dsp/dsp_model_package.h"

namespace tulo {
namespace run {

// Bounds of a description.
constexpr size_t kMaxOperands = 1024;
constexpr int kMaxOperandId = 65535;
constexpr size_t kMaxOperations = 64;
constexpr size_t kMaxOperationOperands = 64;
constexpr size_t kMaxParams = 64;
constexpr size_t kMaxNameLength = 63;
constexpr uint32_t kMaxOperandBytes = 256u << 20;
constexpr uint64_t kMaxModelBytes = 1ull << 30;  // all operands together
constexpr uint64_t kMaxPackageBytes = 256u << 20;
constexpr uint32_t kMaxSharedMemory = 256u << 20;
// The highest model mode the open accepts.
using ud::dsp::kMaxModelMode;

struct OperandSpec {
  int id = 0;
  std::string name;
  uint32_t size = 0;
  TuloShape shape{1, 1, 1, 1};
};

struct OperationSpec {
  std::string name;          // "DSP" or a custom operation
  std::vector<int> inputs;   // for "DSP": the feature maps only
  std::vector<int> outputs;
  std::vector<uint8_t> params;  // a FlexBuffers map; empty for "DSP"
};

struct ModelSpec {
  std::string source;  // the file it was read from
  uint32_t modelId = 1;
  uint32_t subTaskId = 1;
  int32_t mode = 0;
  uint32_t sharedMemory = 0;  // bytes; 0: none
  std::vector<OperandSpec> operands;  // ascending ids
  std::vector<OperationSpec> operations;
  std::vector<uint8_t> package;  // the DSP operation's package
  std::string packagePath;
  std::string dspName;
  // Operand ids of the sub-task's inputs (what a request fills) and of the
  // results a request gives back, in order.
  std::vector<int> inputs;
  std::vector<int> outputs;

  const OperandSpec* operand(int id) const;
  size_t customOperations() const;
};

// Custom operations the driver runs on the CPU.
bool isCustomOperation(const std::string& name);
const char* customOperationNames();  // for messages

// Whether `name` may name an operand: 1 to kMaxNameLength characters of
// letters, digits, '_', '-' and '.', not starting with '.' (it becomes a file
// name), and not one of the names the runner gives the package operands.
bool validOperandName(const std::string& name);

// Builds the host model: every operand with a device buffer of its size and
// its id, then the package and the name, the operations in order and the
// shared memory. Null (with the reason) when the host runtime's stand-in
// cannot build it.
std::unique_ptr<host::BuiltModel> buildModel(const ModelSpec& spec, std::string* why);

}  // namespace run
}  // namespace tulo
