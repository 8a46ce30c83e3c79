// Captures Android log lines in tests through liblog's logger hook, with the
// minimum priority lowered so DEBUG lines are kept. One capture at a time;
// lines written by any thread while it lives are kept in order.
#pragma once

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
  void clear();
};

// The "TULO" line prefix of a module: "[Halvec][TULO][v<version>][<module>] ".
std::string tuloPrefix(const std::string& module);
// A whole "TULO" message as the system writes it.
std::string tuloLine(const std::string& module, const std::string& func, int line,
                     const std::string& text);

}  // namespace test
}  // namespace tulo
