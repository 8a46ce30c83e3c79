// The host stand-ins' log and a program's log level on a Linux host (see
// tulo_host_log.h).
//
// liblog on a Linux host decides with one process-wide minimum priority and
// ignores the tag. A setting with levels per tag is kept here as a table:
// liblog's minimum is the lowest level of the table, so that every line some
// tag wants reaches the logger, and the logger drops the lines below their
// own tag's level. A check that asks liblog whether DEBUG lines are written
// (the driver asks once per request) may then hear yes for a tag whose lines
// the logger drops: the cost is formatting, never a lost line.
#include <android/log.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/log/include/tulo_host_log.h"

namespace tulo {
namespace host {
namespace {

// What the logger filters with; never changed once published.
struct Table {
  int all = ANDROID_LOG_INFO;
  std::vector<std::pair<std::string, int>> tags;

  int priorityFor(const char* tag) const {
    if (tag != nullptr) {
      // The last entry of a tag wins, as in logcat.
      for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
        if (it->first == tag) return it->second;
      }
    }
    return all;
  }
};

struct State {
  std::mutex mutex;
  LogTags fromTags;          // guarded by mutex
  int defaultPriority = -1;  // guarded by mutex; -1 not set
  int forcedPriority = -1;   // guarded by mutex; -1 not set
  // Every table published, so that none is freed under a logger reading it.
  std::vector<std::unique_ptr<Table>> tables;  // guarded by mutex
  std::atomic<const Table*> current{nullptr};  // null: no filter of our own
  std::atomic<bool> lineLogger{false};
};

State& state() {
  static State* s = new State();  // outlives lines logged by exiting threads
  return *s;
}

int priorityOfLetter(char c) {
  switch (std::tolower(static_cast<unsigned char>(c))) {
    case 'v':
      return ANDROID_LOG_VERBOSE;
    case 'd':
      return ANDROID_LOG_DEBUG;
    case 'i':
      return ANDROID_LOG_INFO;
    case 'w':
      return ANDROID_LOG_WARN;
    case 'e':
      return ANDROID_LOG_ERROR;
    case 'f':
      return ANDROID_LOG_FATAL;
    case 's':
      return ANDROID_LOG_SILENT;
    default:
      return -1;
  }
}

bool validPriority(int p) { return p >= ANDROID_LOG_VERBOSE && p <= ANDROID_LOG_SILENT; }

void writeLine(const struct __android_logger_data* data, const char* message) {
  static const char kLetters[] = "XXVDIWEF";
  const int p = data->priority;
  const char letter = p < 0 ? 'X' : p > ANDROID_LOG_FATAL ? 'F' : kLetters[p];
  char stamp[32];
  struct tm now;
  const time_t t = time(nullptr);
  localtime_r(&t, &now);
  strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &now);
  const char* text = message != nullptr ? message : "";
  const size_t length = std::strlen(text);
  const bool ends = length > 0 && text[length - 1] == '\n';
  char head[160];
  const int n = std::snprintf(head, sizeof head, "%s %c %s %5d %5ld ",
                              data->tag != nullptr ? data->tag : "nullptr", letter, stamp,
                              static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
  if (n < 0) return;
  // One write per line, so that lines of several threads never interleave.
  std::string line(head, std::min(static_cast<size_t>(n), sizeof head - 1));
  line.append(text, length);
  if (!ends) line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void hostLogger(const struct __android_logger_data* data, const char* message) {
  State& s = state();
  const Table* table = s.current.load(std::memory_order_acquire);
  if (table != nullptr && data->priority < table->priorityFor(data->tag)) return;
  if (s.lineLogger.load(std::memory_order_acquire)) {
    writeLine(data, message);
  } else {
    __android_log_stderr_logger(data, message);
  }
}

// Publishes the table of the current setting and tells liblog its floor.
// True when the table has levels per tag, which only this library's logger
// keeps.
bool rebuild(State& s) {
  if (s.fromTags.all < 0 && s.fromTags.tags.empty() && s.defaultPriority < 0 &&
      s.forcedPriority < 0) {
    // Nothing set: liblog's own default, no filter.
    s.current.store(nullptr, std::memory_order_release);
    __android_log_set_minimum_priority(ANDROID_LOG_DEFAULT);
    return false;
  }
  auto table = std::make_unique<Table>();
  if (s.forcedPriority >= 0) {
    table->all = s.forcedPriority;
  } else {
    table->all = s.fromTags.all >= 0      ? s.fromTags.all
                 : s.defaultPriority >= 0 ? s.defaultPriority
                                          : ANDROID_LOG_INFO;
    table->tags = s.fromTags.tags;
  }
  int floor = table->all;
  for (const auto& [tag, priority] : table->tags) floor = std::min(floor, priority);
  const bool perTag = !table->tags.empty();
  s.current.store(table.get(), std::memory_order_release);
  s.tables.push_back(std::move(table));
  __android_log_set_minimum_priority(floor);
  return perTag;
}

// ANDROID_LOG_TAGS, when the library is loaded (before the program's main).
__attribute__((constructor)) void applyEnvironment() {
  const char* tags = std::getenv("ANDROID_LOG_TAGS");
  if (tags != nullptr && *tags != '\0') applyLogTags(tags);
}

}  // namespace

void log(int priority, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  __android_log_vprint(priority, TULO_HOST_LOG_TAG, fmt, args);
  va_end(args);
}

bool parseLogTags(const char* text, LogTags* out, std::vector<std::string>* errors) {
  *out = LogTags{};
  bool all = true;
  const char* p = text != nullptr ? text : "";
  while (*p != '\0') {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (p == start) break;
    const std::string entry(start, p);
    const size_t colon = entry.find(':');
    const std::string tag = entry.substr(0, colon);
    int priority = ANDROID_LOG_VERBOSE;  // a tag alone: all of its lines
    bool ok = !tag.empty();
    if (ok && colon != std::string::npos) {
      ok = entry.size() == colon + 2 && (priority = priorityOfLetter(entry[colon + 1])) >= 0;
    }
    if (!ok) {
      all = false;
      if (errors != nullptr) {
        errors->push_back("'" + entry + "' is not <tag>:<level> with a level of v d i w e f s");
      }
      continue;
    }
    if (tag == "*") {
      out->all = priority;
    } else {
      out->tags.emplace_back(tag, priority);
    }
  }
  return all;
}

void applyLogTags(const char* text) {
  LogTags tags;
  std::vector<std::string> errors;
  parseLogTags(text, &tags, &errors);
  // Reported before the setting takes effect, so that no level hides them.
  for (const std::string& e : errors) {
    log(ANDROID_LOG_WARN, "host log: ANDROID_LOG_TAGS: %s, left out", e.c_str());
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fromTags = std::move(tags);
  // Levels per tag need this library's logger; a program's own logger (a
  // test's capture, say) is otherwise left in place.
  if (rebuild(s)) __android_log_set_logger(hostLogger);
}

void setDefaultLogPriority(int priority) {
  if (priority != -1 && !validPriority(priority)) {
    log(ANDROID_LOG_WARN, "host log: setDefaultLogPriority(%d): not a priority, ignored", priority);
    return;
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.defaultPriority = priority;
  rebuild(s);
}

void setLogPriority(int priority) {
  if (priority != -1 && !validPriority(priority)) {
    log(ANDROID_LOG_WARN, "host log: setLogPriority(%d): not a priority, ignored", priority);
    return;
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.forcedPriority = priority;
  rebuild(s);
}

int logPriorityFor(const char* tag) {
  const Table* table = state().current.load(std::memory_order_acquire);
  if (table != nullptr) return table->priorityFor(tag);
  const int floor = __android_log_get_minimum_priority();
  return floor == ANDROID_LOG_DEFAULT ? ANDROID_LOG_INFO : floor;
}

void useLineLogger() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lineLogger.store(true, std::memory_order_release);
  __android_log_set_logger(hostLogger);
}

}  // namespace host
}  // namespace tulo
