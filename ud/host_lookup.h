// Small readers of the host's model that opening and execution share.
#pragma once

#include <stdint.h>
#include <string.h>

#include <map>

#include "interfaces/tulo_model.h"

namespace tulo {
namespace ud {

inline bool startsWith(const char* text, const char* prefix) {
  return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

inline bool isNamed(const char* text, const char* name) {
  return text != nullptr && strcmp(text, name) == 0;
}

// The mapped pointer for `key`, or null. The map's search is inlined here
// (flatten), so that it lies with the code that calls it: on a request's
// path, in its hot section (the choice of ud/dsp/dsp_execute_path.h).
template <typename Map>
__attribute__((flatten)) typename Map::mapped_type lookup(const Map& map,
                                                          typename Map::key_type key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// The id of the sub-task's first operation named exactly "DSP"; 0 if none.
inline int dspOperationId(const tulo::nn::TuloModel* model, const tulo::nn::SubTask* subTask) {
  for (int opId : subTask->operationIds) {
    const TuloOperation* op = lookup(model->operations, opId);
    if (op != nullptr && isNamed(op->name, "DSP")) return opId;
  }
  return 0;
}

// The DSP operation's operands that a request hands over: inputs named
// "IFM…" or "Tensor…", outputs named "Tensor…".
inline bool isDspInputName(const char* name) {
  return startsWith(name, "IFM") || startsWith(name, "Tensor");
}
inline bool isDspOutputName(const char* name) { return startsWith(name, "Tensor"); }

// Whether the executer knows a custom operation of this name.
bool isSupportedCustomOp(const char* name);

}  // namespace ud
}  // namespace tulo
