// Captures Android log lines in tests through liblog's logger hook, with the
// minimum priority lowered so DEBUG lines are kept. One capture at a time;
// lines written by any thread while it lives are kept in order. Test programs
// only (it reports through GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tulo {
namespace test {

struct LogLine {
  int priority;
  std::string tag;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Lines with this tag, messages only.
  std::vector<std::string> messages(const std::string& tag) const;
  // True when some line has exactly this priority, tag and message.
  bool contains(int priority, const std::string& tag, const std::string& message) const;
  // Number of lines whose message contains `needle`.
  size_t countContaining(const std::string& needle) const;
  // Waits until `count` lines contain `needle`, for at most `limitMs`: for a
  // line a thread writes after the call the test waited for has returned.
  // False when the time ran out.
  bool waitForContaining(const std::string& needle, size_t count, int limitMs) const;
  void clear();
};

// The "TULO" line prefix of a module: "[Halvec][TULO][v<version>][<module>] ".
std::string tuloPrefix(const std::string& module);
// A whole "TULO" message as the system writes it.
std::string tuloLine(const std::string& module, const std::string& func, int line,
                     const std::string& text);

// The one log matcher of the tests, in two forms. Each says, when it fails,
// which line was expected and which lines of that function (or, when it wrote
// none, of that module) were captured.
//
// loggedLine: a "TULO" line with exactly this priority, module, function,
// line number and text.
::testing::AssertionResult loggedLine(const LogCapture& log, int priority,
                                      const std::string& module, const std::string& func, int line,
                                      const std::string& text);
// loggedIgnoringLineNumber: the same at whatever line number, for messages
// whose line number is the source line of the code that writes them.
::testing::AssertionResult loggedIgnoringLineNumber(const LogCapture& log, int priority,
                                                    const std::string& module,
                                                    const std::string& func,
                                                    const std::string& text);

}  // namespace test
}  // namespace tulo
