// Shared pieces of the profiler tests: a fixture that prepares the capability
// registry (the profiler reads its switches through it) and clears the
// profiler's properties, plus helpers that write the expected log lines and
// drive a watcher's tree with chosen timestamps.
#pragma once

#include <android/log.h>
#include <cutils/properties.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capabilities.h"
#include "profiler/halvec_nn_profiler.h"
#include "profiler/profile_data.h"
#include "profiler/profile_watcher.h"
#include "tests/support/log_capture.h"

namespace tulo {
namespace test {

constexpr const char* kProfTag = "HALVEC_NN_PROFILER";

inline ProfileTimePoint at(int64_t us) { return ProfileTimePoint(std::chrono::microseconds(us)); }

// A profiler message as the watcher writes it: "<function>:<line>: <text>".
inline std::string profLine(const std::string& func, int line, const std::string& text) {
  return func + ":" + std::to_string(line) + ": " + text;
}

// One report row, built from the row layout.
inline std::string reportRow(long long avg, long long min, long long max, long long self,
                             double share, int occurrences, int depth, const std::string& label) {
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer),
                "%8lld us %11lld us %11lld us %11lld us %11.2f %% %10d       %s%-60s\n", avg, min,
                max, self, share, occurrences, std::string(static_cast<size_t>(depth), '_').c_str(),
                label.c_str());
  return buffer;
}

inline std::string reportTitle(unsigned int modelId) {
  return "======================================Profile Result (Model ID : " +
         std::to_string(modelId) + ")======================================\n";
}

constexpr const char* kReportHeader =
    "<Avg Duration> <Min Duration> <Max Duration> <Self Duration> <Self/Total> <Occurrences>"
    "       <Name>\n";

inline std::string reportRule() { return std::string(114, '=') + "\n"; }

// One report row, read back.
struct ReportRow {
  long long avg = 0;
  long long min = 0;
  long long max = 0;
  long long self = 0;
  double share = 0;
  int occurrences = 0;
};

// The rows of the reports in `lines`, by indented name ("_run", "__inner").
inline std::map<std::string, ReportRow> reportRows(const std::vector<std::string>& lines) {
  std::map<std::string, ReportRow> rows;
  for (const std::string& line : lines) {
    ReportRow row;
    char name[256] = {0};
    if (std::sscanf(line.c_str(), "%lld us %lld us %lld us %lld us %lf %% %d %255s", &row.avg,
                    &row.min, &row.max, &row.self, &row.share, &row.occurrences, name) == 7) {
      rows[name] = row;
    }
  }
  return rows;
}

// A one-shot gate between threads.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    isOpen = true;
    opened.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    opened.wait(lock, [this] { return isOpen; });
  }
  // False when `timeout` passed with the gate still closed.
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return opened.wait_for(lock, timeout, [this] { return isOpen; });
  }

 private:
  std::mutex mutex;
  std::condition_variable opened;
  bool isOpen = false;
};

// A calculated node as a caller builds it: everything from malloc, children
// ended by a null pointer.
inline CalculatedProfileNode* calculated(const char* name, uint32_t duration,
                                         const std::vector<CalculatedProfileNode*>& children = {}) {
  auto* node = static_cast<CalculatedProfileNode*>(std::malloc(sizeof(CalculatedProfileNode)));
  node->name = strdup(name);
  node->duration = duration;
  node->children = nullptr;
  if (!children.empty()) {
    node->children = static_cast<CalculatedProfileNode**>(
        std::malloc(sizeof(CalculatedProfileNode*) * (children.size() + 1)));
    for (size_t i = 0; i < children.size(); ++i) node->children[i] = children[i];
    node->children[children.size()] = nullptr;
  }
  return node;
}

class ProfilerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      forTest_property_set("ro.hardware", "vt2080");
      ASSERT_EQ(0, platform::Capabilities::GetInstance()->InitDevicesTraits());
    });
  }

  void SetUp() override { deactivateProfiler(); }

  void TearDown() override {
    deactivateProfiler();
    forTest_property_unset("vendor.qvr.profile.out");
  }

  // Removes property "vendor.qvr.profile" and lets a start object read it, so
  // every front end is off again.
  static void deactivateProfiler() {
    forTest_property_unset("vendor.qvr.profile");
    StartProfiler readLevel(0);
  }

  // The next start object switches the profiler to `level`.
  static void setProfileProperty(const char* level) {
    forTest_property_set("vendor.qvr.profile", level);
  }

  static void setOutputFlags(int flags) {
    forTest_property_set("vendor.qvr.profile.out", std::to_string(flags).c_str());
  }

  // Profiler lines of the capture at `priority`.
  static std::vector<std::string> profLines(const LogCapture& capture, int priority) {
    std::vector<std::string> out;
    for (const LogLine& line : capture.lines()) {
      if (line.tag == kProfTag && line.priority == priority) out.push_back(line.message);
    }
    return out;
  }
};

// Feeds records straight into a watcher's tree processing, with chosen times.
// Every call holds the watcher's mutex, as its worker does around its own
// processing; with nothing queued on the watcher, the worker adds nothing.
class TreeDriver {
 public:
  explicit TreeDriver(ProfileWatcher& watcher) : watcher(watcher) {}

  bool enter(const std::string& label, int64_t us, bool exclude = false) {
    EntryProfileData record(label, exclude);
    record.getTime() = at(us);
    return processEntry(&record);
  }
  bool exit(const std::string& label, int64_t us) {
    ExitProfileData record(label);
    record.getTime() = at(us);
    return processExit(&record);
  }
  // Hands over `node` (and its subtree) as a calculated record.
  bool append(CalculatedProfileNode* node) {
    CalculatedProfileData record(node);
    return processCalculated(&record);
  }

  // The watcher's own processing of `record`, as it is.
  bool processEntry(ProfileData* record) {
    tulo::MutexLock hold(watcher.getMutex());
    return watcher.processEntryProfileData(record);
  }
  bool processExit(ProfileData* record) {
    tulo::MutexLock hold(watcher.getMutex());
    return watcher.processExitProfileData(record);
  }
  bool processCalculated(ProfileData* record) {
    tulo::MutexLock hold(watcher.getMutex());
    return watcher.processCalculatedProfileData(record);
  }

  // The tree's node of `label`, or null.
  ProfileTreeNode* node(const std::string& label) {
    tulo::MutexLock hold(watcher.getMutex());
    return watcher.searchTreeFoundation(label);
  }
  // Self durations, as the report computes them.
  void trim() {
    tulo::MutexLock hold(watcher.getMutex());
    watcher.trimProfileTree();
  }

 private:
  ProfileWatcher& watcher;
};

}  // namespace test
}  // namespace tulo
