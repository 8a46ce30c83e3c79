// Thread-local variables that a hot path reads: initial-exec TLS where the C
// library supports it in shared libraries, so that reaching one costs a load
// from the thread pointer rather than a call to __tls_get_addr. (A library
// loaded with dlopen takes such variables from the static TLS reserve, which
// the few bytes here fit easily.)
// Unmeasured alone (path: profiler_bench BM_ScopeActive); kept: it costs nothing.
#pragma once

#if defined(__GLIBC__)
#define TULO_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define TULO_FAST_TLS
#endif
