// Test hooks of the firmware graph parser's host stand-in (never present on a
// device): a test can make a chosen call answer what a faulty parser library
// might, and count the calls.
#pragma once

#include <stddef.h>

#include "interfaces/tulo_export.h"

namespace fw_parser_sim {

enum class Call {
  GetSizeOfJibPool,
  ParseDspFbs,
};

// Makes the n-th next call of `call` whose arguments it accepts (n = 1: the
// very next) answer `value` instead: get_size_of_jib_pool reports `value` as
// the image size, parse_dsp_fbs returns `value` and writes nothing. Calls with
// arguments it refuses are refused as always and do not count. Several
// answers may be pending, for the same call too (two due at once: the one set
// first comes first). An `nth` below 1 is a fault of the test: it is reported
// and the process aborts.
TULO_OUTSIDE_API void answerCall(Call call, int value, int nth = 1);
// Calls of each kind since reset(), refused ones included.
TULO_OUTSIDE_API size_t countCalls(Call call);
// Forgets pending answers and counts.
TULO_OUTSIDE_API void reset();

}  // namespace fw_parser_sim
