// The timeline of one model's scopes, written as a Chrome trace (the JSON
// trace-event format that Perfetto's UI and chrome://tracing open).
//
// The watcher's worker adds one complete event per scope instance as it
// measures it, and each calculated subtree as nested events laid end to end
// from the moment it was appended; the watcher's destructor writes the file.
// Events are kept only for a watcher started with the trace output bit set,
// and at most kEventCap of them: later ones are counted, not kept.
//
// Private to the profiler library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "profiler/profile_c_api.h"

namespace tulo_profiler_internal {

enum class TraceCategory : uint8_t { kScope, kExcluded, kCalculated };

class TraceRecorder {
 public:
  // Most events kept per model (32 bytes each in memory, about 100 in the
  // file); forTest_setProfileTraceEventCap lowers it for tests.
  static constexpr size_t kEventCap = 500000;

  TraceRecorder();

  // One scope instance of `label`: `start` and `duration` in microseconds,
  // `threadId` the system id of the thread it ran on.
  void addScope(const std::string& label, int64_t start, int64_t duration, int threadId,
                TraceCategory category);
  // A calculated subtree appended at `start`: each node lasts its own
  // duration, its children follow one another from the node's start.
  void addCalculated(const CalculatedProfileNode* node, int64_t start, int threadId);

  size_t storedEvents() const { return events.size(); }
  size_t droppedEvents() const { return dropped; }

  // Writes the trace of `modelId` to a new file in the folder named by
  // property "vendor.qvr.profile.trace.dir": one WARN line when the property
  // is not set, one ERROR line when the file cannot be created or written.
  // Returns the path written, or an empty string.
  std::string write(unsigned int modelId) const;

 private:
  struct Event {
    int64_t start;
    int64_t duration;
    uint32_t label;
    int32_t threadId;
    TraceCategory category;
  };

  uint32_t labelIndex(const std::string& label);
  bool keep();
  // Streams the JSON text of the whole trace to `fd`; false with errno set
  // when a write fails.
  bool writeJson(int fd, unsigned int modelId, int processId) const;

  std::vector<Event> events;
  std::vector<std::string> labels;
  std::unordered_map<std::string, uint32_t> labelIndices;
  size_t dropped = 0;
  size_t cap;
};

}  // namespace tulo_profiler_internal
