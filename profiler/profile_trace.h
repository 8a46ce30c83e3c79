// The timeline of one model's scopes, written as a Chrome trace (the JSON
// trace-event format that Perfetto's UI and chrome://tracing open).
//
// The watcher's worker adds one complete event per scope instance as it
// measures it, and each calculated subtree as nested events laid end to end
// from the moment it was appended; the watcher's destructor writes the file.
// Events are kept only for a watcher started with the trace output bit set,
// and at most kEventCap of them: later ones are counted, not kept.
//
// The file names every thread that has events (the name each thread had when
// it first profiled into the model). A scope or span that worked for a
// request carries the request's ids as its arguments and is timed to the
// nanosecond where its stamps allow (so that two stages never share a start);
// those on a request's flow are tied by flow events, one flow per run of the
// request from its begin to its end. Counter samples become counter events.
//
// A request's wait in a queue (PROFILE_STAGE_WAIT) is not drawn on the thread
// that recorded it: the waits of requests in one queue overlap without
// nesting, which a viewer cannot draw on one row. Each queue (the wait's
// label) has rows of its own, threads of the file named "<label> #<n>" with
// ids above every system thread id, and each wait goes to the lowest row that
// has been free for a microsecond, so that no two slices of one row overlap,
// even as a reader that rounds times to doubles sees them. The request's flow
// passes through the wait on its row.
//
// Flow and counter events follow the others, in the order they happened, for
// readers that take a file's events in the order they come.
//
// Private to the profiler library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "profiler/profile_c_api.h"
#include "profiler/profile_event_channel.h"

namespace tulo_profiler_internal {

enum class TraceCategory : uint8_t { kScope, kExcluded, kCalculated, kRequest };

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
  // A scope or span of `request`: `start` and `duration` in nanoseconds when
  // `nanoseconds`, else in microseconds.
  void addRequestScope(const std::string& label, int64_t start, int64_t duration, bool nanoseconds,
                       int threadId, const EventRequest& request);
  // A sample of counter `name`: `value` from `time` (nanoseconds) on;
  // `stamp` is the sample's own stamp (counter ticks or microseconds), which
  // orders the samples exactly where their times, converted at different
  // moments, could not.
  void addCounter(const std::string& name, int64_t stamp, int64_t time, int64_t value,
                  int threadId);
  // The name of thread `threadId` as the system reported it (a later name
  // replaces an earlier one).
  void nameThread(int threadId, const char* name);

  size_t storedEvents() const { return events.size() + counters.size(); }
  size_t droppedEvents() const { return dropped; }

  // Writes the trace of `modelId` to a new file in the folder named by
  // property "vendor.qvr.profile.trace.dir": one WARN line when the property
  // is not set, one ERROR line when the file cannot be created or written.
  // Returns the path written, or an empty string.
  std::string write(unsigned int modelId) const;

 private:
  struct Event {
    int64_t start;     // µs, or ns when `nanoseconds`
    int64_t duration;  // likewise
    uint32_t label;
    int32_t threadId;
    uint32_t request;  // 1 + its index in `requests`; 0: none
    TraceCategory category;
    bool nanoseconds;
  };
  static_assert(sizeof(Event) == 32, "an event in memory");

  struct CounterSample {
    int64_t stamp;
    int64_t time;  // ns
    int64_t value;
    uint32_t name;
    int32_t threadId;
  };

  // The events on a flow in time order, with the flow id of each (0: none,
  // its begin was not kept); flows are numbered in the order they begin.
  struct Flows {
    std::vector<uint32_t> order;
    std::vector<uint32_t> ids;
  };

  // The thread (row) each event is drawn on, by event index, and the rows of
  // the queues' waits with their names, in the order of their ids.
  struct Rows {
    std::vector<int32_t> thread;
    std::vector<std::pair<int32_t, std::string>> queueRows;
  };

  uint32_t labelIndex(const std::string& label);
  bool keep();
  // Whether event `event` is a request's wait in a queue.
  bool isWait(const Event& event) const;
  // Places the waits on their queues' rows; every other event stays on its
  // thread.
  Rows rows() const;
  // Where each event lies in the file, in nanoseconds, by event index. A
  // viewer reads a time as a double, which at today's epoch holds a time of
  // day in microseconds to a quarter of a microsecond only, binds a flow event
  // to the stage whose start it reads alike, and nests the events of a row by
  // the times it reads. So a stage of a request moves, by less than a
  // microsecond (well below the timeline's accuracy): its start later, until
  // it reads later than the stage before it on its row and not before the end
  // of an event that ended before it began; its end earlier, until it reads
  // inside the event that encloses it. Other events stay as they came.
  struct Placement {
    std::vector<int64_t> start;
    std::vector<int64_t> end;
  };
  Placement place(const Rows& rows) const;
  Flows flows(const std::vector<int64_t>& starts) const;
  // The ids of the system threads that have events on their own rows,
  // ascending.
  std::vector<int> threadsWithEvents(const Rows& rows) const;
  // Streams the JSON text of the whole trace to `fd`; false with errno set
  // when a write fails.
  bool writeJson(int fd, unsigned int modelId, int processId) const;

  std::vector<Event> events;
  std::vector<CounterSample> counters;
  std::vector<EventRequest> requests;
  std::vector<std::pair<int, std::string>> threadNames;
  std::vector<std::string> labels;
  std::unordered_map<std::string, uint32_t> labelIndices;
  size_t dropped = 0;
  size_t cap;
};

}  // namespace tulo_profiler_internal
