// The DSP model package as tulo_run reads it: checked by the package
// inspector with the same code as the driver's open, and the model of one
// DSP operation that --package derives from its entries.
#pragma once

#include <string>
#include <vector>

#include "tools/run/model.h"
#include "ud/dsp/dsp_model_package.h"

namespace tulo {
namespace run {

// Whether the DSP's firmware parses the graph itself on this system
// (property vendor.qvr.dsp_fwparser), as the driver's open reads it.
bool firmwareParsesGraph();

// Reads the package file `path` and inspects it. False with a one-line
// reason (the inspector's verdict for a refused package) in `why`.
bool readPackage(const std::string& path, std::vector<uint8_t>* bytes,
                 ud::dsp::PackageInspection* inspection, std::string* why);

// --package: a model of one DSP operation whose inputs and outputs are the
// package's IN and OUT entries in table order (operand id = the entry's
// tfliteIdx, byte size = its size, shape 1x1x1xsize, names IFM_<id> and
// Tensor_<id>, the names the driver hands to the DSP), with the shared memory
// the package asks for.
bool packageModel(const std::string& path, ModelSpec* spec, std::string* why);

}  // namespace run
}  // namespace tulo
