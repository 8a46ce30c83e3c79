/// @file
/// The device pipeline: three worker threads between the driver front and the
/// DSP adaptor. "tulo_DOTR" opens models, "tulo_DETR" executes queued
/// requests, "tulo_DDTR" delivers their completions. Every function returns 0
/// on success.
#pragma once

#include <stdint.h>

#include "interfaces/tulo_export.h"
#include "interfaces/tulo_model.h"
#include "ud/dsp/dsp_records.h"

/// The device-state record of get_state.
struct _dev_state {
  uint32_t state;  ///< 1 while the pipeline is initialised, else 0
};

/// Starts the adaptor and the three workers: 0; 1 the adaptor's init failed;
/// 6 no adaptor, or a worker did not start (the workers already started are
/// stopped again, so a later call can retry).
TULO_API unsigned init_dsp();
/// Queues a model for the open thread, which calls `callback(&record->id,
/// result, 0)` when the DSP open has ended: 0 queued; 6 not initialised.
TULO_API unsigned open_model(tulo::ud::dsp::dsp_model_info_t* record,
                             tulo::ud::dsp::dsp_callback_t callback,
                             const TuloModelOptions* options);
/// 6 not initialised, in either mode. Blocking mode (requestMode 1): runs the
/// request on this thread and, on success, calls `callback(&record->reqId,
/// subTaskId, 0)` before returning 0; a failed execution returns the
/// adaptor's code and calls nothing; 2 null record; 6 workers stopped.
/// Otherwise queues the request (0; the record must not be null), and the
/// done thread calls `callback(&record->reqId, subTaskId, ret)`.
TULO_API unsigned execute_req(tulo::ud::dsp::dsp_req_info_t* record,
                              tulo::ud::dsp::dsp_callback_t callback,
                              const __TuloRequestOptions* options);
/// Does nothing with `record`. @return 0.
TULO_API unsigned delete_req(tulo::ud::dsp::dsp_req_info_t* record);
/// Closes a model on the DSP: 0; 1 not initialised or the adaptor failed.
TULO_API unsigned close_model(uint32_t modelId);
/// Stops the workers (queued entries are dropped without a completion): 0;
/// 1 the adaptor's deinit failed (nothing changed). A pipeline that is not
/// initialised is left alone (0).
TULO_API unsigned dsp_shutdown();
/// Fills `state->state` with 1 while the pipeline is initialised, else 0.
TULO_API unsigned get_state(_dev_state* state);
/// Does nothing with `value`. @return 0.
TULO_API unsigned request_done(uint32_t value);
/// Boosts the DSP's clocks for every model.
/// @return 0 asked of the DSP (its answer is not looked at); 1 before the
/// first init_dsp of the process (the adaptor it obtains stays).
TULO_API unsigned set_boost_mode();
/// Ends set_boost_mode's boost.
/// @return 0 asked of the DSP (its answer is not looked at); 1 before the
/// first init_dsp of the process (the adaptor it obtains stays).
TULO_API unsigned reset_boost_mode();
/// Boosts the DSP's clocks while `modelId` runs.
/// @return 0 asked of the DSP (its answer is not looked at); 1 before the
/// first init_dsp of the process (the adaptor it obtains stays).
TULO_API unsigned apply_dynamic_boost_on(uint32_t modelId);
/// Ends apply_dynamic_boost_on's boost of `modelId`.
/// @return 0 asked of the DSP (its answer is not looked at); 1 before the
/// first init_dsp of the process (the adaptor it obtains stays).
TULO_API unsigned apply_dynamic_boost_off(uint32_t modelId);

/// The open worker "tulo_DOTR" (started by init_dsp): takes queued models,
/// opens each on the DSP and calls its completion, until dsp_shutdown.
/// @return 0 when it stops.
TULO_API unsigned open_thread_routine(void* arg);
/// The execute worker "tulo_DETR": runs queued requests on the DSP and hands
/// them to the done worker, until dsp_shutdown. @return 0 when it stops.
TULO_API unsigned execute_thread_routine(void* arg);
/// The done worker "tulo_DDTR": calls each executed request's completion
/// with its result, until dsp_shutdown. @return 0 when it stops.
TULO_API unsigned done_thread_routine(void* arg);
