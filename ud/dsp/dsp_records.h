/// @file
/// The records that carry the driver's work from the driver front through the
/// device pipeline to the DSP adaptor: one opened model (dsp_model_info_t),
/// one of its feature-map shapes (dsp_shape_t) and one execution request
/// (dsp_req_info_t).
#pragma once

#include <stdint.h>

#include "interfaces/tulo_export.h"
#include "interfaces/tulo_memory.h"

namespace tulo {
namespace ud {
namespace dsp {

/// The host's completion function; its result is never used.
typedef unsigned (*dsp_callback_t)(void*, int, int);

/// One feature map's shape, in NCHW order.
struct dsp_shape_t {
  int32_t n;  ///< batch
  int32_t c;  ///< channels
  int32_t h;  ///< height
  int32_t w;  ///< width
};

/// One opened model. Created zeroed (`new dsp_model_info_t()`); the shape
/// arrays come from the C heap and go with the record. `model_addr` and
/// `model_name` point into host buffers and are never released here.
struct TULO_API dsp_model_info_t {
  void* model_addr = nullptr;            ///< the "DSP_BINARY" package (host memory)
  uint32_t model_size = 0;               ///< its byte size
  const char* model_name = nullptr;      ///< the "DSP_NAME" text (host memory)
  uint32_t id = 0;                       ///< model id
  uint8_t input_count = 0;               ///< feature-map inputs of the DSP graph
  uint8_t output_count = 0;              ///< feature-map outputs
  dsp_shape_t* dsp_in_shape = nullptr;   ///< input_count entries (malloc)
  dsp_shape_t* dsp_out_shape = nullptr;  ///< output_count entries (malloc)
  int32_t mode = 0;                      ///< the model's mode preference
  uint32_t subTaskId = 0;                ///< the sub-task the model was opened with
  int32_t shared_mem_fd = 0;             ///< 0 when the model has no shared memory
  uint64_t shared_mem_size = 0;          ///< 0 when none
  dsp_callback_t callback = nullptr;     ///< the host's open completion

  dsp_model_info_t() = default;
  ~dsp_model_info_t();
  dsp_model_info_t(const dsp_model_info_t&) = delete;
  dsp_model_info_t& operator=(const dsp_model_info_t&) = delete;
};

/// One execution request. The arrays are made with array new and released by
/// the destructor; the model record is borrowed.
struct TULO_API dsp_req_info_t {
  dsp_model_info_t* modelInfo = nullptr;  ///< the opened model (borrowed)
  _tulo_memory* inputs = nullptr;         ///< input_count device-memory records
  int32_t* inputs_operands = nullptr;     ///< their operand ids
  _tulo_memory* outputs = nullptr;        ///< output_count device-memory records
  int32_t* output_operands = nullptr;     ///< their operand ids
  uint64_t reqId = 0;                     ///< the host's request id
  uint32_t subTaskId = 0;                 ///< the request's sub-task id
  int32_t ret = -1;                   ///< the DSP execution's result once the pipeline stored it
  dsp_callback_t callback = nullptr;  ///< the pipeline-level completion
  /// Non-zero only while the request's stages are profiled: the profile stamp
  /// at which its current stage began (a hand-off to a queue, say).
  uint64_t stageStamp = 0;

  dsp_req_info_t() = default;
  ~dsp_req_info_t();
  dsp_req_info_t(const dsp_req_info_t&) = delete;
  dsp_req_info_t& operator=(const dsp_req_info_t&) = delete;
};

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
