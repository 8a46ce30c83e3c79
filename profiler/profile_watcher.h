// The per-model profile watcher: a queue of records that any thread may fill,
// and one worker thread that turns them into a call tree of ProfileTreeNodes.
// Destroying the watcher stops the worker, computes self durations and prints
// the report (or an error notice when a record failed to match).
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/tulo_export.h"
#include "profiler/profile_data.h"
#include "profiler/profile_tree_node.h"

// Process-wide flags shared by every watcher. Should-finish is cleared by the
// construction of any watcher and set by the destruction of any watcher; a
// worker returns once it is set and its own queue is empty. Data-is-normal is
// set by the construction of any watcher and cleared by a worker whose record
// processing failed.
TULO_API std::atomic<bool>& profileThreadShouldFinish();
TULO_API std::atomic<bool>& profileDataIsNormal();

// First-in, first-out queue of records; its mutex guards every access. It owns
// the records it holds and releases whatever is still in it when destroyed.
class TULO_API ProfileDataQueue {
 public:
  ProfileDataQueue() = default;
  ~ProfileDataQueue();
  ProfileDataQueue(const ProfileDataQueue&) = delete;
  ProfileDataQueue& operator=(const ProfileDataQueue&) = delete;

  void push(ProfileData* record);
  size_t size();
  // Moves every queued record, oldest first, into `out`, which must be empty.
  // The two exchange their storage, so no memory is allocated.
  void takeAll(std::deque<ProfileData*>& out);
  // Moves `records` back in front of those queued since, keeping their order.
  void putBack(std::deque<ProfileData*>& records);

  // Drops a record that will not be processed, with the calculated subtree it
  // carries.
  static void release(ProfileData* record);

 private:
  std::mutex mutex;
  std::deque<ProfileData*> queue;  // guarded by mutex
};

class TULO_API ProfileWatcher {
 public:
  explicit ProfileWatcher(unsigned int modelId);
  ~ProfileWatcher();
  ProfileWatcher(const ProfileWatcher&) = delete;
  ProfileWatcher& operator=(const ProfileWatcher&) = delete;

  // Takes ownership of `record` and queues it; any thread. Does not wake the
  // worker, which polls.
  void pushProfileData(ProfileData* record);

  // The worker loop.
  void threadFunc();
  // Processes, in order, every record queued at the time of the call, and
  // stops at the first failure: the failing record is dropped and the records
  // after it stay queued. Returns false when a record failed. The tree ends up
  // exactly as if the records had been processed one per call. Runs on the
  // worker thread.
  bool superviseProfileTree();

  // Processing of one record; false on failure (the cause is logged). They
  // touch the tree and run on the worker thread, or on a thread that has the
  // tree to itself while nothing is queued.
  bool processEntryProfileData(ProfileData* record);
  bool processExitProfileData(ProfileData* record);
  bool processCalculatedProfileData(ProfileData* record);

  // The label a record is measured under: the custom label ("conv", or
  // "conv_3" with operation 3), else "func(file-name:line)".
  std::string parseLabel(ProfileData* record);
  void updateTreeFoundation(const std::string& label, ProfileTreeNode* node);
  ProfileTreeNode* searchTreeFoundation(const std::string& label);
  // Attaches a calculated subtree below `parent` and releases `node`. Returns
  // the new top node when `parent` is the current node, else `parent`.
  ProfileTreeNode* appendCalculatedProfileNode(CalculatedProfileNode* node,
                                               ProfileTreeNode* parent);
  // Adds one measurement to `node` and to its descendants, child by child,
  // and releases `calculated`.
  void updateCalculatedProfileNode(CalculatedProfileNode* calculated, ProfileTreeNode* node);
  void propagateExcludedDuration(ProfileTreeNode* node);
  void calculateSelfDuration(ProfileTreeNode* node);
  void trimProfileTree();

  std::condition_variable& getConditionVariable() { return conditionVariable; }
  // The worker holds this mutex around each wait and each processing step, so
  // a caller that holds it keeps the worker from processing.
  std::mutex& getMutex() { return mutex; }
  unsigned int getModelId() const { return modelId; }

  // The report (run by the destructor, after the worker has been joined).
  void printProfileTree();
  void printNode(ProfileTreeNode* total, ProfileTreeNode* node, int depth, unsigned char flags);
  void printProfileDataError();

 private:
  void createProfileTree();
  void createProfileDataQ();
  // Runs the processing of one record and deletes it.
  bool processProfileData(ProfileData* record);
  // Destroys the descendants of `node` (not `node` itself) and empties its
  // child list.
  static void releaseDescendants(ProfileTreeNode* node);

  std::unique_ptr<ProfileDataQueue> profileDataQ;
  std::deque<ProfileData*> batch;  // the records being processed; worker only
  std::unique_ptr<ProfileTreeNode> rootNode;
  ProfileTreeNode* currentNode = nullptr;
  std::map<std::string, ProfileTreeNode*> treeFoundation;
  std::vector<std::thread> threads;
  std::condition_variable conditionVariable;
  std::mutex mutex;
  uint32_t modelId;
};
