/*
 * Looks up and validates parts of a model description and turns the whole into a host model.
 * buildModel relies on the description being consistent already: it passes ids, sizes and names on
 * without checking them.
 */
#include "tools/run/model.h"

#include <algorithm>

namespace tulo {
namespace run {

namespace {
// customOperationNames() spells out the same names for messages, so a change here must be made
// there too.
const char* const kCustomOperations[] = {"DSP_PRE_BGR_TO_BGRX", "DSP_PRE_BGR_TO_BGRX_DIV_1M",
                                         "DSP_POST_DEQUANT_SOFTMAX", "DSP_DETECTION"};
}  // namespace

// Binary search, so operands must be in ascending id order. With ids 1, 4 and 9, asking for 5
// lands on 9 and gives null. The pointer is into the vector and ends with any reallocation.
const OperandSpec* ModelSpec::operand(int id) const {
  auto it = std::lower_bound(operands.begin(), operands.end(), id,
                             [](const OperandSpec& o, int v) { return o.id < v; });
  return it != operands.end() && it->id == id ? &*it : nullptr;
}

size_t ModelSpec::customOperations() const {
  return static_cast<size_t>(std::count_if(operations.begin(), operations.end(),
                                           [](const OperationSpec& o) { return o.name != "DSP"; }));
}

bool isCustomOperation(const std::string& name) {
  return std::find(std::begin(kCustomOperations), std::end(kCustomOperations), name) !=
         std::end(kCustomOperations);
}

const char* customOperationNames() {
  return "DSP_PRE_BGR_TO_BGRX, DSP_PRE_BGR_TO_BGRX_DIV_1M, DSP_POST_DEQUANT_SOFTMAX, "
         "DSP_DETECTION";
}

bool validOperandName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength || name[0] == '.') return false;
  // buildModel adds its own operands under these two names.
  if (name == "DSP_BINARY" || name == "DSP_NAME") return false;
  // Explicit ranges keep the test independent of the locale, and '/' is refused, so a name cannot
  // form a path.
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::unique_ptr<host::BuiltModel> buildModel(const ModelSpec& spec, std::string* why) {
  host::ModelBuilder b(spec.modelId, spec.subTaskId);
  for (const OperandSpec& o : spec.operands) {
    // Set before every operand so that ids with gaps are kept as described.
    b.setNextOperandId(o.id);
    b.addDeviceOperand(o.name, o.size, o.shape);
  }
  const int package = b.addHostOperand("DSP_BINARY", spec.package);
  const int name = b.addTextOperand("DSP_NAME", spec.dspName);
  for (const OperationSpec& op : spec.operations) {
    if (op.name == "DSP") {
      // The DSP operation takes the package and the name ahead of its feature maps: inputs {3}
      // become {package, name, 3}.
      std::vector<int> inputs{package, name};
      inputs.insert(inputs.end(), op.inputs.begin(), op.inputs.end());
      b.addOperation(op.name, inputs, op.outputs);
    } else {
      b.addOperation(op.name, op.inputs, op.outputs, op.params);
    }
  }
  if (spec.sharedMemory > 0) b.addSharedMemory(spec.sharedMemory);
  b.setSubTaskInputs(spec.inputs);
  std::unique_ptr<host::BuiltModel> built = b.build();
  if (built == nullptr) *why = "the host model could not be built (out of device memory?)";
  return built;
}

}  // namespace run
}  // namespace tulo
