// One labelled scope of a model's call tree and its duration statistics.
//
// Nodes are built and updated by the watcher thread and read (then destroyed)
// by the report; no locking. A node does not own its children.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "profiler/profile_data.h"

class ProfileTreeNode {
 public:
  // The entry time is now; one (empty) iteration, owned by the calling thread.
  explicit ProfileTreeNode(const std::string& label);
  // A scope that opened at `t`.
  ProfileTreeNode(const std::string& label, const ProfileTimePoint& t);
  ProfileTreeNode(const std::string& label, const ProfileTimePoint& t, const std::thread::id& id);
  ProfileTreeNode(const std::string& label, const ProfileTimePoint& t, const std::thread::id& id,
                  const bool& exclude);
  // A scope measured elsewhere: one measurement of `duration` microseconds.
  ProfileTreeNode(std::string label, const unsigned int& duration);
  ~ProfileTreeNode();

  ProfileTreeNode(const ProfileTreeNode&) = delete;
  ProfileTreeNode& operator=(const ProfileTreeNode&) = delete;

  void addEntryTime(const ProfileTimePoint& t);
  // Measures the oldest open scope up to `exit` (first in, first out), less
  // the excluded time collected for it. Does nothing when no scope is open.
  void setDuration(ProfileTimePoint exit);
  // Records a measurement of `d`, less the excluded time collected for it.
  ProfileTreeNode& operator=(const ProfileDuration& d);
  ProfileTreeNode& operator=(const ProfileTimePoint& t);
  void updateExcludeDuration(const ProfileDuration& d);
  void setSelfDuration(const ProfileDuration& d);
  // Mean of the measurements; from four measurements on, the smallest and the
  // largest are left out.
  void calcAvgDuration();
  // Self duration as a percentage of `total`'s average; 0 when that average is 0.
  void calcProportion(ProfileTreeNode* total);
  void setParent(ProfileTreeNode* p);
  ProfileTreeNode* pushChildNode(ProfileTreeNode* c);
  ProfileTreeNode* popChild();
  // False when `other` is this node's label; otherwise logs the mismatch and
  // returns true.
  bool operator!=(const std::string& other) const;

  std::string getLabel() const { return label; }
  ProfileTreeNode* getParent() { return parent; }
  std::vector<ProfileTreeNode*>& getChildren() { return children; }
  ProfileTimePoint& getEntryTime() { return entryTime; }
  std::deque<ProfileTimePoint>& getEntryTimes() { return entryTimes; }
  ProfileDuration& getCurDuration() { return curDuration; }
  ProfileDuration& getMinDuration() { return minDuration; }
  ProfileDuration& getMaxDuration() { return maxDuration; }
  ProfileDuration& getAvgDuration() { return avgDuration; }
  ProfileDuration& getSelfDuration() { return selfDuration; }
  ProfileDuration& getTotalDuration() { return totalDuration; }
  ProfileDuration& getExcludeDuration() { return excludeDuration; }
  double getProportionOfTotal() const { return proportionOfTotal; }
  double getProportionOfCaller() const { return proportionOfCaller; }
  int32_t getIteration() const { return iteration; }
  std::thread::id getThreadId() const { return threadId; }
  bool getIsClosed() const { return isClosed; }
  void setIsClosed(bool closed) { isClosed = closed; }
  bool getExclude() const { return exclude; }

 private:
  void recordMeasurement(ProfileDuration measured);

  bool isClosed = false;
  bool exclude = false;
  std::string label;
  std::deque<ProfileTimePoint> entryTimes;
  ProfileTimePoint entryTime{};
  ProfileDuration curDuration{0};
  ProfileDuration minDuration{ProfileDuration::max()};
  ProfileDuration maxDuration{ProfileDuration::min()};
  ProfileDuration avgDuration{0};
  ProfileDuration totalDuration{0};
  ProfileDuration selfDuration{0};
  ProfileDuration excludeDuration{0};
  double proportionOfTotal = 0.0;
  double proportionOfCaller = 0.0;
  std::thread::id threadId;
  int32_t iteration = 0;
  ProfileTreeNode* parent = nullptr;
  std::vector<ProfileTreeNode*> children;
};
