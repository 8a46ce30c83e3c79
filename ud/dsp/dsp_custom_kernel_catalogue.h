// The static registries of the CPU kernel library's entry points: the kernel
// catalogue (all 18 kernels the library provides; read-only, looked up by no
// operation) and the custom-operation table (the four custom operations the
// driver runs, with their entry points and parameter parsers).
#pragma once

#include <stddef.h>

#include "ud/dsp/dsp_custom_kernel_records.h"

namespace tulo {
namespace ud {
namespace dsp {

constexpr size_t kDspCustomKernelCatalogueSize = 18;
constexpr size_t kDspCustomOpFunctionTableSize = 4;

extern const _dsp_custom_kernel_function_info
    dsp_custom_kernel_catalogue[kDspCustomKernelCatalogueSize];
extern const _dsp_custom_op_function_info
    dsp_custom_op_function_table[kDspCustomOpFunctionTableSize];

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
