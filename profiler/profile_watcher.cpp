#include "profiler/profile_watcher.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <typeinfo>

#include "common/tulo_log.h"
#include "platform/capabilities.h"
#include "profiler/profile_event_channel.h"
#include "profiler/profile_trace.h"

using tulo_profiler_internal::cacheChannel;
using tulo_profiler_internal::cachedWatcherChannel;
using tulo_profiler_internal::currentOsThreadId;
using tulo_profiler_internal::EventChannel;
using tulo_profiler_internal::EventHeader;
using tulo_profiler_internal::EventKind;
using tulo_profiler_internal::EventRequest;
using tulo_profiler_internal::threadCacheUsable;
using tulo_profiler_internal::TraceCategory;
using tulo_profiler_internal::TraceRecorder;

namespace {

// Output flag bit 3: keep the scopes' timeline and write it as a trace file.
constexpr unsigned char kOutputTrace = 1u << 3;

// The worker drains its channels on a timer, and events never wake it. The
// period follows what the threads write: a pass should find about
// kEventsPerPass events, few enough that the blocks they fill stay in the
// caches and the worker's work comes in small pieces, so the period shortens
// under a heavy load, down to kShortestDrainPeriod, and lengthens again up to
// kLongestDrainPeriod. Either way the worker wakes at most a thousand times a
// second and keeps out of the way of the threads it watches; a thread that
// writes faster than that asks it in early (EventChannel::kWakeBlocks). The
// periods are measured on the steady clock, so a wall-clock step cannot stall
// the worker.
constexpr std::chrono::microseconds kShortestDrainPeriod{1000};
constexpr std::chrono::microseconds kLongestDrainPeriod{10000};
constexpr int64_t kEventsPerPass = 2048;

// forTest_setProfileDrainPeriod's fixed period in microseconds; 0: the
// period follows the load.
std::atomic<uint64_t> drainPeriodForTest{0};

std::chrono::microseconds fixedDrainPeriodNow() {
  return std::chrono::microseconds(
      static_cast<int64_t>(drainPeriodForTest.load(std::memory_order_relaxed)));
}

// The sleep after a pass that took in `events` events written over
// `interval`: what should bring about kEventsPerPass events next time.
std::chrono::microseconds nextDrainPeriod(int64_t events, std::chrono::microseconds interval) {
  if (events <= 0) return kLongestDrainPeriod;
  const std::chrono::microseconds period(interval.count() * kEventsPerPass / events);
  return std::min(kLongestDrainPeriod, std::max(kShortestDrainPeriod, period));
}

const char* const kRootLabel = "DUMMY_ROOT";

// The recent labels' table has 1 << kRecentLabelBits slots.
constexpr unsigned kRecentLabelBits = 6;

std::string nameOf(const CalculatedProfileNode* node) {
  return node->name != nullptr ? std::string(node->name) : std::string();
}

}  // namespace

std::atomic<bool>& profileThreadShouldFinish() {
  static std::atomic<bool> shouldFinish{false};
  return shouldFinish;
}

std::atomic<bool>& profileDataIsNormal() {
  static std::atomic<bool> isNormal{true};
  return isNormal;
}

void forTest_setProfileDrainPeriod(uint64_t microseconds) {
  drainPeriodForTest.store(microseconds, std::memory_order_relaxed);
}

// ---- ProfileWatcher: lifecycle ----

ProfileWatcher::ProfileWatcher(unsigned int modelId)
    : wake(std::make_shared<tulo_profiler_internal::WorkerWake>()),
      fixedDrainPeriod(fixedDrainPeriodNow()),
      modelId(modelId) {
  profileThreadShouldFinish().store(false);
  profileDataIsNormal().store(true);
  {
    tulo::MutexLock lock(mutex);
    createProfileTree();
    recentLabels.resize(size_t{1} << kRecentLabelBits);
    clock = std::make_unique<tulo_profiler_internal::TickConverter>();
    const unsigned char flags =
        tulo::platform::Capabilities::GetInstance()->GetProfileOutputConfig();
    if (flags & kOutputTrace) trace = std::make_unique<TraceRecorder>();
  }
  threads.emplace_back(&ProfileWatcher::threadFunc, this);
}

ProfileWatcher::~ProfileWatcher() {
  // Threads stop writing here first; what they wrote before is processed.
  closeChannels();
  shouldFinish.store(true);
  profileThreadShouldFinish().store(true);
  // The worker's sleep ends; it drains what the threads wrote and returns.
  wake->stop();
  for (std::thread& worker : threads) {
    if (worker.joinable()) worker.join();
  }
  // The worker has ended; the tree is still handled under its lock, as everywhere.
  tulo::MutexLock tree(mutex);
  // An event that a thread finished writing while the worker was on its way
  // out is still taken in.
  if (dataNormal.load() && !superviseProfileTree()) {
    dataNormal.store(false);
    profileDataIsNormal().store(false);
  }

  if (dataNormal.load()) {
    trimProfileTree();
    printProfileTree();
  } else {
    printProfileDataError();
  }
  writeTrace();

  {
    tulo::MutexLock lock(channelsMutex);
    for (EventChannel* channel : channels) channel->release();
    channels.clear();
  }
  sources.clear();
  treeFoundation.clear();
  currentNode = nullptr;
  if (rootNode) releaseDescendants(rootNode.get());
  rootNode.reset();
}

tulo::CondVar& ProfileWatcher::getConditionVariable() { return wake->condition(); }

void ProfileWatcher::createProfileTree() {
  rootNode = std::make_unique<ProfileTreeNode>(kRootLabel);
  currentNode = rootNode.get();
}

void ProfileWatcher::releaseDescendants(ProfileTreeNode* node) {
  for (ProfileTreeNode* child : node->getChildren()) {
    releaseDescendants(child);
    delete child;
  }
  node->getChildren().clear();
}

void ProfileWatcher::closeChannels() {
  tulo::MutexLock lock(channelsMutex);
  channelsClosed = true;
  for (EventChannel* channel : channels) channel->close();
}

EventChannel* ProfileWatcher::acquireChannel() {
  const std::thread::id self = std::this_thread::get_id();
  const int osThread = currentOsThreadId();
  tulo::MutexLock lock(channelsMutex);
  if (channelsClosed) return nullptr;
  for (EventChannel* channel : channels) {
    // A thread that started after another ended may get its std::thread::id:
    // the system id tells them apart, so that the timeline does not put the
    // newcomer's events on the thread that ended.
    if (channel->owner() == self && channel->osThreadId() == osThread) {
      channel->attach();
      channel->retain();
      return channel;
    }
  }
  char name[16];
  tulo_profiler_internal::currentThreadName(name);
  auto* channel = new EventChannel(self, osThread, name, wake);
  channels.push_back(channel);
  channel->retain();
  return channel;
}

void ProfileWatcher::pushProfileData(ProfileData* record) {
  const tulo_profiler_internal::EventStamp stamp = tulo_profiler_internal::eventStamp();
  EventChannel* channel = cachedWatcherChannel(this);
  if (channel == nullptr) {
    channel = acquireChannel();
    if (channel == nullptr) {
      TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "pushProfileData", 55,
                        "Queue for profiled data is null.\n");
      TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "pushProfileData", 56,
                        "Make sure that you did not call the PROFILE_* macro before calling "
                        "START_PROFILER.\n");
      releaseProfileData(record);
      return;
    }
    if (!threadCacheUsable()) {
      channel->writeRecord(record, stamp);
      channel->detach();
      channel->release();
      return;
    }
    cacheChannel(channel, modelId, this, /*viaRegistry=*/false);
  }
  channel->writeRecord(record, stamp);
}

// ---- ProfileWatcher: the worker ----

void ProfileWatcher::threadFunc() {
  std::chrono::microseconds period =
      fixedDrainPeriod.count() > 0 ? fixedDrainPeriod : kLongestDrainPeriod;
  auto lastPass = std::chrono::steady_clock::now();
  for (;;) {
    const bool finishing = wake->sleepUntil(lastPass + period);
    const auto now = std::chrono::steady_clock::now();
    tulo::MutexLock lock(mutex);
    passEvents = 0;
    if (!superviseProfileTree()) {
      dataNormal.store(false);
      profileDataIsNormal().store(false);
      return;
    }
    // The channels were closed before the stop, and the pass above drained
    // them.
    if (finishing) return;
    if (fixedDrainPeriod.count() == 0) {
      period = nextDrainPeriod(
          passEvents, std::chrono::duration_cast<std::chrono::microseconds>(now - lastPass));
    }
    lastPass = now;
  }
}

bool ProfileWatcher::superviseProfileTree() {
  {
    tulo::MutexLock lock(channelsMutex);
    sources.assign(channels.begin(), channels.end());
  }
  // The timeline names the threads by the names their channels noted.
  if (trace) {
    for (EventChannel* channel : sources) {
      if (channel->nameNoted()) continue;
      trace->nameThread(channel->osThreadId(), channel->threadName());
      channel->noteName();
    }
  }
  // One pass over what has been published: the oldest head among the
  // channels goes first.
  size_t active = 0;
  for (EventChannel* channel : sources) {
    if (channel->beginPass()) sources[active++] = channel;
  }
  // Read after the pass's events were published: each was stamped before it,
  // so the clock maps it between two readings.
  clock->resample();
  sources.resize(active);
  // An entry whose exit follows it in its channel, with no event of another
  // channel between them, goes with its exit when it is a leaf scope.
  if (active == 1) {
    EventChannel* only = sources[0];
    while (const EventHeader* head = only->peek()) {
      if (takeLeafScope(*only, *head, nullptr)) continue;
      only->pop(head);
      if (!processEvent(*only, *head)) return false;
    }
  } else {
    for (;;) {
      EventChannel* next = nullptr;
      const EventHeader* head = nullptr;
      // The earliest head of the other channels: what goes after `head`. On
      // equal times the channel listed first goes first.
      const EventHeader* runnerUp = nullptr;
      for (EventChannel* channel : sources) {
        const EventHeader* candidate = channel->peek();
        if (candidate == nullptr) continue;
        if (head == nullptr || candidate->time < head->time) {
          runnerUp = head;
          head = candidate;
          next = channel;
        } else if (runnerUp == nullptr || candidate->time < runnerUp->time) {
          runnerUp = candidate;
        }
      }
      if (next == nullptr) break;
      if (takeLeafScope(*next, *head, runnerUp)) continue;
      next->pop(head);
      if (!processEvent(*next, *head)) return false;
    }
  }
  retireDetachedChannels();
  return true;
}

void ProfileWatcher::retireDetachedChannels() {
  tulo::MutexLock lock(channelsMutex);
  for (size_t i = 0; i < channels.size();) {
    EventChannel* channel = channels[i];
    // Detached means its thread published everything it will; drained, the
    // channel has nothing more to give.
    if (channel->isDetached() && !channel->beginPass()) {
      channel->release();
      channels[i] = channels.back();
      channels.pop_back();
    } else {
      ++i;
    }
  }
}

namespace {

// The first bytes of an event's label (at most 8), zero-padded: with the
// length and the operation number, what tells the recent labels apart at a
// glance. A label lies in its block padded to 8 bytes, so a whole word can be
// read whatever its length.
uint64_t labelHead(const char* bytes, uint16_t length) {
  if (length == 0) return 0;
  uint64_t word;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  memcpy(&word, bytes, sizeof(word));
  if (length < 8) word &= (uint64_t{1} << (8u * length)) - 1u;
#else
  word = 0;
  memcpy(&word, bytes, length < 8 ? length : 8);
#endif
  return word;
}

size_t recentIndex(uint64_t head, uint16_t length, int32_t opNum) {
  const uint64_t key = head ^ (static_cast<uint64_t>(length) << 48) ^
                       (static_cast<uint64_t>(static_cast<uint32_t>(opNum)) << 20);
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kRecentLabelBits));
}

// The operation number a scope event's label takes: none (-1) for a span, an
// empty label or a number below 1.
int32_t labelOpNum(const EventHeader& event) {
  return event.kind == EventKind::kSpan || event.labelLength == 0 || event.opNum < 1
             ? -1
             : event.opNum;
}

// Whether two labels of `length` bytes are the same: their heads (the first
// eight bytes, as labelHead gives them) and the bytes past them.
bool sameLabelBytes(uint64_t headA, const char* a, uint64_t headB, const char* b,
                    uint16_t length) {
  return headA == headB && (length <= 8 || memcmp(a + 8, b + 8, length - 8u) == 0);
}

// Whether the label bytes `bytes` of `length`, whose head is `head`, are the
// same as `other`'s.
bool sameLabel(uint64_t head, const char* bytes, uint16_t length, const EventHeader& other) {
  return other.labelLength == length &&
         sameLabelBytes(labelHead(other.label(), length), other.label(), head, bytes, length);
}

// A stamp of `event` (its time, or its start) in wall-clock nanoseconds.
int64_t nanosecondsOf(const EventHeader& event, int64_t stamp,
                      const tulo_profiler_internal::TickConverter& clock) {
  return event.ticks() ? clock.toNanoseconds(stamp) : stamp * 1000;
}

}  // namespace

bool ProfileWatcher::RecentLabel::names(uint64_t labelHeadBytes, const char* labelBytes,
                                        uint16_t length, int32_t number) const {
  return node != nullptr && opNum == number && bytes.size() == length &&
         sameLabelBytes(head, bytes.data(), labelHeadBytes, labelBytes, length);
}

bool ProfileWatcher::processEvent(const EventChannel& channel, const EventHeader& event) {
  ++passEvents;
  const int64_t timeNs = nanosecondsOf(event, event.time, *clock);
  eventTime = timeNs / 1000;
  eventThread = channel.osThreadId();
  if (event.kind == EventKind::kRecord) return processProfileData(event.record());
  if (event.kind == EventKind::kCounter) {
    // Only the timeline shows counters.
    if (trace) {
      labelBuffer.assign(event.label(), event.labelLength);
      trace->addCounter(labelBuffer, event.time, timeNs, event.counterValue(), eventThread);
    }
    return true;
  }

  // The request the event works for, read by the exit processing; it is
  // forgotten once the event is done.
  EventRequest request{};
  if (event.hasRequest()) {
    request = event.request();
    eventRequest = &request;
  }
  if (event.hasStart()) {
    eventStartNs = nanosecondsOf(event, event.spanStart(), *clock);
    eventEndNs = timeNs;
    eventHasStart = true;
  }
  const bool result = processScopeEvent(channel, event);
  eventRequest = nullptr;
  eventHasStart = false;
  return result;
}

bool ProfileWatcher::takeLeafScope(EventChannel& channel, const EventHeader& head,
                                   const EventHeader* following) {
  if (head.kind != EventKind::kEntry) return false;
  const EventHeader* after = channel.peekAfter(&head);
  if (after == nullptr || (following != nullptr && after->time >= following->time) ||
      !processLeafScope(channel, head, *after)) {
    return false;
  }
  channel.pop(&head);
  channel.pop(after);
  return true;
}

bool ProfileWatcher::processLeafScope(const EventChannel& channel, const EventHeader& entry,
                                      const EventHeader& exit) {
  // Events that carry a request or a start are the timeline's: they go one
  // at a time.
  constexpr uint8_t kCarried = EventHeader::kRequest | EventHeader::kStart;
  if (exit.kind != EventKind::kExit || ((entry.flags | exit.flags) & kCarried) != 0) {
    return false;
  }
  const int32_t opNum = labelOpNum(entry);
  const char* bytes = entry.label();
  const uint64_t head = labelHead(bytes, entry.labelLength);
  if (labelOpNum(exit) != opNum || !sameLabel(head, bytes, entry.labelLength, exit)) return false;
  const RecentLabel& recent = recentLabels[recentIndex(head, entry.labelLength, opNum)];
  if (!recent.names(head, bytes, entry.labelLength, opNum)) return false;
  // With a scope of the label open, the exit would end that one, the oldest;
  // a label's first scope closes it in the tree as the innermost scope.
  ProfileTreeNode* node = recent.node;
  if (!node->getIsClosed() || !node->getEntryTimes().empty()) return false;

  passEvents += 2;
  const ProfileTimePoint start{ProfileDuration(nanosecondsOf(entry, entry.time, *clock) / 1000)};
  eventTime = nanosecondsOf(exit, exit.time, *clock) / 1000;
  eventThread = channel.osThreadId();
  const ProfileTimePoint end{ProfileDuration(eventTime)};
  *node = end - start;  // a measurement, less what excluded scopes took of it
  if (node->getExclude()) propagateExcludedDuration(node);
  if (trace) {
    trace->addScope(node->getLabel(), start.time_since_epoch().count(), (end - start).count(),
                    eventThread,
                    node->getExclude() ? TraceCategory::kExcluded : TraceCategory::kScope);
  }
  return true;
}

bool ProfileWatcher::processScopeEvent(const EventChannel& channel, const EventHeader& event) {
  const ProfileTimePoint time{ProfileDuration(eventTime)};
  // A span is entry and exit together, from its start: it is never the open
  // scope around another event.
  const bool span = event.kind == EventKind::kSpan;
  const ProfileTimePoint spanStart{ProfileDuration(span ? eventStartNs / 1000 : 0)};
  // Most events name a label seen moments ago: the recent labels are matched
  // on the event's bytes, without building the label or searching the map.
  const int32_t opNum = labelOpNum(event);
  const char* bytes = event.label();
  const uint64_t head = labelHead(bytes, event.labelLength);
  RecentLabel& recent = recentLabels[recentIndex(head, event.labelLength, opNum)];
  if (recent.names(head, bytes, event.labelLength, opNum)) {
    if (event.kind == EventKind::kEntry) {
      recent.node->addEntryTime(time);
      return true;
    }
    if (span) recent.node->addEntryTime(spanStart);
    return processExitOf(recent.node, nullptr, time);
  }

  // The label as parseLabel derives it from a record with this custom label.
  if (event.labelLength == 0) {
    labelBuffer.assign("(:)");
  } else {
    labelBuffer.assign(bytes, event.labelLength);
    if (opNum >= 1) {
      char digits[16];
      const int n = snprintf(digits, sizeof(digits), "_%d", static_cast<int>(opNum));
      labelBuffer.append(digits, static_cast<size_t>(n));
    }
  }
  bool result;
  if (span) {
    result = processEntry(labelBuffer, spanStart, channel.owner(), false) &&
             processExit(labelBuffer, time);
  } else if (event.kind == EventKind::kEntry) {
    result = processEntry(labelBuffer, time, channel.owner(), event.exclude());
  } else {
    result = processExit(labelBuffer, time);
  }
  if (ProfileTreeNode* node = result ? searchTreeFoundation(labelBuffer) : nullptr) {
    // The label takes the slot over from whichever label had it.
    recent.head = head;
    recent.bytes.assign(bytes, event.labelLength);
    recent.opNum = opNum;
    recent.node = node;
  }
  return result;
}

bool ProfileWatcher::processProfileData(ProfileData* record) {
  if (record == nullptr) return true;
  bool result = true;
  const std::type_info& kind = typeid(*record);
  if (kind == typeid(EntryProfileData)) {
    result = processEntryProfileData(record);
  } else if (kind == typeid(ExitProfileData)) {
    result = processExitProfileData(record);
  } else if (kind == typeid(CalculatedProfileData)) {
    result = processCalculatedProfileData(record);
  }
  // A calculated record's subtree has been consumed by its processing.
  delete record;
  return result;
}

// ---- ProfileWatcher: building the tree ----

std::string ProfileWatcher::parseLabel(ProfileData* record) {
  const std::string& custom = record->getCustomLabel();
  if (!custom.empty()) {
    const int32_t opNum = record->getOpNum();
    return opNum < 1 ? custom : custom + "_" + std::to_string(opNum);
  }
  const std::string& file = record->getFile();
  const size_t slash = file.rfind('/');
  const std::string fileName = slash == std::string::npos ? file : file.substr(slash + 1);
  return record->getFunc() + "(" + fileName + ":" + record->getLine() + ")";
}

void ProfileWatcher::updateTreeFoundation(const std::string& label, ProfileTreeNode* node) {
  treeFoundation.emplace(label, node);
}

ProfileTreeNode* ProfileWatcher::searchTreeFoundation(const std::string& label) {
  auto it = treeFoundation.find(label);
  return it == treeFoundation.end() ? nullptr : it->second;
}

bool ProfileWatcher::processEntryProfileData(ProfileData* record) {
  if (record == nullptr) {
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processEntryProfileData", 224,
                      "The profileData is nullptr.\n");
    return false;
  }
  auto* entry = dynamic_cast<EntryProfileData*>(record);
  if (entry == nullptr) {
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processEntryProfileData", 229,
                      "The entryProfileData is nullptr.\n");
    return false;
  }
  return processEntry(parseLabel(entry), entry->getTime(), entry->getThreadId(),
                      entry->getExclude());
}

bool ProfileWatcher::processEntry(const std::string& label, ProfileTimePoint time,
                                  const std::thread::id& thread, bool exclude) {
  if (ProfileTreeNode* node = searchTreeFoundation(label)) {
    node->addEntryTime(time);
    return true;
  }
  auto* node = new ProfileTreeNode(label, time, thread, exclude);
  currentNode->pushChildNode(node);
  currentNode = node;
  updateTreeFoundation(label, node);
  return true;
}

bool ProfileWatcher::processExitProfileData(ProfileData* record) {
  if (record == nullptr) {
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processExitProfileData", 251,
                      "The profileData is nullptr.\n");
    return false;
  }
  return processExit(parseLabel(record), record->getTime());
}

bool ProfileWatcher::processExit(const std::string& label, ProfileTimePoint time) {
  return processExitOf(searchTreeFoundation(label), &label, time);
}

bool ProfileWatcher::processExitOf(ProfileTreeNode* node, const std::string* givenLabel,
                                   ProfileTimePoint time) {
  // The label is the node's own unless given; it is only needed for messages
  // and the timeline.
  std::string nodeLabel;
  const auto label = [&]() -> const std::string& {
    if (givenLabel != nullptr) return *givenLabel;
    if (nodeLabel.empty()) nodeLabel = node->getLabel();
    return nodeLabel;
  };
  // An exit for a closed label with no open scope left (more exits than
  // entries) is as unmatched as an exit for a label never seen.
  if (node == nullptr || (node->getIsClosed() && node->getEntryTimes().empty())) {
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processExitProfileData", 259,
                      "The end point of the scope to profile(%s) is not matched.\n",
                      label().c_str());
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processExitProfileData", 260,
                      "Please check if profiling the entry data frrom same scope is called.\n");
    return false;
  }

  // The scope instance this exit ends: the oldest open one of the label.
  const ProfileTimePoint entry =
      node->getEntryTimes().empty() ? time : node->getEntryTimes().front();
  if (node->getIsClosed()) {
    node->setDuration(time);
  } else {
    // The label's first scope must end while it is the innermost scope that
    // opened a new label. Comparing the nodes rather than their labels keeps
    // the root (and a calculated node of the same label) from being closed.
    if (currentNode != node) {
      TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processExitProfileData", 272,
                        "The end point of the scope to profile(%s) is not matched.\n",
                        label().c_str());
      TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processExitProfileData", 273,
                        "Please check if these scope is in the synchronous flow.\n");
      return false;
    }
    node->setDuration(time);
    currentNode = node->getParent();
    node->setIsClosed(true);
  }

  if (node->getExclude()) propagateExcludedDuration(node);
  if (trace) {
    if (eventRequest != nullptr && eventHasStart) {
      // The event carries both of its ends: the timeline gets them to the
      // nanosecond.
      trace->addRequestScope(label(), eventStartNs, eventEndNs - eventStartNs, true, eventThread,
                             *eventRequest);
    } else if (eventRequest != nullptr) {
      trace->addRequestScope(label(), entry.time_since_epoch().count(), (time - entry).count(),
                             false, eventThread, *eventRequest);
    } else {
      trace->addScope(label(), entry.time_since_epoch().count(), (time - entry).count(),
                      eventThread,
                      node->getExclude() ? TraceCategory::kExcluded : TraceCategory::kScope);
    }
  }
  return true;
}

bool ProfileWatcher::processCalculatedProfileData(ProfileData* record) {
  if (record == nullptr) {
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processCalculatedProfileData", 290,
                      "The profileData is nullptr.\n");
    return false;
  }
  auto* calculatedRecord = dynamic_cast<CalculatedProfileData*>(record);
  CalculatedProfileNode* calculated =
      calculatedRecord != nullptr ? calculatedRecord->getCalculatedProfileNode() : nullptr;
  if (calculated == nullptr) {
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processCalculatedProfileData", 296,
                      "The calculatedProfileData is nullptr.\n");
    return false;
  }
  if (trace) trace->addCalculated(calculated, eventTime, eventThread);
  record->setCustomLabel(nameOf(calculated));
  const std::string label = parseLabel(record);
  if (ProfileTreeNode* node = searchTreeFoundation(label)) {
    updateCalculatedProfileNode(calculated, node);
  } else {
    updateTreeFoundation(label, appendCalculatedProfileNode(calculated, currentNode));
  }
  return true;
}

ProfileTreeNode* ProfileWatcher::appendCalculatedProfileNode(CalculatedProfileNode* node,
                                                             ProfileTreeNode* parent) {
  auto* added = parent->pushChildNode(new ProfileTreeNode(nameOf(node), node->duration));
  free(node->name);
  node->name = nullptr;
  ProfileTreeNode* result = parent == currentNode ? added : parent;
  if (node->children != nullptr) {
    for (CalculatedProfileNode** child = node->children; *child != nullptr; ++child) {
      appendCalculatedProfileNode(*child, added);
    }
    free(node->children);
  }
  free(node);
  return result;
}

void ProfileWatcher::updateCalculatedProfileNode(CalculatedProfileNode* calculated,
                                                 ProfileTreeNode* node) {
  *node = ProfileDuration(calculated->duration);
  free(calculated->name);
  calculated->name = nullptr;
  if (calculated->children != nullptr) {
    std::vector<ProfileTreeNode*>& existing = node->getChildren();
    for (size_t i = 0; calculated->children[i] != nullptr; ++i) {
      if (i < existing.size()) {
        updateCalculatedProfileNode(calculated->children[i], existing[i]);
      } else {
        // More children than the first subtree had: they join the node as new
        // children, so later repeats update them too.
        appendCalculatedProfileNode(calculated->children[i], node);
      }
    }
    free(calculated->children);
  }
  free(calculated);
}

void ProfileWatcher::propagateExcludedDuration(ProfileTreeNode* node) {
  for (ProfileTreeNode* ancestor = node->getParent(); ancestor != nullptr;
       ancestor = ancestor->getParent()) {
    ancestor->updateExcludeDuration(node->getCurDuration());
  }
}

void ProfileWatcher::calculateSelfDuration(ProfileTreeNode* node) {
  ProfileDuration childrenAverage{0};
  for (ProfileTreeNode* child : node->getChildren()) {
    calculateSelfDuration(child);
    if (!child->getExclude()) childrenAverage += child->getAvgDuration();
  }
  node->calcAvgDuration();
  node->setSelfDuration(node->getAvgDuration() - childrenAverage);
}

void ProfileWatcher::trimProfileTree() {
  for (ProfileTreeNode* child : rootNode->getChildren()) calculateSelfDuration(child);
}

void ProfileWatcher::writeTrace() {
  if (!trace) return;
  const unsigned char flags = tulo::platform::Capabilities::GetInstance()->GetProfileOutputConfig();
  if (flags & kOutputTrace) trace->write(modelId);
  trace.reset();
}
