/*
 * Reads a DSP package file, has it inspected and builds a model spec with a single operation from
 * its table. packageModel goes through readPackage, so a package the inspector refuses yields no
 * model; the limits tested afterwards are the runner's own. A false return can leave the spec
 * partly filled, so it is to be used only after true.
 */
#include "tools/run/package_model.h"

#include <cutils/properties.h>

#include <algorithm>
#include <cstdlib>

#include "tools/common/tool_support.h"

namespace tulo {
namespace run {

using ud::dsp::PackageInspection;
using ud::dsp::PackageOperand;

// property_get returns the length of the value, so an unset or empty property gives false. The
// number is cut to 8 bits before the test: 1 gives true, 0 or text without a leading number gives
// false, and 256 wraps to 0 and gives false too.
bool firmwareParsesGraph() {
  char value[PROPERTY_VALUE_MAX] = {};
  if (property_get("vendor.qvr.dsp_fwparser", value, nullptr) <= 0) return false;
  return static_cast<uint8_t>(std::atoi(value)) != 0;
}

// An empty file is not turned away here: the inspector gets a null pointer with size 0 and its
// verdict decides.
bool readPackage(const std::string& path, std::vector<uint8_t>* bytes,
                 PackageInspection* inspection, std::string* why) {
  if (!tools::readFile(path, kMaxPackageBytes, bytes, why)) return false;
  *inspection = ud::dsp::inspectDspModelPackage(bytes->empty() ? nullptr : bytes->data(),
                                                bytes->size(), firmwareParsesGraph());
  if (!inspection->verdict.ok) {
    const ud::dsp::PackageVerdict& v = inspection->verdict;
    *why = path + ": the driver refuses this package: " +
           (v.entry >= 0 ? "entry[" + std::to_string(v.entry) + "] " : std::string()) + v.what +
           " (tulo_package_inspect shows its table)";
    return false;
  }
  return true;
}

bool packageModel(const std::string& path, ModelSpec* spec, std::string* why) {
  PackageInspection inspection;
  if (!readPackage(path, &spec->package, &inspection, why)) return false;
  spec->source = path;
  spec->packagePath = path;
  // The file name without its folders but with its extension: /data/net.bin gives net.bin, and a
  // path without a slash is taken whole.
  std::string stem = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (stem.size() > kMaxNameLength) stem.resize(kMaxNameLength);
  spec->dspName = stem;
  // Without a shared entry, sharedMemory keeps the value the spec came with.
  if (inspection.sharedEntry >= 0) spec->sharedMemory = inspection.sharedSize;
  if (spec->sharedMemory > kMaxSharedMemory) {
    *why = path + ": the package asks for " + std::to_string(spec->sharedMemory) +
           " bytes of shared memory, more than the " + std::to_string(kMaxSharedMemory) +
           " this runs";
    return false;
  }

  OperationSpec dsp;
  dsp.name = "DSP";
  uint64_t total = 0;
  // Adds one table entry to the spec and its id to ids. The size is bounded before it enters total
  // and before the cast to int32_t for the shape. An input entry for operand 7 with 1024 bytes
  // becomes IFM_7 of shape 1x1x1x1024.
  auto add = [&](const PackageOperand& p, const char* prefix, std::vector<int>* ids) {
    if (p.operand < 0 || p.operand > kMaxOperandId) {
      *why = path + ": entry[" + std::to_string(p.entry) + "] binds operand " +
             std::to_string(p.operand) + ", outside the ids 0 to " +
             std::to_string(kMaxOperandId) + " this runs";
      return false;
    }
    if (p.size == 0 || p.size > kMaxOperandBytes) {
      *why = path + ": entry[" + std::to_string(p.entry) + "] has " + std::to_string(p.size) +
             " bytes; an operand has 1 to " + std::to_string(kMaxOperandBytes);
      return false;
    }
    total += p.size;
    OperandSpec o;
    o.id = p.operand;
    o.name = prefix + std::to_string(p.operand);
    o.size = p.size;
    o.shape = TuloShape{1, 1, 1, static_cast<int32_t>(p.size)};
    spec->operands.push_back(o);
    ids->push_back(p.operand);
    return true;
  };
  for (const PackageOperand& p : inspection.inputs) {
    if (!add(p, "IFM_", &dsp.inputs)) return false;
  }
  for (const PackageOperand& p : inspection.outputs) {
    if (!add(p, "Tensor_", &dsp.outputs)) return false;
  }
  if (total > kMaxModelBytes) {
    *why = path + ": its inputs and outputs need " + std::to_string(total) +
           " bytes, more than the " + std::to_string(kMaxModelBytes) + " this runs";
    return false;
  }
  // The inspector has refused an operand index used twice.
  std::sort(spec->operands.begin(), spec->operands.end(),
            [](const OperandSpec& a, const OperandSpec& b) { return a.id < b.id; });
  // The sort above touched only the operands, so these lists keep table order. They are copied
  // here because the next step moves dsp away.
  spec->inputs = dsp.inputs;
  spec->outputs = dsp.outputs;
  spec->operations.push_back(std::move(dsp));
  return true;
}

}  // namespace run
}  // namespace tulo
