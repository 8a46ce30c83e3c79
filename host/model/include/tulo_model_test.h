// Test hooks of the host model library (never present on a device): what
// SubTask::Show() was called on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "interfaces/tulo_export.h"
#include "interfaces/tulo_model.h"

namespace tulo {
namespace host {

// One SubTask::Show() call: the sub-task it was called on and what it held
// at that moment.
struct ShowCall {
  const nn::SubTask* subTask;
  uint32_t subTaskId;
  std::vector<int> operationIds;
  std::vector<int> inputOperandIds;
};

// The latest kShowCallsKept calls since the last reset, oldest first.
constexpr size_t kShowCallsKept = 256;
TULO_OUTSIDE_API std::vector<ShowCall> forTest_showCalls();
// Every call since the last reset; never bounded.
TULO_OUTSIDE_API size_t forTest_showCallCount();
TULO_OUTSIDE_API void forTest_resetShowCalls();

}  // namespace host
}  // namespace tulo
