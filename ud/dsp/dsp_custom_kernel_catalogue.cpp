/*
 * Defines two constant tables through which custom CPU kernels are found: one by numeric
 * identifier, the other by operation name. Each catalogue row ties an identifier to the kernel
 * function and, where the kernel needs them, to a prepare and unprepare pair; only rows 16 and 14
 * have one. Because of the gaps and the order, a row's position is not its identifier: index 10
 * holds 11 and index 15 holds 16, so a lookup has to compare the first field.
 */
#include "ud/dsp/dsp_custom_kernel_catalogue.h"

#include "ud/dsp/dsp_custom_op_params.h"

namespace tulo {
namespace ud {
namespace dsp {

// Identifiers 10, 12, 13 and 15 are not assigned; rows are not sorted by id.
const _dsp_custom_kernel_function_info dsp_custom_kernel_catalogue[kDspCustomKernelCatalogueSize] =
    {
        {0, 0, "test_func", test_kernel_function, nullptr, nullptr},
        {1, 2, "buffer_in_to_out", test_kernel_buffer_function, nullptr, nullptr},
        {2, 3, "quantization", ivo_custom_cpu_quant, nullptr, nullptr},
        {3, 3, "dequantization", ivo_custom_cpu_dequant, nullptr, nullptr},
        {4, 3, "dequantization_softmax", ivo_custom_cpu_dequant_softmax, nullptr, nullptr},
        {5, 5, "detection output", ivo_custom_cpu_detection_output, nullptr, nullptr},
        {6, 3, "preprocess_bgr_to_bgrx", ivo_custom_cpu_preprocess_bgr_to_bgrx, nullptr, nullptr},
        {7, 3, "divide float scale by 1000000 and preprocess_bgr_to_bgrx",
         ivo_custom_cpu_preprocess_bgr_to_bgrx_with_div_1000000, nullptr, nullptr},
        {8, 3, "preprocess_rgb_to_bgrx", ivo_custom_cpu_preprocess_rgb_to_bgrx, nullptr, nullptr},
        {9, 3, "divide float scale by 1000000 and preprocess to yxxx",
         ivo_custom_cpu_preprocess_y_to_yxxx_with_div_1000000, nullptr, nullptr},
        {11, 3, "cpu_preprocess", ivo_custom_cpu_preprocess, nullptr, nullptr},
        {17, 3, "channel_shuffle", ivo_custom_cpu_channel_shuffle, nullptr, nullptr},
        {18, 3, "channel_deshuffle", ivo_custom_cpu_channel_deshuffle, nullptr, nullptr},
        {19, 3, "channel_deshuffle_16_to_4", ivo_custom_cpu_channel_deshuffle_16_to_4, nullptr,
         nullptr},
        {21, 14, "mv1_ssd", ivo_custom_cpu_postprocess_dequant_mv1_ssd, nullptr, nullptr},
        {16, 3, "preprocess_image_depth_estimation", ivo_custom_cpu_preprocess_ide_with_lut,
         ivo_custom_cpu_preprocess_ide_prepare, ivo_custom_cpu_preprocess_ide_unprepare},
        {14, 3, "postprocess_image_depth_estimation", ivo_custom_cpu_postprocess_ide_with_lut,
         ivo_custom_cpu_postprocess_ide_prepare, ivo_custom_cpu_postprocess_ide_unprepare},
        {20, 4, "ivo_custom_cpu_preprocess_rgb_to_bgrd", ivo_custom_cpu_preprocess_rgb_to_bgrd,
         nullptr, nullptr},
};

// Each name selects a kernel together with the parser for its parameters, so the two must match.
// The two BGR entries share `parsePreDspIv3` and differ only in the kernel. All four kernels are
// also in the catalogue, under identifiers 5, 6, 7 and 4.
const _dsp_custom_op_function_info dsp_custom_op_function_table[kDspCustomOpFunctionTableSize] = {
    {"DSP_DETECTION", ivo_custom_cpu_detection_output, parseDspDetection},
    {"DSP_PRE_BGR_TO_BGRX", ivo_custom_cpu_preprocess_bgr_to_bgrx, parsePreDspIv3},
    {"DSP_PRE_BGR_TO_BGRX_DIV_1M", ivo_custom_cpu_preprocess_bgr_to_bgrx_with_div_1000000,
     parsePreDspIv3},
    {"DSP_POST_DEQUANT_SOFTMAX", ivo_custom_cpu_dequant_softmax, parsePostDspIv3},
};

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
