// Profile records: the events a profiled thread hands to a model's watcher.
//
// A record is made in the profiled thread (which stamps it with the time and
// its own thread id), pushed onto one watcher's queue, and deleted by the
// watcher once processed. The watcher tells the kinds apart by their dynamic
// type.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <string>
#include <thread>

#include "interfaces/tulo_export.h"
#include "profiler/profile_c_api.h"

// Wall-clock time in microseconds; every profiler time and duration uses it.
using ProfileTimePoint =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
using ProfileDuration = std::chrono::microseconds;

// The current wall-clock time, truncated to microseconds. Every time the
// profiler takes goes through it.
ProfileTimePoint profileNow();

// Test hook: replaces the clock behind profileNow (null restores the system
// clock), so that a test can script the times of its events.
using ProfileClockForTest = ProfileTimePoint (*)();
void forTest_setProfileClock(ProfileClockForTest clock);

class ProfileData {
 public:
  // Time at the epoch, no location, no label.
  ProfileData();
  // A scope named by its source location.
  ProfileData(const std::string& file, const std::string& line, const std::string& func);
  // A scope named by a label.
  explicit ProfileData(const std::string& label);
  ProfileData(const std::string& label, const bool& exclude);
  ProfileData(const std::string& label, const int& opNum);
  virtual ~ProfileData();

  ProfileData(const ProfileData&) = delete;
  ProfileData& operator=(const ProfileData&) = delete;

  // Profiled threads make records and the watcher's worker deletes them, at a
  // high rate; their memory is recycled rather than returned to the allocator.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size);

  ProfileTimePoint& getTime() { return time; }
  std::string& getFile() { return file; }
  std::string& getLine() { return line; }
  std::string& getFunc() { return func; }
  std::thread::id& getThreadId() { return threadId; }
  std::string& getCustomLabel() { return customLabel; }
  int32_t& getOpNum() { return opNum; }
  bool getExclude() const { return exclude; }

  void setCustomLabel(const std::string& label);

 private:
  bool exclude = false;
  ProfileTimePoint time{};
  std::string file;
  std::string line;
  std::string func;
  std::string customLabel;
  std::thread::id threadId;
  int32_t opNum = -1;
};

class EntryProfileData : public ProfileData {
 public:
  EntryProfileData(const std::string& file, const std::string& line, const std::string& func);
  explicit EntryProfileData(const std::string& label);
  EntryProfileData(const std::string& label, const bool& exclude);
  EntryProfileData(const std::string& label, const int& opNum);
  ~EntryProfileData() override;
};

class ExitProfileData : public ProfileData {
 public:
  ExitProfileData(const std::string& file, const std::string& line, const std::string& func);
  explicit ExitProfileData(const std::string& label);
  ExitProfileData(const std::string& label, const bool& exclude);
  ExitProfileData(const std::string& label, const int& opNum);
  ~ExitProfileData() override;
};

// Carries a calculated subtree. Deleting the record leaves the subtree alone:
// the watcher releases it while processing the record (or, for a record that
// is never processed, when it drops the record).
class CalculatedProfileData : public ProfileData {
 public:
  explicit CalculatedProfileData(CalculatedProfileNode* node);
  ~CalculatedProfileData() override;

  CalculatedProfileNode* getCalculatedProfileNode() { return calculatedProfileNode; }

 private:
  CalculatedProfileNode* calculatedProfileNode;
};

// Releases a calculated node with its name, its children (recursively) and
// their array; null is allowed.
void releaseCalculatedProfileNode(CalculatedProfileNode* node);

// Drops a record that will not be processed, with the calculated subtree it
// carries; null is allowed.
void releaseProfileData(ProfileData* record);
