// The CPU kernel library (libqvr_dsp_kernels_cpu).
//
// Every entry point takes the number of inputs, outputs and parameter blocks
// and one argument array holding, in this order, the input buffer addresses,
// the output buffer addresses and the parameter block addresses. It runs
// synchronously, keeps no pointer after it returns, and returns 0 on success.
#pragma once

#include "interfaces/tulo_export.h"

extern "C" {

typedef int (*dsp_custom_kernel_func_t)(int numIn, int numOut, int numParams, void** args);

#define TULO_KERNEL_ENTRY(name) \
  TULO_OUTSIDE_API int name(int numIn, int numOut, int numParams, void** args)

TULO_KERNEL_ENTRY(test_kernel_function);
TULO_KERNEL_ENTRY(test_kernel_buffer_function);
TULO_KERNEL_ENTRY(ivo_custom_cpu_quant);
TULO_KERNEL_ENTRY(ivo_custom_cpu_dequant);
TULO_KERNEL_ENTRY(ivo_custom_cpu_dequant_softmax);
TULO_KERNEL_ENTRY(ivo_custom_cpu_detection_output);
TULO_KERNEL_ENTRY(ivo_custom_cpu_preprocess_bgr_to_bgrx);
TULO_KERNEL_ENTRY(ivo_custom_cpu_preprocess_bgr_to_bgrx_with_div_1000000);
TULO_KERNEL_ENTRY(ivo_custom_cpu_preprocess_rgb_to_bgrx);
TULO_KERNEL_ENTRY(ivo_custom_cpu_preprocess_y_to_yxxx_with_div_1000000);
TULO_KERNEL_ENTRY(ivo_custom_cpu_preprocess);
TULO_KERNEL_ENTRY(ivo_custom_cpu_channel_shuffle);
TULO_KERNEL_ENTRY(ivo_custom_cpu_channel_deshuffle);
TULO_KERNEL_ENTRY(ivo_custom_cpu_channel_deshuffle_16_to_4);
TULO_KERNEL_ENTRY(ivo_custom_cpu_postprocess_dequant_mv1_ssd);
TULO_KERNEL_ENTRY(ivo_custom_cpu_preprocess_ide_with_lut);
TULO_KERNEL_ENTRY(ivo_custom_cpu_preprocess_ide_prepare);
TULO_KERNEL_ENTRY(ivo_custom_cpu_preprocess_ide_unprepare);
TULO_KERNEL_ENTRY(ivo_custom_cpu_postprocess_ide_with_lut);
TULO_KERNEL_ENTRY(ivo_custom_cpu_postprocess_ide_prepare);
TULO_KERNEL_ENTRY(ivo_custom_cpu_postprocess_ide_unprepare);
TULO_KERNEL_ENTRY(ivo_custom_cpu_preprocess_rgb_to_bgrd);

#undef TULO_KERNEL_ENTRY

}  // extern "C"
