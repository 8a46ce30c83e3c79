#include "profiler/halvec_nn_profiler.h"

#include <string.h>

#include <utility>

#include "common/tulo_log.h"
#include "platform/capabilities.h"
#include "profiler/profile_clock.h"
#include "profiler/profile_event_channel.h"

using tulo_profiler_internal::EventChannel;
using tulo_profiler_internal::EventKind;
using tulo_profiler_internal::eventStamp;
using tulo_profiler_internal::EventStamp;

namespace {

// The process-wide profile level. The start objects write it and every front
// end reads it on each call, from any thread, so both go through atomic
// accesses; its plain address is what profileLevelIs hands out.
uint8_t profileLevel = 0;

uint8_t loadProfileLevel() { return __atomic_load_n(&profileLevel, __ATOMIC_RELAXED); }

void storeProfileLevel(uint8_t level) { __atomic_store_n(&profileLevel, level, __ATOMIC_RELAXED); }

bool profilerActive() {
  const uint8_t level = loadProfileLevel();
  return level == 1 || level == 2;
}

// The profile output flags, read with the level by the start objects, for
// readers that decide per event (the driver's own stages).
uint8_t profileOutput = 0;

void readProfileLevel() {
  tulo::platform::Capabilities* capabilities = tulo::platform::Capabilities::GetInstance();
  __atomic_store_n(&profileOutput, capabilities->GetProfileOutputConfig(), __ATOMIC_RELAXED);
  storeProfileLevel(capabilities->GetProfileConfig());
}

}  // namespace

// ---- HalvecNnProfiler ----

std::unique_ptr<HalvecNnProfiler> HalvecNnProfiler::_instance;
tulo::Mutex HalvecNnProfiler::_mutex;
std::once_flag HalvecNnProfiler::_onceFlag;

HalvecNnProfiler::~HalvecNnProfiler() = default;

HalvecNnProfiler::WatcherMap& HalvecNnProfiler::profileWatchers() {
  static WatcherMap* watchers = new WatcherMap();
  return *watchers;
}

HalvecNnProfiler* HalvecNnProfiler::getInstance(unsigned int modelId) {
  std::call_once(_onceFlag, [] {
    tulo::MutexLock lock(_mutex);
    _instance.reset(new HalvecNnProfiler());
  });
  tulo::MutexLock lock(_mutex);
  WatcherMap& watchers = profileWatchers();
  if (watchers.find(modelId) == watchers.end()) {
    watchers.emplace(modelId, std::make_unique<ProfileWatcher>(modelId));
  }
  return _instance.get();
}

void HalvecNnProfiler::releaseInstance(unsigned int modelId) {
  tulo::MutexLock lock(_mutex);
  WatcherMap& watchers = profileWatchers();
  auto it = watchers.find(modelId);
  if (it == watchers.end()) {
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "releaseInstance", 56,
                      "Try to release the profilerWatcher but there is no modelId matched!\n");
    return;
  }
  it->second.reset();
  watchers.erase(it);
  if (_instance && watchers.empty()) _instance.reset();
}

ProfileWatcher* HalvecNnProfiler::findWatcherLocked(unsigned int modelId) {
  WatcherMap& watchers = profileWatchers();
  auto it = watchers.find(modelId);
  if (it != watchers.end()) return it->second.get();
  TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "getProfileWatcher", 76, "There is no modelId matched!\n");
  return nullptr;
}

ProfileWatcher* HalvecNnProfiler::getProfileWatcher(unsigned int modelId) {
  tulo::MutexLock lock(_mutex);
  return findWatcherLocked(modelId);
}

EventChannel* HalvecNnProfiler::channelOf(unsigned int modelId, bool* cached) {
  *cached = true;
  if (EventChannel* channel = tulo_profiler_internal::cachedRegistryChannel(modelId)) {
    return channel;
  }
  EventChannel* channel = nullptr;
  {
    tulo::MutexLock lock(_mutex);
    ProfileWatcher* watcher = findWatcherLocked(modelId);
    if (watcher == nullptr) return nullptr;
    channel = watcher->acquireChannel();
    if (channel == nullptr) return nullptr;
    if (tulo_profiler_internal::threadCacheUsable()) {
      tulo_profiler_internal::cacheChannel(channel, modelId, watcher, /*viaRegistry=*/true);
      return channel;
    }
  }
  *cached = false;
  return channel;
}

namespace {

// Lets go of a channel that the ending calling thread could not cache.
void doneWith(EventChannel* channel, bool cached) {
  if (cached) return;
  channel->detach();
  channel->release();
}

}  // namespace

void HalvecNnProfiler::pushProfileData(unsigned int modelId, ProfileData* record) {
  const EventStamp stamp = eventStamp();
  bool cached = true;
  EventChannel* channel = channelOf(modelId, &cached);
  if (channel == nullptr) {
    releaseProfileData(record);
    return;
  }
  channel->writeRecord(record, stamp);
  doneWith(channel, cached);
}

void HalvecNnProfiler::pushScope(EventKind kind, const char* label, size_t length,
                                 unsigned int modelId, int opNum, bool exclude,
                                 const ProfileRequest* request, uint64_t start,
                                 uint64_t stamp) {
  if (length > tulo_profiler_internal::kMaxInlineLabel) {
    // Rare: a label too long to travel inline goes as a whole record, which
    // takes its own time.
    const std::string text(label, length);
    ProfileData* record =
        kind == EventKind::kEntry
            ? (exclude ? static_cast<ProfileData*>(new EntryProfileData(text, true))
                       : new EntryProfileData(text, opNum))
            : (exclude ? static_cast<ProfileData*>(new ExitProfileData(text, true))
                       : new ExitProfileData(text, opNum));
    pushProfileData(modelId, record);
    return;
  }
  // Timed first, like a record made before the watcher is looked up.
  const EventStamp time = stamp != 0 ? EventStamp{static_cast<int64_t>(stamp),
                                                  tulo_profiler_internal::stampsAreTicks()}
                                     : eventStamp();
  const auto startStamp = static_cast<int64_t>(start);
  if (tulo_profiler_internal::writeCachedScope(modelId, kind, time, label,
                                               static_cast<uint16_t>(length), opNum, exclude,
                                               request, startStamp)) {
    return;
  }
  bool cached = true;
  EventChannel* channel = channelOf(modelId, &cached);
  if (channel == nullptr) return;
  channel->writeScope(kind, time, label, static_cast<uint16_t>(length), opNum, exclude, request,
                      startStamp);
  doneWith(channel, cached);
}

namespace {

// A profileStamp as an event stamp. Stamps come from one clock for the whole
// process: counter ticks where there is a counter, else microseconds; `now`
// says which.
EventStamp fromProfileStamp(uint64_t stamp, const EventStamp& now) {
  return EventStamp{static_cast<int64_t>(stamp), now.ticks};
}

}  // namespace

void HalvecNnProfiler::pushSpan(const char* label, size_t length, unsigned int modelId,
                                uint64_t startStamp, uint64_t endStamp,
                                const ProfileRequest* request) {
  const EventStamp now = eventStamp();
  const EventStamp end = endStamp != 0 ? fromProfileStamp(endStamp, now) : now;
  const EventStamp start = fromProfileStamp(startStamp, now);
  // A span's label travels inline; a longer one is cut.
  const auto bytes = static_cast<uint16_t>(length < tulo_profiler_internal::kMaxInlineLabel
                                               ? length
                                               : tulo_profiler_internal::kMaxInlineLabel);
  bool cached = true;
  EventChannel* channel = channelOf(modelId, &cached);
  if (channel == nullptr) return;
  channel->writeSpan(start, end, label, bytes, request);
  doneWith(channel, cached);
}

void HalvecNnProfiler::pushCounter(const char* name, size_t length, unsigned int modelId,
                                   uint64_t stamp, int64_t value) {
  const EventStamp now = eventStamp();
  const EventStamp time = stamp != 0 ? fromProfileStamp(stamp, now) : now;
  const auto bytes = static_cast<uint16_t>(length < tulo_profiler_internal::kMaxInlineLabel
                                               ? length
                                               : tulo_profiler_internal::kMaxInlineLabel);
  bool cached = true;
  EventChannel* channel = channelOf(modelId, &cached);
  if (channel == nullptr) return;
  channel->writeCounter(time, name, bytes, value);
  doneWith(channel, cached);
}

bool HalvecNnProfiler::isWatching(unsigned int modelId) {
  // A thread that already writes into the model's watcher knows without the
  // registry: its channel is open until the watcher starts to finish, and
  // from then on the lookup below waits for the finish to end.
  if (tulo_profiler_internal::cachedRegistryChannel(modelId) != nullptr) return true;
  tulo::MutexLock lock(_mutex);
  const WatcherMap& watchers = profileWatchers();
  return watchers.find(modelId) != watchers.end();
}

// ---- Start and finish objects ----

StartProfiler::StartProfiler() {
  readProfileLevel();
  if (profilerActive()) HalvecNnProfiler::getInstance(0);
}

StartProfiler::StartProfiler(unsigned int modelId) {
  readProfileLevel();
  if (profilerActive()) HalvecNnProfiler::getInstance(modelId);
}

FinishProfiler::FinishProfiler(unsigned int modelId) : modelId(modelId) {}

FinishProfiler::~FinishProfiler() {
  if (profilerActive()) HalvecNnProfiler::releaseInstance(modelId);
}

// ---- ScopedProfiling ----

// Entry and exit are built the same way, so they always carry the same label.
template <typename Record>
Record* ScopedProfiling::makeRecord() const {
  // An operation number below 1 leaves the label as it is.
  if (!label.empty()) return new Record(label, opNum);
  return new Record(file, std::to_string(line), func);
}

// A labelled scope travels as compact events, like the C functions; a scope
// named by its location travels as whole records.
template <typename Record>
void ScopedProfiling::push(tulo_profiler_internal::EventKind kind) const {
  if (!label.empty()) {
    HalvecNnProfiler::pushScope(kind, label.data(), label.size(), modelId, opNum, false);
  } else {
    HalvecNnProfiler::pushProfileData(modelId, makeRecord<Record>());
  }
}

ScopedProfiling::ScopedProfiling(std::string label, unsigned int modelId)
    : ScopedProfiling(std::move(label), modelId, -1) {}

ScopedProfiling::ScopedProfiling(std::string label, unsigned int modelId, int opNum)
    : label(std::move(label)), modelId(modelId), opNum(opNum) {
  if (profilerActive()) push<EntryProfileData>(EventKind::kEntry);
}

ScopedProfiling::~ScopedProfiling() {
  if (profilerActive()) push<ExitProfileData>(EventKind::kExit);
}

// ---- C functions ----

namespace {

// What a scope event is, packed into one word, so that the out-of-line way
// takes all its arguments in registers and the inline one can hand over to it
// without a frame of its own.
struct ScopeKind {
  EventKind kind;
  bool exclude;
  int32_t opNum;

  uint64_t pack() const {
    return static_cast<uint64_t>(kind) | (exclude ? 0x100u : 0u) |
           (static_cast<uint64_t>(static_cast<uint32_t>(opNum)) << 32);
  }
  static ScopeKind unpack(uint64_t word) {
    return ScopeKind{static_cast<EventKind>(word & 0xff), (word & 0x100u) != 0,
                     static_cast<int32_t>(static_cast<uint32_t>(word >> 32))};
  }
};

uint64_t stampOf(const EventStamp& time) {
  return time.value != 0 ? static_cast<uint64_t>(time.value) : 1;
}

// The full way of a scope event, out of line, timed at `ticks` (counter
// ticks; 0: now, by whichever clock the process uses). Returns the event's
// stamp as pushScopeEvent does.
__attribute__((noinline)) uint64_t pushScopeEventFull(uint64_t packedKind, int64_t ticks,
                                                      const char* label, unsigned int modelId,
                                                      const ProfileRequest* request,
                                                      uint64_t start) {
  const ScopeKind what = ScopeKind::unpack(packedKind);
  const EventStamp time = ticks != 0 ? EventStamp{ticks, true} : eventStamp();
  EventChannel* channel = tulo_profiler_internal::cachedRegistryChannel(modelId);
  if (channel == nullptr ||
      !channel->writeScopeText(what.kind, time, label, what.opNum, what.exclude, request,
                               static_cast<int64_t>(start))) {
    HalvecNnProfiler::pushScope(what.kind, label != nullptr ? label : "",
                                label != nullptr ? strlen(label) : 0, modelId, what.opNum,
                                what.exclude, request, start, static_cast<uint64_t>(time.value));
  }
  return stampOf(time);
}

// The common path of the C event functions: nothing while inactive. A null
// label counts as the empty one. The event goes straight into the calling
// thread's channel of the model found last, its label measured as it is
// copied, without a call; the first event of a thread, an event that needs a
// new block, a label too long to travel inline and a process without counter
// ticks take the full way, out of line. Inlined into each C function, so that
// a scope makes no call of its own. Returns the event's stamp as profileStamp
// would give it, or 0 while inactive.
TULO_ALWAYS_INLINE uint64_t pushScopeEvent(EventKind kind, const char* label,
                                           unsigned int modelId, int opNum, bool exclude,
                                           const ProfileRequest* request = nullptr,
                                           uint64_t start = 0) {
  if (!profilerActive()) return 0;
  const ScopeKind what{kind, exclude, opNum};
  // The channel first: its loads go on while the clock is read.
  EventChannel* channel = tulo_profiler_internal::hotRegistryChannel(modelId);
  if (__builtin_expect(!tulo_profiler_internal::stampsAreTicks(), 0)) {
    return pushScopeEventFull(what.pack(), 0, label, modelId, request, start);
  }
  const EventStamp time{tulo_profiler_internal::readTicks(), true};
  if (__builtin_expect(channel == nullptr, 0) ||
      __builtin_expect(!channel->tryWriteScopeText(kind, time, label, opNum, exclude, request,
                                                   static_cast<int64_t>(start)),
                       0)) {
    return pushScopeEventFull(what.pack(), time.value, label, modelId, request, start);
  }
  return stampOf(time);
}

// The paths of the span and counter functions, alike: inline, into the
// thread's channel found last, else the full way out of line. A stamp given
// is of the process's one clock, in the unit of the stamps taken now.
__attribute__((noinline)) void pushSpanEventFull(const char* label, unsigned int modelId,
                                                 uint64_t start, uint64_t end,
                                                 const ProfileRequest* request) {
  const bool ticks = tulo_profiler_internal::stampsAreTicks();
  const EventStamp startStamp{static_cast<int64_t>(start), ticks};
  const EventStamp endStamp =
      end != 0 ? EventStamp{static_cast<int64_t>(end), ticks} : eventStamp();
  EventChannel* channel = tulo_profiler_internal::cachedRegistryChannel(modelId);
  if (channel != nullptr && channel->writeSpanText(startStamp, endStamp, label, request)) return;
  HalvecNnProfiler::pushSpan(label != nullptr ? label : "", label != nullptr ? strlen(label) : 0,
                             modelId, start, static_cast<uint64_t>(endStamp.value), request);
}

TULO_ALWAYS_INLINE void pushSpanEvent(const char* label, unsigned int modelId, uint64_t start,
                                      uint64_t end, const ProfileRequest* request) {
  if (!profilerActive()) return;
  EventChannel* channel = tulo_profiler_internal::hotRegistryChannel(modelId);
  if (__builtin_expect(!tulo_profiler_internal::stampsAreTicks(), 0)) {
    pushSpanEventFull(label, modelId, start, end, request);
    return;
  }
  const EventStamp endStamp{
      end != 0 ? static_cast<int64_t>(end) : tulo_profiler_internal::readTicks(), true};
  if (__builtin_expect(channel == nullptr, 0) ||
      __builtin_expect(!channel->tryWriteSpanText(EventStamp{static_cast<int64_t>(start), true},
                                                  endStamp, label, request),
                       0)) {
    pushSpanEventFull(label, modelId, start, static_cast<uint64_t>(endStamp.value), request);
  }
}

__attribute__((noinline)) void pushCounterEventFull(const char* name, unsigned int modelId,
                                                    EventStamp time, int64_t value) {
  EventChannel* channel = tulo_profiler_internal::cachedRegistryChannel(modelId);
  if (channel != nullptr && channel->writeCounterText(time, name, value)) return;
  HalvecNnProfiler::pushCounter(name != nullptr ? name : "", name != nullptr ? strlen(name) : 0,
                                modelId, static_cast<uint64_t>(time.value), value);
}

TULO_ALWAYS_INLINE void pushCounterEvent(const char* name, unsigned int modelId, uint64_t stamp,
                                         int64_t value) {
  if (!profilerActive()) return;
  const EventStamp time =
      stamp != 0 ? EventStamp{static_cast<int64_t>(stamp), tulo_profiler_internal::stampsAreTicks()}
                 : eventStamp();
  EventChannel* channel = tulo_profiler_internal::hotRegistryChannel(modelId);
  if (__builtin_expect(channel == nullptr, 0) ||
      __builtin_expect(!channel->tryWriteCounterText(time, name, value), 0)) {
    pushCounterEventFull(name, modelId, time, value);
  }
}

}  // namespace

extern "C" {

void profileFrom(const char* label, unsigned int modelId) {
  pushScopeEvent(EventKind::kEntry, label, modelId, -1, false);
}

void profileFrom2(const char* label, unsigned int modelId, int opNum) {
  pushScopeEvent(EventKind::kEntry, label, modelId, opNum, false);
}

void profileUntil(const char* label, unsigned int modelId) {
  pushScopeEvent(EventKind::kExit, label, modelId, -1, false);
}

void profileUntil2(const char* label, unsigned int modelId, int opNum) {
  pushScopeEvent(EventKind::kExit, label, modelId, opNum, false);
}

void profileExcludeFrom(const char* label, unsigned int modelId) {
  pushScopeEvent(EventKind::kEntry, label, modelId, -1, true);
}

void profileExcludeUntil(const char* label, unsigned int modelId) {
  pushScopeEvent(EventKind::kExit, label, modelId, -1, true);
}

void profileAppend(CalculatedProfileNode* node, unsigned int modelId) {
  if (node == nullptr || !profilerActive()) return;
  HalvecNnProfiler::pushProfileData(modelId, new CalculatedProfileData(node));
}

uint8_t* profileLevelIs(void) { return &profileLevel; }

uint8_t* profileOutputIs(void) { return &profileOutput; }

int profileWatching(unsigned int modelId) { return HalvecNnProfiler::isWatching(modelId) ? 1 : 0; }

uint64_t profileStamp(void) {
  const EventStamp now = eventStamp();
  return now.value != 0 ? static_cast<uint64_t>(now.value) : 1;
}

void profileSpan(const char* label, unsigned int modelId, uint64_t start) {
  pushSpanEvent(label, modelId, start, 0, nullptr);
}

uint64_t profileRequestFrom(const char* label, unsigned int modelId) {
  return pushScopeEvent(EventKind::kEntry, label, modelId, -1, false);
}

uint64_t profileRequestUntil(const char* label, unsigned int modelId, uint64_t start,
                             const ProfileRequest* request) {
  return pushScopeEvent(EventKind::kExit, label, modelId, -1, false, request, start);
}

void profileRequestSpan(const char* label, unsigned int modelId, uint64_t start, uint64_t end,
                        const ProfileRequest* request) {
  pushSpanEvent(label, modelId, start, end, request);
}

void profileCounter(const char* name, unsigned int modelId, uint64_t stamp, int64_t value) {
  pushCounterEvent(name, modelId, stamp, value);
}

}  // extern "C"
