// Marks the functions that every execution of a model runs through: the
// driver's request and completion path (ExecuteTask and what it calls, the
// pipeline's hand-off, the completion and the request's retirement) and the
// adaptor's (dspExecuteReq and the execute-record operations it calls). GCC gathers
// functions marked hot in .text.hot, so the request path's code lies on a
// few pages instead of being spread over their sources. Pages count: where the
// kernel isolates its page tables without tagged TLB entries (PTI without
// PCID, common in VMs), every system call empties the TLB, and the DSP call
// makes some, so each page an execution touches costs a page walk on every
// execution. Template code the path calls is marked too, or inlined into
// marked functions (flatten). Other compilers take it as a hint or ignore it.
// Bench: driver_bench BM_BlockingOverDirect; saves page walks where a system call empties the TLB.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define TULO_EXECUTE_PATH __attribute__((hot))
#else
#define TULO_EXECUTE_PATH
#endif
