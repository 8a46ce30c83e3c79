// Parameter parsing of the custom operations: the parameter blocks handed to
// the kernels and the parsers that build them, with the sizes every input and
// output must have, from the operation's FlexBuffers parameter map.
//
// The parameter blob comes from the model file and is checked before it is
// read: an absent or empty blob, or a valid one whose root is not a map, reads
// as an empty map (every key 0); a blob that fails verification makes the
// parser refuse the operation. So does an operation with fewer inputs or
// outputs than the sizes the parser sets, or with counts above INT32_MAX.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/tulo_model.h"
#include "ud/dsp/dsp_custom_kernel_records.h"

namespace tulo {
namespace ud {
namespace dsp {

// Block of "DSP_DETECTION" (ivo_custom_cpu_detection_output).
struct DspDetectionParam {
  uint32_t inputCount;  // 3
  uint32_t inSize0;
  uint32_t inSize1;
  uint32_t inSize2Div4;
  uint32_t loc_fraction;
  uint32_t reserved1;  // 0
  uint32_t num_classes;
  uint32_t share_location;
  uint32_t bg_label_id;
  uint32_t nms_threshold;
  uint32_t nms_top_k;
  uint32_t code_type;
  uint32_t keep_top_k;
  uint32_t confidence_threshold;
};
static_assert(sizeof(DspDetectionParam) == 56, "DspDetectionParam is 14 words");
static_assert(offsetof(DspDetectionParam, inSize2Div4) == 12, "word 3");
static_assert(offsetof(DspDetectionParam, loc_fraction) == 16, "word 4");
static_assert(offsetof(DspDetectionParam, num_classes) == 24, "word 6");
static_assert(offsetof(DspDetectionParam, keep_top_k) == 48, "word 12");
static_assert(offsetof(DspDetectionParam, confidence_threshold) == 52, "word 13");

// Block of "DSP_PRE_BGR_TO_BGRX" and "DSP_PRE_BGR_TO_BGRX_DIV_1M".
struct DspPreIv3Param {
  uint32_t reserved;
  uint32_t buf_size;
  uint32_t fraction;
  uint32_t scale;
  uint32_t meanB;
  uint32_t meanG;
  uint32_t meanR;
};
static_assert(sizeof(DspPreIv3Param) == 28, "DspPreIv3Param is 7 words");
static_assert(offsetof(DspPreIv3Param, buf_size) == 4, "word 1");
static_assert(offsetof(DspPreIv3Param, fraction) == 8, "word 2");
static_assert(offsetof(DspPreIv3Param, meanR) == 24, "word 6");

// Block of "DSP_POST_DEQUANT_SOFTMAX".
struct DspPostIv3Param {
  uint32_t n_iter;
  uint32_t buf_size;
  uint32_t frac_len;
};
static_assert(sizeof(DspPostIv3Param) == 12, "DspPostIv3Param is 3 words");
static_assert(offsetof(DspPostIv3Param, frac_len) == 8, "word 2");

// Largest parameter blob accepted; parameter maps are a few hundred bytes.
constexpr uint64_t kMaxParamBlobLength = 16u * 1024u * 1024u;

// The parsers (dsp_custom_op_parse_func_t): fill `info` from the operation;
// 0 on success, 1 when the operation is refused (see above). On failure the
// record may hold what was allocated; releaseCustomKernelInfo() releases it.
int parseDspDetection(TuloOperation* op, _dsp_custom_kernel_info* info);
int parsePreDspIv3(TuloOperation* op, _dsp_custom_kernel_info* info);
int parsePostDspIv3(TuloOperation* op, _dsp_custom_kernel_info* info);

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
