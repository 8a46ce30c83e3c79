/*
 * Collects liblog output into one process-wide sink while a LogCapture object lives, and searches
 * it for tests. The constructor claims and empties the sink before it installs the logger hook;
 * the hook appends under the sink's mutex from whatever thread logs. The destructor swaps in a
 * logger that drops lines, then releases the sink. Queries and matchers work on a copy of the
 * lines, so none of them holds the mutex while it searches. The matchers pass a string from the
 * search to the GoogleTest result: empty means found, otherwise it is the failure text.
 */
#include "tests/support/log_capture.h"

#include <android/log.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

namespace tulo {
namespace test {
namespace {

// Shared by the hook and the capture object, because the logger hook is a plain function with no
// argument through which it could reach a particular LogCapture.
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
  // A thread can already be inside this function when the destructor swaps the logger; once it
  // gets the mutex it finds the sink inactive and its line is dropped.
  if (!s.active) return;
  // Null pointers become empty strings, since a std::string must not be built from null.
  s.lines.push_back(LogLine{data->priority, data->tag ? data->tag : "", message ? message : ""});
}

void quietLogger(const struct __android_logger_data*, const char*) {}

}  // namespace

LogCapture::LogCapture() {
  Sink& s = sink();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // A second capture would empty the sink under the first one, so the process ends here instead.
    if (s.active) {
      std::fprintf(stderr, "LogCapture: a capture is already active\n");
      std::abort();
    }
    // Set before the hook is installed, so that the first line to arrive is already kept.
    s.active = true;
    s.lines.clear();
  }
  // Process-wide, and not put back by the destructor.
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

// Returns a copy made under the mutex, so a caller can walk it while other threads go on logging.
// Lines written later are not in it.
std::vector<LogLine> LogCapture::lines() const {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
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

size_t LogCapture::countContaining(const std::string& needle) const {
  size_t n = 0;
  for (const auto& l : lines()) {
    if (l.message.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// Polls about once a millisecond, copying the lines each time. The count is tested before the
// clock, so a `limitMs` of 0 still gets one look, and a `count` of 0 succeeds at once.
bool LogCapture::waitForContaining(const std::string& needle, size_t count, int limitMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (countContaining(needle) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void LogCapture::clear() {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lines.clear();
}

std::string tuloPrefix(const std::string& module) {
  // The adjacent literals are joined at compile time, so TULO_VERSION_TEXT has to expand to a
  // string literal.
  return "[Halvec][TULO][v" TULO_VERSION_TEXT "][" + module + "] ";
}

std::string tuloLine(const std::string& module, const std::string& func, int line,
                     const std::string& text) {
  return tuloPrefix(module) + func + ":" + std::to_string(line) + ": " + text;
}

namespace {

const char* priorityName(int priority) {
  switch (priority) {
    case ANDROID_LOG_VERBOSE:
      return "VERBOSE";
    case ANDROID_LOG_DEBUG:
      return "DEBUG";
    case ANDROID_LOG_INFO:
      return "INFO";
    case ANDROID_LOG_WARN:
      return "WARN";
    case ANDROID_LOG_ERROR:
      return "ERROR";
    case ANDROID_LOG_FATAL:
      return "FATAL";
    default:
      return "?";
  }
}

// A message as one printable line: line feeds and other control bytes
// written as escapes.
std::string printable(const std::string& s) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up are not negative and do not fall under the `< 0x20` test;
  // UTF-8 text passes through unchanged.
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Holds the four characters of an escape such as \x1b and the terminator.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool startsWith(const std::string& s, const std::string& head) {
  return s.compare(0, head.size(), head) == 0;
}

// `message` is `head` (prefix, function and ":"), a line number, ": " and
// `text`; any line number when `line` is negative.
bool sameLine(const std::string& message, const std::string& head, int line,
              const std::string& text) {
  if (!startsWith(message, head)) return false;
  // The head matched, so this is at most the message's length and the compare calls below cannot
  // throw for a position out of range.
  size_t p = head.size();
  if (line >= 0) {
    const std::string number = std::to_string(line);
    if (message.compare(p, number.size(), number) != 0) return false;
    p += number.size();
  } else {
    while (p < message.size() && std::isdigit(static_cast<unsigned char>(message[p]))) ++p;
    // At least one digit is required, even when any line number will do.
    if (p == head.size()) return false;
  }
  // Compares through to the end of the message, so extra text after `text` is a mismatch.
  return message.compare(p, std::string::npos, ": " + text) == 0;
}

// Empty when `log` holds the "TULO" line (any line number when `line` is
// negative); otherwise the expected line and the nearest lines captured.
std::string findTuloLine(const LogCapture& log, int priority, const std::string& module,
                         const std::string& func, int line, const std::string& text) {
  const std::string prefix = tuloPrefix(module);
  const std::string head = prefix + func + ":";
  const std::vector<LogLine> all = log.lines();
  // Both lists point into `all`, which must stay unchanged until the text is built. A line of the
  // function is in both lists.
  std::vector<const LogLine*> ofFunction;
  std::vector<const LogLine*> ofModule;
  for (const LogLine& l : all) {
    if (l.tag != "TULO" || !startsWith(l.message, prefix)) continue;
    if (l.priority == priority && sameLine(l.message, head, line, text)) return "";
    ofModule.push_back(&l);
    if (startsWith(l.message, head)) ofFunction.push_back(&l);
  }

  std::ostringstream why;
  why << "expected " << priorityName(priority) << " \"" << printable(head)
      << (line >= 0 ? std::to_string(line) : std::string("<any line>")) << ": " << printable(text)
      << "\"\n";
  // Lines of the same function are the likeliest near misses; the whole module is shown only when
  // that function logged nothing.
  const std::vector<const LogLine*>& near = ofFunction.empty() ? ofModule : ofFunction;
  if (near.empty()) {
    why << "no line of module " << module << " was captured (" << all.size() << " lines in all)";
    return why.str();
  }
  why << "captured lines of " << (ofFunction.empty() ? "module " + module : func) << ":";
  // Keeps a failure readable: of 45 near lines, 40 are printed, followed by "(5 more)".
  constexpr size_t kShown = 40;
  for (size_t i = 0; i < near.size() && i < kShown; ++i) {
    why << "\n  " << priorityName(near[i]->priority) << " \"" << printable(near[i]->message)
        << "\"";
  }
  if (near.size() > kShown) why << "\n  (" << near.size() - kShown << " more)";
  return why.str();
}

::testing::AssertionResult result(const std::string& missing) {
  if (missing.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << missing;
}

}  // namespace

::testing::AssertionResult loggedLine(const LogCapture& log, int priority,
                                      const std::string& module, const std::string& func, int line,
                                      const std::string& text) {
  return result(findTuloLine(log, priority, module, func, line, text));
}

::testing::AssertionResult loggedIgnoringLineNumber(const LogCapture& log, int priority,
                                                    const std::string& module,
                                                    const std::string& func,
                                                    const std::string& text) {
  // The negative line number makes sameLine accept any run of digits.
  return result(findTuloLine(log, priority, module, func, -1, text));
}

}  // namespace test
}  // namespace tulo
