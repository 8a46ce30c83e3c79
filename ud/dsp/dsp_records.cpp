// Releases the heap arrays that model and request records own, logging each release. Both records
// forbid copying, so destroying one cannot free another's arrays through a copied pointer. The
// shapes go back through free and the request arrays through delete[], so code that fills a field
// must allocate it the matching way.
#define TULO_LOG_MODULE "TULO"

#include "ud/dsp/dsp_records.h"

#include <stdlib.h>

#include "common/tulo_log.h"

namespace tulo {
namespace ud {
namespace dsp {

dsp_model_info_t::~dsp_model_info_t() {
  static const char kFn[] = "~dsp_model_info_t";
  TULO_LOG_FN(ANDROID_LOG_INFO, kFn, __LINE__, "~dsp_model_info_t()\n");
  // free accepts null, so this test only keeps the log line from reporting a release that did not
  // happen.
  if (dsp_in_shape != nullptr) {
    free(dsp_in_shape);
    dsp_in_shape = nullptr;
    TULO_LOG_FN(ANDROID_LOG_INFO, kFn, __LINE__, "~dsp_model_info_t():Free(dsp_in_shape)\n");
  }
  if (dsp_out_shape != nullptr) {
    free(dsp_out_shape);
    dsp_out_shape = nullptr;
    TULO_LOG_FN(ANDROID_LOG_INFO, kFn, __LINE__, "~dsp_model_info_t():Free(dsp_out_shape)\n");
  }
}

dsp_req_info_t::~dsp_req_info_t() {
  static const char kFn[] = "~dsp_req_info_t";
  TULO_LOG_FN(ANDROID_LOG_DEBUG, kFn, __LINE__, "~dsp_req_info_t()\n");
  // Each array is tested on its own, so a request destroyed with only some of them set is released
  // correctly.
  if (inputs != nullptr) {
    delete[] inputs;
    TULO_LOG_FN(ANDROID_LOG_DEBUG, kFn, __LINE__, "~dsp_req_info_t():delete[] inputs\n");
  }
  if (inputs_operands != nullptr) {
    delete[] inputs_operands;
    TULO_LOG_FN(ANDROID_LOG_DEBUG, kFn, __LINE__, "~dsp_req_info_t():delete[] inputs_operands\n");
  }
  if (outputs != nullptr) {
    delete[] outputs;
    TULO_LOG_FN(ANDROID_LOG_DEBUG, kFn, __LINE__, "~dsp_req_info_t():delete[] outputs\n");
  }
  if (output_operands != nullptr) {
    delete[] output_operands;
    TULO_LOG_FN(ANDROID_LOG_DEBUG, kFn, __LINE__, "~dsp_req_info_t():delete[] output_operands\n");
  }
}

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
