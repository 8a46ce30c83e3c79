// Shared fixture of the capability tests: an empty property store and a log
// capture per test, and helpers that build the exact "TULO" lines of a
// sequence (one line is looked for with tulo::test::loggedLine).
#pragma once

#include <android/log.h>
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/behaviour.h"
#include "tests/support/log_capture.h"

namespace tulo {
namespace platform {
namespace test {

using tulo::test::Behaviour;
using tulo::test::intended;
using tulo::test::quirkKept;

// (priority, message) of one "TULO" line.
using Line = std::pair<int, std::string>;

// A "TULO"-module line as the capability code writes it.
inline std::string tulo(const std::string& func, int line, const std::string& text) {
  return tulo::test::tuloLine("TULO", func, line, text);
}

inline Line debug(const std::string& func, int line, const std::string& text) {
  return {ANDROID_LOG_DEBUG, tulo(func, line, text)};
}
inline Line info(const std::string& func, int line, const std::string& text) {
  return {ANDROID_LOG_INFO, tulo(func, line, text)};
}
inline Line warn(const std::string& func, int line, const std::string& text) {
  return {ANDROID_LOG_WARN, tulo(func, line, text)};
}
inline Line error(const std::string& func, int line, const std::string& text) {
  return {ANDROID_LOG_ERROR, tulo(func, line, text)};
}

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forTest_property_reset();
    log.clear();
  }
  void TearDown() override { forTest_property_reset(); }

  // Sets a property, or removes it when `value` is null.
  static void setProp(const char* key, const char* value) {
    if (value == nullptr) {
      forTest_property_unset(key);
    } else {
      ASSERT_EQ(0, forTest_property_set(key, value)) << key << "=" << value;
    }
  }

  // Every "TULO" line captured so far, in order.
  std::vector<Line> tuloLines() const {
    std::vector<Line> out;
    for (const auto& l : log.lines()) {
      if (l.tag == "TULO") out.emplace_back(l.priority, l.message);
    }
    return out;
  }

  size_t countOf(const Line& line) const {
    size_t n = 0;
    for (const auto& l : tuloLines()) n += l == line ? 1 : 0;
    return n;
  }

  tulo::test::LogCapture log;
};

// A file under /tmp with the given content, removed again at scope exit. The
// path stays short enough for a property value.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char path[] = "/tmp/tulo_npuXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
      ADD_FAILURE() << "mkstemp failed";
      return;
    }
    path_ = path;
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = write(fd, content.data() + done, content.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << "writing " << path_ << " failed";
        break;
      }
      done += static_cast<size_t>(n);
    }
    close(fd);
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace test
}  // namespace platform
}  // namespace tulo
