// Marks the functions that every execution of a model runs through: the
// driver's request and completion path (ExecuteTask and what it calls, the
// pipeline's hand-off, the completion and the request's retirement) and the
// adaptor's (dspExecuteReq and the execute-record operations it calls). GCC gathers
// functions marked hot in .text.hot, so the request path's code lies on one
// or two pages instead of being spread over their sources: after the
// system calls of the DSP call, an execution then finds less of its code
// evicted from the caches and the TLB. Other compilers take it as a hint or
// ignore it.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define TULO_EXECUTE_PATH __attribute__((hot))
#else
#define TULO_EXECUTE_PATH
#endif
