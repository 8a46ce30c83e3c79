/*
 * Routes liblog output into one process-wide list while a LogCapture lives, and drops it after the
 * capture ends. The constructor claims the list and installs a collecting logger; the destructor
 * installs a silent one and empties the list. A LogCapture holds no data of its own: its queries
 * read the shared sink under the sink's mutex.
 */
#include "tests/support/log_capture.h"

#include <android/log.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tulo {
namespace test {
namespace {

struct Sink {
  std::mutex mutex;
  std::vector<LogLine> lines;  // guarded by mutex
  bool active = false;         // guarded by mutex
};

Sink& sink() {
  static Sink* s = new Sink();  // outlives late log lines from exiting threads
  return *s;
}

void captureLogger(const struct __android_logger_data* data, const char* message) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A thread may already be inside this function when the destructor swaps the logger, so the flag
  // is checked again under the lock.
  if (!s.active) return;
  s.lines.push_back(LogLine{data->priority, data->tag ? data->tag : "", message ? message : ""});
}

void quietLogger(const struct __android_logger_data*, const char*) {}

}  // namespace

LogCapture::LogCapture() {
  Sink& s = sink();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.active) {
      std::fprintf(stderr, "LogCapture: a capture is already active\n");
      std::abort();
    }
    s.active = true;
    // Activated and emptied before the logger is installed below, so the first line that arrives
    // is kept.
    s.lines.clear();
  }
  __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
  __android_log_set_logger(captureLogger);
}

LogCapture::~LogCapture() {
  // Lines outside a capture are dropped so test output stays readable.
  __android_log_set_logger(quietLogger);
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.active = false;
  s.lines.clear();
}

std::vector<LogLine> LogCapture::lines() const {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Returns a copy, so callers can walk it without the lock while other threads go on logging.
  return s.lines;
}

std::vector<std::string> LogCapture::messages(const std::string& tag) const {
  std::vector<std::string> out;
  for (const auto& l : lines()) {
    if (l.tag == tag) out.push_back(l.message);
  }
  return out;
}

bool LogCapture::contains(int priority, const std::string& tag,
                          const std::string& message) const {
  for (const auto& l : lines()) {
    if (l.priority == priority && l.tag == tag && l.message == message) return true;
  }
  return false;
}

// Counts lines, not occurrences: a message holding the needle twice adds one.
size_t LogCapture::countContaining(const std::string& needle) const {
  size_t n = 0;
  for (const auto& l : lines()) {
    if (l.message.find(needle) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::clear() {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lines.clear();
}

std::string tuloPrefix(const std::string& module) {
  return "[Halvec][TULO][v" TULO_VERSION_TEXT "][" + module + "] ";
}

std::string tuloLine(const std::string& module, const std::string& func, int line,
                     const std::string& text) {
  return tuloPrefix(module) + func + ":" + std::to_string(line) + ": " + text;
}

}  // namespace test
}  // namespace tulo
