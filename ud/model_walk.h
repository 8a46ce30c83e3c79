// OpenModel's walk of the sub-task it opens.
#pragma once

#include "ud/model_table.h"

namespace tulo {
namespace ud {

// Fills the model record from the sub-task's DSP operation (package, name,
// feature-map counts and shapes), opens a kernel for each supported custom
// operation (listed in `kernelOps`) and attaches the model's shared memory.
// 0, or the code OpenModel fails with (1, 17), its ERROR line written; the
// kernels opened so far stay in `kernelOps` for the caller to close.
int walkSubTaskForOpen(OpenedModel& opened);

}  // namespace ud
}  // namespace tulo
