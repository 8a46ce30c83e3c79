#include "profiler/profile_trace.h"

#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <queue>
#include <set>

#include "common/tulo_log.h"
#include "profiler/profile_watcher.h"

namespace tulo_profiler_internal {

namespace {

const char* const kTraceDirProperty = "vendor.qvr.profile.trace.dir";
// Tries of a free file name: the plain name, then suffixes _2, _3, ...
constexpr int kNameTries = 100;
constexpr size_t kFlushBytes = 64 * 1024;
// The rows of the queues' waits have thread ids from here on, above any
// system thread id (Linux's limit is 2^22).
constexpr int32_t kQueueRowBase = 1 << 30;
// How long a row of a queue stays free after a wait before it takes the next:
// a microsecond, the timeline's accuracy, so that two waits of one row never
// overlap even as a reader that rounds their times to doubles reads them.
constexpr int64_t kQueueRowGapNs = 1000;

const char* categoryName(TraceCategory category) {
  switch (category) {
    case TraceCategory::kExcluded:
      return "excluded";
    case TraceCategory::kCalculated:
      return "calculated";
    case TraceCategory::kRequest:
      return "request";
    case TraceCategory::kScope:
      break;
  }
  return "scope";
}

// Length of the well-formed UTF-8 sequence at `s` (at most `n` bytes), or 0.
size_t utf8SequenceLength(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  size_t length;
  uint32_t min;
  // 0xC0 and 0xC1 could begin nothing but overlong forms, and bytes above 0xF4 would pass
  // U+10FFFF, so neither is taken as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (n < length) return 0;
  // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2
  // 82 AC gives 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC.
  uint32_t code = c & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (s[i] & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), values past the end of Unicode
  // and the surrogate halves, which UTF-8 may not carry.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Appends `text` as a JSON string. Labels are the caller's bytes: control
// characters are escaped and bytes that are not UTF-8 become U+FFFD, so the
// file always parses.
void appendJsonString(std::string& out, const std::string& text) {
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t length = utf8SequenceLength(bytes + i, n - i)) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\\ufffd";
      // Moves on by one byte, so good text right after a bad byte is kept: E2 82 41 becomes two
      // replacement characters and an A.
      ++i;
    }
  }
  out += '"';
}

// Appends a time or duration in the file's unit, the microsecond: whole when
// `value` is in microseconds, with three decimals when it is in nanoseconds.
void appendTime(std::string& out, int64_t value, bool nanoseconds) {
  char text[32];
  if (!nanoseconds) {
    snprintf(text, sizeof(text), "%" PRId64, value);
  } else {
    // Negated as unsigned, since the lowest int64_t has no positive counterpart. The sign is
    // printed apart because the whole part can be 0: -500 gives "-0.500".
    const uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    snprintf(text, sizeof(text), "%s%" PRIu64 ".%03u", value < 0 ? "-" : "", magnitude / 1000,
             static_cast<unsigned>(magnitude % 1000));
  }
  out += text;
}

// How a reader of the file sees a time of nanoseconds `value`: the double its
// text parses to.
double asRead(int64_t value) {
  // Goes through the text the file gets, so two starts compare here just as they will once the
  // file is parsed.
  std::string text;
  appendTime(text, value, true);
  return strtod(text.c_str(), nullptr);
}

// A request's place on its flow, without the wait flag.
int32_t flowOf(const EventRequest& request) { return request.flow & ~PROFILE_STAGE_WAIT; }

// Null for a value that is not on a flow; flows() leaves those events out, so writeJson can print
// the result as a string.
const char* flowPhase(int32_t flow) {
  switch (flow) {
    case PROFILE_FLOW_BEGIN:
      return "s";
    case PROFILE_FLOW_STEP:
      return "t";
    case PROFILE_FLOW_END:
      return "f";
    default:
      return nullptr;
  }
}

// The nanoseconds whose text reads as `read`, a time or duration in
// microseconds that a reader of the file parsed: a double whose fraction is a
// multiple of a quarter or finer, which three decimals write exactly.
int64_t nanosecondsReadAs(double read) {
  const double whole = std::floor(read);
  return static_cast<int64_t>(whole) * 1000 + std::llround((read - whole) * 1000);
}

// Buffered writes to a file descriptor; remembers the first failure.
class FileSink {
 public:
  explicit FileSink(int fd) : fd(fd) { buffer.reserve(kFlushBytes + 4096); }
  std::string& text() { return buffer; }
  void maybeFlush() {
    if (buffer.size() >= kFlushBytes) flush();
  }
  bool flush() {
    size_t done = 0;
    while (ok && done < buffer.size()) {
      const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of 0 bytes sets no errno, so one is supplied for the caller's error message.
        if (n == 0) errno = EIO;
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
    // Emptied after a failure too: `ok` stays false, so later text is dropped and the buffer does
    // not pile up.
    buffer.clear();
    return ok;
  }

 private:
  int fd;
  bool ok = true;
  std::string buffer;
};

// 0 means no test cap. A recorder reads it once, at construction, so a change does not reach
// existing recorders.
std::atomic<size_t> eventCapForTest{0};

}  // namespace

TraceRecorder::TraceRecorder() {
  const size_t forTest = eventCapForTest.load(std::memory_order_relaxed);
  cap = forTest != 0 ? forTest : kEventCap;
}

// Must be asked before anything is stored for an event. Scopes and counter samples share the cap,
// and a refused event adds no label either, because its caller stops here.
bool TraceRecorder::keep() {
  if (storedEvents() < cap) return true;
  ++dropped;
  return false;
}

// Labels are not removed or reordered, so an index stays valid. The first label gets 0, the next
// new one 1, and a repeat the index it had.
uint32_t TraceRecorder::labelIndex(const std::string& label) {
  auto it = labelIndices.find(label);
  if (it != labelIndices.end()) return it->second;
  const auto index = static_cast<uint32_t>(labels.size());
  labels.push_back(label);
  labelIndices.emplace(label, index);
  return index;
}

void TraceRecorder::addScope(const std::string& label, int64_t start, int64_t duration,
                             int threadId, TraceCategory category) {
  if (!keep()) return;
  events.push_back(Event{start, duration, labelIndex(label), threadId, 0, category, false});
}

void TraceRecorder::addRequestScope(const std::string& label, int64_t start, int64_t duration,
                                    bool nanoseconds, int threadId, const EventRequest& request) {
  if (!keep()) return;
  // Pushed first, so that the size read below is the request's index plus 1: the first one stores
  // 1, which leaves 0 free for none.
  requests.push_back(request);
  events.push_back(Event{start, std::max<int64_t>(duration, 0), labelIndex(label), threadId,
                         static_cast<uint32_t>(requests.size()), TraceCategory::kRequest,
                         nanoseconds});
}

void TraceRecorder::addCounter(const std::string& name, int64_t stamp, int64_t time,
                               int64_t value, int threadId) {
  if (!keep()) return;
  counters.push_back(CounterSample{stamp, time, value, labelIndex(name), threadId});
}

void TraceRecorder::nameThread(int threadId, const char* name) {
  for (auto& known : threadNames) {
    if (known.first == threadId) {
      known.second = name;
      return;
    }
  }
  threadNames.emplace_back(threadId, name);
}

bool TraceRecorder::isWait(const Event& event) const {
  return event.request != 0 && (requests[event.request - 1].flow & PROFILE_STAGE_WAIT) != 0;
}

TraceRecorder::Rows TraceRecorder::rows() const {
  Rows out;
  out.thread.resize(events.size());
  int32_t highest = 0;
  std::vector<uint32_t> waits;
  for (uint32_t i = 0; i < events.size(); ++i) {
    out.thread[i] = events[i].threadId;
    highest = std::max(highest, events[i].threadId);
    if (isWait(events[i])) waits.push_back(i);
  }
  if (waits.empty()) return out;
  for (const CounterSample& sample : counters) highest = std::max(highest, sample.threadId);
  const auto nanoseconds = [this](uint32_t i, int64_t value) {
    return events[i].nanoseconds ? value : value * 1000;
  };
  const auto startOf = [&](uint32_t i) { return nanoseconds(i, events[i].start); };
  // The queues in the order their first waits start, each with its waits in
  // the order they start.
  std::stable_sort(waits.begin(), waits.end(),
                   [&](uint32_t a, uint32_t b) { return startOf(a) < startOf(b); });
  std::vector<uint32_t> queueLabels;
  std::vector<std::vector<uint32_t>> queues;
  for (uint32_t i : waits) {
    const size_t queue = static_cast<size_t>(
        std::find(queueLabels.begin(), queueLabels.end(), events[i].label) - queueLabels.begin());
    if (queue == queueLabels.size()) {
      queueLabels.push_back(events[i].label);
      queues.emplace_back();
    }
    queues[queue].push_back(i);
  }
  int32_t next = std::max(kQueueRowBase, highest + 1);
  for (size_t q = 0; q < queues.size(); ++q) {
    // Rows of this queue: the free ones, lowest first, and the busy ones by
    // the time they are free again.
    std::set<int32_t> free;
    using Busy = std::pair<int64_t, int32_t>;
    std::priority_queue<Busy, std::vector<Busy>, std::greater<Busy>> busy;
    int32_t count = 0;
    for (uint32_t i : queues[q]) {
      const int64_t start = startOf(i);
      while (!busy.empty() && busy.top().first <= start) {
        free.insert(busy.top().second);
        busy.pop();
      }
      int32_t row;
      if (free.empty()) {
        row = count++;
      } else {
        row = *free.begin();
        free.erase(free.begin());
      }
      out.thread[i] = next + row;
      busy.emplace(nanoseconds(i, events[i].start + events[i].duration) + kQueueRowGapNs, row);
    }
    for (int32_t row = 0; row < count; ++row) {
      out.queueRows.emplace_back(next + row,
                                 labels[queueLabels[q]] + " #" + std::to_string(row + 1));
    }
    next += count;
  }
  return out;
}

TraceRecorder::Placement TraceRecorder::place(const Rows& rows) const {
  Placement out;
  out.start.resize(events.size());
  out.end.resize(events.size());
  std::vector<uint32_t> order(events.size());
  for (uint32_t i = 0; i < events.size(); ++i) {
    const Event& event = events[i];
    const int64_t scale = event.nanoseconds ? 1 : 1000;
    out.start[i] = event.start * scale;
    out.end[i] = (event.start + event.duration) * scale;
    order[i] = i;
  }
  // As the file shows them: a stage of a request in nanoseconds with three
  // decimals, every other event in whole microseconds, which a double holds
  // exactly.
  const auto readStart = [&](uint32_t i) {
    return events[i].request != 0 ? asRead(out.start[i]) : static_cast<double>(events[i].start);
  };
  const auto readEnd = [&](uint32_t i) {
    if (events[i].request == 0) return static_cast<double>(events[i].start + events[i].duration);
    return asRead(out.start[i]) + asRead(std::max<int64_t>(out.end[i] - out.start[i], 0));
  };
  // Row by row, in the order the events start (an enclosing one first).
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (rows.thread[a] != rows.thread[b]) return rows.thread[a] < rows.thread[b];
    if (out.start[a] != out.start[b]) return out.start[a] < out.start[b];
    return out.end[a] > out.end[b];
  });
  std::vector<uint32_t> open;  // the events of the row that enclose the next
  double lastStage = 0;        // where the row's last stage reads to start
  for (size_t k = 0; k < order.size(); ++k) {
    const uint32_t i = order[k];
    const bool stage = events[i].request != 0;
    if (k == 0 || rows.thread[order[k - 1]] != rows.thread[i]) {
      open.clear();
      lastStage = 0;
    }
    // Only a stage moves. It starts where it reads no earlier than the end of
    // an event that ended before it began, later than the row's stage before
    // it, and no earlier than the event around it.
    double read = readStart(i);
    double least = stage ? std::nextafter(lastStage, HUGE_VAL) : 0;
    while (!open.empty() && out.end[open.back()] <= out.start[i]) {
      least = std::max(least, readEnd(open.back()));
      open.pop_back();
    }
    if (!open.empty()) least = std::max(least, readStart(open.back()));
    if (stage && read < least) {
      out.start[i] = std::max(out.start[i], nanosecondsReadAs(least));
      read = asRead(out.start[i]);
    }
    if (stage) lastStage = read;
    // One that ends inside the event around it must read so: its duration is
    // cut to what is left of the event around it as read.
    if (stage && !open.empty() && out.end[i] <= out.end[open.back()]) {
      const double around = readEnd(open.back());
      if (read < around && readEnd(i) > around) {
        out.end[i] = out.start[i] + nanosecondsReadAs(around - read);
        while (out.end[i] > out.start[i] && readEnd(i) > around) --out.end[i];
      }
    }
    out.end[i] = std::max(out.end[i], out.start[i]);
    open.push_back(i);
  }
  return out;
}

TraceRecorder::Flows TraceRecorder::flows(const std::vector<int64_t>& starts) const {
  Flows out;
  for (uint32_t i = 0; i < events.size(); ++i) {
    const Event& event = events[i];
    if (event.request != 0 && flowPhase(flowOf(requests[event.request - 1])) != nullptr) {
      out.order.push_back(i);
    }
  }
  // The stages of a request come to the worker from several threads, not
  // quite in the order they happened: the flows are followed in time order.
  std::stable_sort(out.order.begin(), out.order.end(),
                   [&](uint32_t a, uint32_t b) { return starts[a] < starts[b]; });
  out.ids.assign(out.order.size(), 0);
  // A request id may come again once its flow has ended (or was cut short):
  // each run of it is a flow of its own.
  std::unordered_map<uint64_t, uint32_t> open;
  uint32_t begun = 0;
  for (size_t k = 0; k < out.order.size(); ++k) {
    const EventRequest& request = requests[events[out.order[k]].request - 1];
    const int32_t flow = flowOf(request);
    if (flow == PROFILE_FLOW_BEGIN) {
      out.ids[k] = ++begun;
      open[request.requestId] = begun;
      continue;
    }
    auto it = open.find(request.requestId);
    if (it == open.end()) continue;  // its begin was not kept
    out.ids[k] = it->second;
    if (flow == PROFILE_FLOW_END) open.erase(it);
  }
  return out;
}

std::vector<int> TraceRecorder::threadsWithEvents(const Rows& rows) const {
  std::vector<int> threads;
  for (size_t i = 0; i < events.size(); ++i) {
    if (rows.thread[i] != events[i].threadId) continue;  // on a queue's row
    if (threads.empty() || threads.back() != events[i].threadId) {
      threads.push_back(events[i].threadId);
    }
  }
  for (const CounterSample& sample : counters) threads.push_back(sample.threadId);
  std::sort(threads.begin(), threads.end());
  threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
  return threads;
}

// Walks the subtree depth first; `children` is a list ended by a null pointer. The children of a
// node refused by the cap are still visited, so that they too are counted as dropped.
void TraceRecorder::addCalculated(const CalculatedProfileNode* node, int64_t start, int threadId) {
  if (node == nullptr) return;
  if (keep()) {
    const std::string name = node->name != nullptr ? node->name : "";
    events.push_back(Event{start, static_cast<int64_t>(node->duration), labelIndex(name), threadId,
                           0, TraceCategory::kCalculated, false});
  }
  if (node->children == nullptr) return;
  int64_t childStart = start;
  for (CalculatedProfileNode** child = node->children; *child != nullptr; ++child) {
    addCalculated(*child, childStart, threadId);
    // Children lasting 300 and 200 under a node that starts at 1000 start at 1000 and 1300.
    childStart += (*child)->duration;
  }
}

bool TraceRecorder::writeJson(int fd, unsigned int modelId, int processId) const {
  FileSink sink(fd);
  std::string& out = sink.text();
  char number[160];
  snprintf(number, sizeof(number),
           "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"modelId\":%u,\"pid\":%d,"
           "\"eventCap\":%zu,\"storedEvents\":%zu,\"droppedEvents\":%zu},\n\"traceEvents\":[\n",
           modelId, processId, cap, storedEvents(), dropped);
  out += number;
  snprintf(number, sizeof(number),
           "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":%d,\"tid\":0,"
           "\"args\":{\"name\":\"model %u\"}}",
           processId, modelId);
  out += number;
  const Rows rows = this->rows();
  for (int thread : threadsWithEvents(rows)) {
    auto name = std::find_if(threadNames.begin(), threadNames.end(),
                             [thread](const auto& known) { return known.first == thread; });
    if (name == threadNames.end() || name->second.empty()) continue;
    snprintf(number, sizeof(number),
             ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%d,\"tid\":%d,"
             "\"args\":{\"name\":",
             processId, thread);
    out += number;
    appendJsonString(out, name->second);
    out += "}}";
  }
  for (const auto& row : rows.queueRows) {
    snprintf(number, sizeof(number),
             ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%d,\"tid\":%d,"
             "\"args\":{\"name\":",
             processId, row.first);
    out += number;
    appendJsonString(out, row.second);
    out += "}}";
  }
  const Placement placed = place(rows);
  // A stage of a request is where place() put it, in nanoseconds when its
  // stamps were or it moved; every other event as it came.
  const auto inNanoseconds = [&](size_t i) {
    const Event& event = events[i];
    return event.request != 0 &&
           (event.nanoseconds || placed.start[i] != event.start * 1000 ||
            placed.end[i] != (event.start + event.duration) * 1000);
  };
  const auto appendStart = [&](size_t i) {
    if (inNanoseconds(i)) {
      appendTime(out, placed.start[i], true);
    } else {
      appendTime(out, events[i].start, false);
    }
  };
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& event = events[i];
    out += ",\n{\"name\":";
    appendJsonString(out, labels[event.label]);
    snprintf(number, sizeof(number), ",\"cat\":\"%s\",\"ph\":\"X\",\"ts\":",
             categoryName(event.category));
    out += number;
    appendStart(i);
    out += ",\"dur\":";
    if (inNanoseconds(i)) {
      appendTime(out, placed.end[i] - placed.start[i], true);
    } else {
      appendTime(out, event.duration, false);
    }
    snprintf(number, sizeof(number), ",\"pid\":%d,\"tid\":%d", processId, rows.thread[i]);
    out += number;
    if (event.request != 0) {
      const EventRequest& request = requests[event.request - 1];
      snprintf(number, sizeof(number),
               ",\"args\":{\"requestId\":%" PRIu64 ",\"subTaskId\":%" PRIu32 ",\"modelId\":%u}",
               request.requestId, request.subTaskId, modelId);
      out += number;
    }
    out += '}';
    sink.maybeFlush();
  }

  // Each flow event lies on its stage: same row, same category, same start
  // ("bp":"e" binds it to the enclosing slice).
  const Flows flowEvents = flows(placed.start);
  for (size_t k = 0; k < flowEvents.order.size(); ++k) {
    if (flowEvents.ids[k] == 0) continue;
    const Event& event = events[flowEvents.order[k]];
    snprintf(number, sizeof(number),
             ",\n{\"name\":\"request\",\"cat\":\"request\",\"ph\":\"%s\",\"id\":%" PRIu32
             ",\"ts\":",
             flowPhase(flowOf(requests[event.request - 1])), flowEvents.ids[k]);
    out += number;
    appendStart(flowEvents.order[k]);
    snprintf(number, sizeof(number), ",\"pid\":%d,\"tid\":%d,\"bp\":\"e\"}", processId,
             rows.thread[flowEvents.order[k]]);
    out += number;
    sink.maybeFlush();
  }

  // Each counter's samples in the order of their stamps, their times made
  // to follow that order.
  std::vector<uint32_t> samples(counters.size());
  for (uint32_t i = 0; i < samples.size(); ++i) samples[i] = i;
  std::stable_sort(samples.begin(), samples.end(), [this](uint32_t a, uint32_t b) {
    return counters[a].name != counters[b].name ? counters[a].name < counters[b].name
                                                : counters[a].stamp < counters[b].stamp;
  });
  int64_t lastTime = 0;
  for (size_t k = 0; k < samples.size(); ++k) {
    const CounterSample& sample = counters[samples[k]];
    const bool sameCounter = k > 0 && counters[samples[k - 1]].name == sample.name;
    lastTime = sameCounter ? std::max(lastTime, sample.time) : sample.time;
    out += ",\n{\"name\":";
    appendJsonString(out, labels[sample.name]);
    out += ",\"cat\":\"counter\",\"ph\":\"C\",\"ts\":";
    appendTime(out, lastTime, true);
    snprintf(number, sizeof(number), ",\"pid\":%d,\"tid\":%d,\"args\":{\"value\":%" PRId64 "}}",
             processId, sample.threadId, sample.value);
    out += number;
    sink.maybeFlush();
  }
  out += "\n]}\n";
  return sink.flush();
}

std::string TraceRecorder::write(unsigned int modelId) const {
  char folder[PROPERTY_VALUE_MAX] = {0};
  if (property_get(kTraceDirProperty, folder, "") <= 0 || folder[0] == '\0') {
    TULO_PROF_LOG_AT(ANDROID_LOG_WARN, __LINE__,
                     "Trace output is on but property %s is not set: no trace for model %u.\n",
                     kTraceDirProperty, modelId);
    return std::string();
  }

  const int processId = static_cast<int>(getpid());
  const std::string base = std::string(folder) + "/tulo_trace_model" + std::to_string(modelId) +
                           "_pid" + std::to_string(processId);
  std::string path;
  int fd = -1;
  // A new file only: an existing name (a symlink included) is never opened,
  // the next suffix is tried instead.
  for (int attempt = 1; attempt <= kNameTries && fd < 0; ++attempt) {
    path = attempt == 1 ? base + ".json" : base + "_" + std::to_string(attempt) + ".json";
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Only a taken name is worth another try; a missing folder or refused access would fail the
    // same way for the next suffix.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    // Saved at once, as logging may change errno. When all the names were taken this is EEXIST,
    // and `path` is the last one tried.
    const int error = errno;
    TULO_PROF_LOG_AT(ANDROID_LOG_ERROR, __LINE__, "Cannot write the trace of model %u to %s: %s\n",
                     modelId, path.c_str(), strerror(error));
    return std::string();
  }

  bool written = writeJson(fd, modelId, processId);
  // Read before close, which may overwrite it.
  int error = written ? 0 : errno;
  // close runs either way; its own failure counts only if the writing went well, so the first
  // error is the one logged.
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    unlink(path.c_str());  // no half-written trace is left behind
    TULO_PROF_LOG_AT(ANDROID_LOG_ERROR, __LINE__, "Cannot write the trace of model %u to %s: %s\n",
                     modelId, path.c_str(), strerror(error));
    return std::string();
  }
  return path;
}

}  // namespace tulo_profiler_internal

// Must be called before the recorder under test is constructed; 0 brings back kEventCap.
void forTest_setProfileTraceEventCap(size_t cap) {
  tulo_profiler_internal::eventCapForTest.store(cap, std::memory_order_relaxed);
}
