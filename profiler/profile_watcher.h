// The per-model profile watcher: one event channel per profiled thread (see
// profile_event_channel.h), and one worker thread that drains them and turns
// the events into a call tree of ProfileTreeNodes. The worker sleeps between
// passes on a timer whose period follows the load (1 to 10 ms), so that it
// does not compete with the profiled threads; only a channel that fills up
// faster than that wakes it earlier, and no event does. Destroying the
// watcher stops the worker once every queued event has been processed,
// computes self durations and prints the report (or an error notice when an
// event failed to match), and writes the timeline when asked to.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/tulo_mutex.h"
#include "profiler/profile_data.h"
#include "profiler/profile_tree_node.h"

// Process-wide flags: should-finish is cleared by the construction of any
// watcher and set by the destruction of any watcher; data-is-normal is set by
// the construction of any watcher and cleared by a worker whose record
// processing failed. The watchers themselves go by flags of their own, so
// finishing or failing one model never affects another.
std::atomic<bool>& profileThreadShouldFinish();
std::atomic<bool>& profileDataIsNormal();

// Test hook: the most timeline events a watcher started from now on keeps
// (0 restores the normal cap).
void forTest_setProfileTraceEventCap(size_t cap);

// Test hook: how long the workers of watchers started from now on sleep
// between passes unless woken, in microseconds, whatever the load (0 restores
// the period that follows the load).
void forTest_setProfileDrainPeriod(uint64_t microseconds);

// Test hook: how many event blocks the channels of all watchers hold mapped.
size_t forTest_mappedEventBlocks();

namespace tulo_profiler_internal {
class EventChannel;
struct EventHeader;
class WorkerWake;
class TraceRecorder;
class TickConverter;
// The request of the event being processed, as its payload carries it.
struct EventRequest;
}  // namespace tulo_profiler_internal

// Locking: the worker's `mutex` guards the call tree and everything the
// processing uses; the worker holds it around each pass, and anyone else who
// drives the tree holds it too (then the worker keeps off). `channelsMutex`
// guards the channel list, and nests inside `mutex`. Events reach the
// channels without either lock, and without waking the worker.
class ProfileWatcher {
 public:
  explicit ProfileWatcher(unsigned int modelId);
  ~ProfileWatcher();
  ProfileWatcher(const ProfileWatcher&) = delete;
  ProfileWatcher& operator=(const ProfileWatcher&) = delete;

  // Takes ownership of `record` and queues it in the calling thread's channel
  // of this watcher; any thread. Does not wake the worker, which drains the
  // channels at its own pace. Once the watcher is finishing, the record is
  // released (logged).
  void pushProfileData(ProfileData* record) TULO_EXCLUDES(channelsMutex);

  // The calling thread's channel of this watcher, created on first use, with
  // one reference for the caller; null once the watcher is finishing. Every
  // event a thread hands to this watcher goes through this one channel, so
  // the worker sees each thread's events in the order they were made.
  tulo_profiler_internal::EventChannel* acquireChannel() TULO_EXCLUDES(channelsMutex);

  // The worker loop: sleeps for the drain period, or until a channel asks for
  // an early pass or the watcher finishes, then drains every channel.
  void threadFunc() TULO_EXCLUDES(mutex);
  // Processes every event queued in the channels at the time of the call, each
  // thread's events in order and the threads' events merged by time, and
  // stops at the first failure: the failing event is dropped and the events
  // after it stay queued. Returns false when an event failed. The tree ends up
  // exactly as if the events had been processed one per call. Runs on the
  // worker thread (or in the destructor, after the join).
  bool superviseProfileTree() TULO_REQUIRES(mutex) TULO_EXCLUDES(channelsMutex);

  // Processing of one record; false on failure (the cause is logged). They
  // touch the tree and run on the worker thread, or on a thread that holds
  // the worker's mutex while nothing is queued.
  bool processEntryProfileData(ProfileData* record) TULO_REQUIRES(mutex);
  bool processExitProfileData(ProfileData* record) TULO_REQUIRES(mutex);
  bool processCalculatedProfileData(ProfileData* record) TULO_REQUIRES(mutex);

  // The label a record is measured under: the custom label ("conv", or
  // "conv_3" with operation 3), else "func(file-name:line)".
  std::string parseLabel(ProfileData* record);
  void updateTreeFoundation(const std::string& label, ProfileTreeNode* node) TULO_REQUIRES(mutex);
  ProfileTreeNode* searchTreeFoundation(const std::string& label) TULO_REQUIRES(mutex);
  // Attaches a calculated subtree below `parent` and releases `node`. Returns
  // the new top node when `parent` is the current node, else `parent`.
  ProfileTreeNode* appendCalculatedProfileNode(CalculatedProfileNode* node, ProfileTreeNode* parent)
      TULO_REQUIRES(mutex);
  // Adds one measurement to `node` and to its descendants, child by child,
  // and releases `calculated`.
  void updateCalculatedProfileNode(CalculatedProfileNode* calculated, ProfileTreeNode* node)
      TULO_REQUIRES(mutex);
  void propagateExcludedDuration(ProfileTreeNode* node) TULO_REQUIRES(mutex);
  void calculateSelfDuration(ProfileTreeNode* node) TULO_REQUIRES(mutex);
  void trimProfileTree() TULO_REQUIRES(mutex);

  // The condition the worker sleeps on between passes.
  tulo::CondVar& getConditionVariable();
  // The worker holds this mutex around each processing step, so a caller
  // that holds it keeps the worker from processing.
  tulo::Mutex& getMutex() TULO_RETURN_CAPABILITY(mutex) { return mutex; }
  unsigned int getModelId() const { return modelId; }
  // This watcher's own flags (see profileThreadShouldFinish above).
  bool threadShouldFinish() const { return shouldFinish.load(); }
  bool dataIsNormal() const { return dataNormal.load(); }

  // The report (run by the destructor, after the worker has been joined).
  void printProfileTree() TULO_REQUIRES(mutex);
  void printNode(ProfileTreeNode* total, ProfileTreeNode* node, int depth, unsigned char flags)
      TULO_REQUIRES(mutex);
  void printProfileDataError();

 private:
  void createProfileTree() TULO_REQUIRES(mutex);
  // Closes every channel: threads stop writing to this watcher.
  void closeChannels() TULO_EXCLUDES(channelsMutex);
  // Runs the processing of one record and deletes it.
  bool processProfileData(ProfileData* record) TULO_REQUIRES(mutex);
  // Processes one event of `channel`; a record it carries is deleted.
  bool processEvent(const tulo_profiler_internal::EventChannel& channel,
                    const tulo_profiler_internal::EventHeader& event) TULO_REQUIRES(mutex);
  // The tree work of an entry, exit or span, once processEvent has noted
  // the event's time, thread and request.
  bool processScopeEvent(const tulo_profiler_internal::EventChannel& channel,
                         const tulo_profiler_internal::EventHeader& event) TULO_REQUIRES(mutex);
  // Takes `head`, the entry `channel` would give next, together with its exit
  // when the two make a leaf scope (processLeafScope) and the exit comes before
  // `following`, the earliest next event of the other channels (null: none).
  // False, with nothing taken, otherwise.
  bool takeLeafScope(tulo_profiler_internal::EventChannel& channel,
                     const tulo_profiler_internal::EventHeader& head,
                     const tulo_profiler_internal::EventHeader* following) TULO_REQUIRES(mutex);
  // The entry `entry` followed at once by its own exit (a leaf scope, the
  // commonest pair) in one step, when the label is closed and has no scope
  // open: the measurement is then the pair's own, as the two events one after
  // the other would record it. False, with nothing done, when the pair is not
  // that.
  bool processLeafScope(const tulo_profiler_internal::EventChannel& channel,
                        const tulo_profiler_internal::EventHeader& entry,
                        const tulo_profiler_internal::EventHeader& exit) TULO_REQUIRES(mutex);
  // The common steps of entry and exit processing, by label.
  bool processEntry(const std::string& label, ProfileTimePoint time, const std::thread::id& thread,
                    bool exclude) TULO_REQUIRES(mutex);
  bool processExit(const std::string& label, ProfileTimePoint time) TULO_REQUIRES(mutex);
  // Exit processing for `node`, the tree's node of the exit's label (null
  // when the label has none, in which case `label` must be given).
  bool processExitOf(ProfileTreeNode* node, const std::string* label, ProfileTimePoint time)
      TULO_REQUIRES(mutex);
  // Retires channels whose thread has let go of them once they are drained.
  void retireDetachedChannels() TULO_EXCLUDES(channelsMutex);
  // Writes the timeline when it was kept and the output flags still ask for it.
  void writeTrace() TULO_REQUIRES(mutex);
  // Destroys the descendants of `node` (not `node` itself) and empties its
  // child list.
  static void releaseDescendants(ProfileTreeNode* node);

  tulo::Mutex channelsMutex TULO_ACQUIRED_AFTER(mutex);
  // One reference each.
  std::vector<tulo_profiler_internal::EventChannel*> channels TULO_GUARDED_BY(channelsMutex);
  bool channelsClosed TULO_GUARDED_BY(channelsMutex) = false;
  // The channels of the pass under way.
  std::vector<tulo_profiler_internal::EventChannel*> sources TULO_GUARDED_BY(mutex);
  std::atomic<bool> shouldFinish{false};
  std::atomic<bool> dataNormal{true};
  // Timeline of the scopes, kept when the output flags asked for it at start.
  std::unique_ptr<tulo_profiler_internal::TraceRecorder> trace TULO_GUARDED_BY(mutex)
      TULO_PT_GUARDED_BY(mutex);
  // Turns the events' counter ticks into wall-clock time.
  std::unique_ptr<tulo_profiler_internal::TickConverter> clock TULO_PT_GUARDED_BY(mutex);
  // The event being processed: when it was made (µs), and on which system
  // thread; for the timeline, the request it works for (null: none) and, for
  // an event that carries its start (a span, an exit of a request), its start
  // and end to the nanosecond.
  int64_t eventTime TULO_GUARDED_BY(mutex) = 0;
  int eventThread TULO_GUARDED_BY(mutex) = 0;
  const tulo_profiler_internal::EventRequest* eventRequest TULO_GUARDED_BY(mutex) = nullptr;
  bool eventHasStart TULO_GUARDED_BY(mutex) = false;
  int64_t eventStartNs TULO_GUARDED_BY(mutex) = 0;
  int64_t eventEndNs TULO_GUARDED_BY(mutex) = 0;
  std::string labelBuffer TULO_GUARDED_BY(mutex);
  // The nodes of labels named by recent events, by the events' own bytes and
  // operation number (-1 for none), in a small table indexed by a hash of the
  // label's length, first bytes and number; nodes live until the report.
  struct RecentLabel {
    uint64_t head = 0;  // the first 8 bytes of the label, zero-padded
    std::string bytes;
    int32_t opNum = -1;
    ProfileTreeNode* node = nullptr;

    // Whether this is the node of the label `bytes` of `length`, whose head
    // is `head`, with `opNum`.
    bool names(uint64_t head, const char* bytes, uint16_t length, int32_t opNum) const;
  };
  std::vector<RecentLabel> recentLabels TULO_GUARDED_BY(mutex);
  std::unique_ptr<ProfileTreeNode> rootNode TULO_GUARDED_BY(mutex) TULO_PT_GUARDED_BY(mutex);
  ProfileTreeNode* currentNode TULO_GUARDED_BY(mutex) TULO_PT_GUARDED_BY(mutex) = nullptr;
  std::map<std::string, ProfileTreeNode*> treeFoundation TULO_GUARDED_BY(mutex);
  std::vector<std::thread> threads;
  // The worker's sleep: shared with the channels, which ask it for an early
  // pass when they fill up.
  const std::shared_ptr<tulo_profiler_internal::WorkerWake> wake;
  // The worker's sleep between passes when a test fixed it (else 0: it
  // follows the load), and the events its pass under way took in.
  const std::chrono::microseconds fixedDrainPeriod;
  int64_t passEvents TULO_GUARDED_BY(mutex) = 0;
  tulo::Mutex mutex;
  uint32_t modelId;
};
