// Per-thread event channels between profiled threads and a watcher.
//
// A profiled thread writes compact events (time, kind, label bytes, operation
// number) into a channel of its own for each watcher it profiles into; the
// watcher's worker drains its channels in batches and turns the events into
// tree updates. A channel has exactly one writer (its thread) and one reader
// (the worker, or the watcher's destructor once the worker has been joined),
// so a scope costs a few plain stores and one release store, and the worker
// touches the writer's cache lines only when it drains.
// Bench: profiler_bench BM_ScopeActivePinned/1 vs BM_TwoStamps; a scope is its clock reads.
//
// Storage is a chain of fixed-size blocks: the writer fills a block and links
// the next one, the reader follows the chain and hands the blocks it has read
// back to the writer. When none is back, the writer takes a new block rather
// than wait, so the channel never blocks the writer and never drops an event
// while the watcher runs; blocks once taken stay with the channel, so that a
// busy thread does not go to the system again. New blocks come in mappings of
// 1, 2, 4, … up to kMostMappedBlocks blocks, whose pages the mapping call puts
// in place: a thread that writes faster than the worker reads makes one call
// for many blocks, where a fault on each fresh page would cost it more than
// its events do, and a quiet channel holds one block.
// Bench: profiler_bench BM_ScopeIntoGrowingChannel (growth's cost); a fault a page is unmeasured.
// The worker drains its channels on a relaxed schedule and is not woken per
// event: a channel asks it for an early pass (WorkerWake) only when it holds
// kWakeBlocks blocks the worker has not read.
//
// Private to the profiler library.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/fast_tls.h"
#include "common/tulo_mutex.h"
#include "profiler/profile_c_api.h"
#include "profiler/profile_clock.h"

class ProfileData;

// For the few functions of a profiled thread's path that must not cost a call.
#define TULO_ALWAYS_INLINE __attribute__((always_inline)) inline

namespace tulo_profiler_internal {

enum class EventKind : uint8_t {
  kEntry = 0,    // scope entry, label bytes follow
  kExit = 1,     // scope exit, label bytes follow
  kRecord = 2,   // a whole ProfileData record (owned by the channel until read)
  kSpan = 3,     // a whole scope: label bytes, then its start (time is its end)
  kCounter = 4,  // a counter sample: name bytes, then the value
};

// The request an entry, exit or span works for, as it lies in an event.
struct EventRequest {
  uint64_t requestId;
  uint32_t subTaskId;
  int32_t flow;  // PROFILE_FLOW_*
};
static_assert(sizeof(EventRequest) == 16, "request payload");

// One event as it lies in a block, followed by its payload and padded to 8
// bytes: the label, a start (a span's, or an exit's with kStart set), the
// request (when kRequest is set), a counter's value.
struct EventHeader {
  static constexpr uint8_t kExclude = 1u << 0;
  static constexpr uint8_t kTicks = 1u << 1;    // time is in counter ticks, else in µs
  static constexpr uint8_t kRequest = 1u << 2;  // a request payload follows
  static constexpr uint8_t kStart = 1u << 3;    // an exit carries its scope's start

  int64_t time;  // when the event was made (see profile_clock.h)
  int32_t opNum;
  uint16_t labelLength;
  EventKind kind;
  uint8_t flags;

  bool exclude() const { return (flags & kExclude) != 0; }
  bool ticks() const { return (flags & kTicks) != 0; }
  bool hasRequest() const { return (flags & kRequest) != 0; }
  bool hasStart() const { return kind == EventKind::kSpan || (flags & kStart) != 0; }

  const char* label() const { return reinterpret_cast<const char*>(this + 1); }
  ProfileData* record() const;
  // When a span (or an exit with hasStart()) began, in the unit of `time`.
  int64_t spanStart() const;
  // The request of an event with hasRequest().
  EventRequest request() const;
  // A counter sample's value.
  int64_t counterValue() const;
  // The bytes the event takes in its block, payload and padding included.
  uint32_t size() const {
    if (kind == EventKind::kRecord) return sizeof(EventHeader) + sizeof(ProfileData*);
    return sizeof(EventHeader) + padded(labelLength) +
           (hasStart() ? static_cast<uint32_t>(sizeof(int64_t)) : 0u) +
           (hasRequest() ? static_cast<uint32_t>(sizeof(EventRequest)) : 0u) +
           (kind == EventKind::kCounter ? static_cast<uint32_t>(sizeof(int64_t)) : 0u);
  }
  static constexpr uint32_t padded(uint32_t n) { return (n + 7u) & ~7u; }
};
static_assert(sizeof(EventHeader) == 16, "compact event header");

// Labels longer than this travel as whole records.
constexpr size_t kMaxInlineLabel = 1024;

// How the watcher's worker sleeps between passes, and how it is woken early:
// by a channel that is filling up (ask), or by the watcher's finish (stop).
// Shared by the watcher and its channels, so that a thread that still holds
// its channel after the watcher has gone asks into something that exists.
class WorkerWake {
 public:
  // Any thread: asks for a pass soon. After the first ask since the worker's
  // last wake-up, a relaxed load and a branch.
  void ask() TULO_EXCLUDES(mutex);
  // The watcher's finish: the worker's wait ends, and later ones return at
  // once.
  void stop() TULO_EXCLUDES(mutex);
  // The worker: sleeps until `deadline`, an ask or a stop, and takes the ask
  // in. True once stopped.
  bool sleepUntil(std::chrono::steady_clock::time_point deadline) TULO_EXCLUDES(mutex);
  // The condition the worker sleeps on. A notification from outside only
  // makes it look again at why it sleeps.
  tulo::CondVar& condition() { return cond; }

 private:
  std::atomic<bool> asked{false};
  tulo::Mutex mutex;
  tulo::CondVar cond;
  bool pending TULO_GUARDED_BY(mutex) = false;
  bool stopped TULO_GUARDED_BY(mutex) = false;
};

class EventChannel {
 public:
  // Undrained blocks from which a channel asks the worker for an early pass:
  // well beyond what the worker's period lets a thread write between two
  // passes, so that only a thread that writes faster than the worker's
  // shortest period wakes it.
  static constexpr uint32_t kWakeBlocks = 16;

  // A channel written by `owner`, whose system thread id is `osThreadId` and
  // whose name is `threadName` (as the system reports it, cut to 15 bytes),
  // read by the worker that `wake` wakes; the creator holds the first
  // reference.
  EventChannel(std::thread::id owner, int osThreadId, const char* threadName,
               std::shared_ptr<WorkerWake> wake);
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  void retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  // Drops a reference; the last one destroys the channel together with the
  // records it still holds.
  void release();

  std::thread::id owner() const { return ownerId; }
  int osThreadId() const { return osTid; }
  const char* threadName() const { return osName; }

  // ---- writer side (the owning thread) ----
  // False once the watcher has stopped taking events.
  bool isClosed() const { return closed.load(std::memory_order_acquire); }
  // `request` (null: none) is the request an entry or exit works for; an
  // exit of a request may carry its scope's `start` (a stamp of the same
  // clock; 0: none).
  void writeScope(EventKind kind, EventStamp time, const char* label, uint16_t labelLength,
                  int32_t opNum, bool exclude, const ProfileRequest* request = nullptr,
                  int64_t start = 0);
  // As writeScope, writeSpan and writeCounter, with `label` (or `name`)
  // NUL-terminated (null: empty) and measured as it is copied. False, with
  // nothing written, when it is longer than kMaxInlineLabel.
  bool writeScopeText(EventKind kind, EventStamp time, const char* label, int32_t opNum,
                      bool exclude, const ProfileRequest* request = nullptr, int64_t start = 0);
  bool writeSpanText(EventStamp start, EventStamp end, const char* label,
                     const ProfileRequest* request);
  bool writeCounterText(EventStamp time, const char* name, int64_t value);
  // The same when the event fits in the room its block has left; false, with
  // nothing written, otherwise (the forms above then take a new block). The
  // paths of the C functions: inline and without a call, so that an event
  // costs its stamp and a few stores.
  // Unmeasured alone (profiler_bench BM_ScopeActive holds the path); kept: it costs nothing.
  TULO_ALWAYS_INLINE bool tryWriteScopeText(EventKind kind, EventStamp time, const char* label,
                                            int32_t opNum, bool exclude,
                                            const ProfileRequest* request = nullptr,
                                            int64_t start = 0);
  TULO_ALWAYS_INLINE bool tryWriteSpanText(EventStamp start, EventStamp end, const char* label,
                                           const ProfileRequest* request);
  TULO_ALWAYS_INLINE bool tryWriteCounterText(EventStamp time, const char* name, int64_t value);
  // A whole scope from `start` to `end` (stamps of the same clock), of
  // `request` (null: none).
  void writeSpan(EventStamp start, EventStamp end, const char* label, uint16_t labelLength,
                 const ProfileRequest* request = nullptr);
  // A sample of counter `name`: `value` from `time` on.
  void writeCounter(EventStamp time, const char* name, uint16_t nameLength, int64_t value);
  // Takes ownership of `record` (null allowed).
  void writeRecord(ProfileData* record, EventStamp time);
  // The owner will write no more until it attaches again (it ended, or it
  // dropped the channel from its cache); a drained detached channel may be
  // retired by the watcher.
  void detach() { detached.store(true, std::memory_order_release); }
  void attach() { detached.store(false, std::memory_order_relaxed); }
  bool isDetached() const { return detached.load(std::memory_order_acquire); }

  // ---- reader side (the worker) ----
  void close() { closed.store(true, std::memory_order_release); }
  // Whether the reader has taken note of the writer's name (reader's own flag).
  bool nameNoted() const { return nameSeen; }
  void noteName() { nameSeen = true; }
  // Starts a reading pass over the events published so far (later ones wait
  // for the next pass, so the reader never chases the writer along the line
  // it is filling); false when there are none.
  bool beginPass();
  // The oldest unread event of the pass, or null.
  const EventHeader* peek() {
    if (readOffset < readLimit) return reinterpret_cast<const EventHeader*>(readData + readOffset);
    return readBlock == endBlock ? nullptr : nextBlock();
  }
  // The event after `event`, the one peek returned, when it lies in the same
  // block and in the pass; else null. Moves nothing, so `event` stays valid.
  const EventHeader* peekAfter(const EventHeader* event) const {
    const uint32_t after = readOffset + event->size();
    return after < readLimit ? reinterpret_cast<const EventHeader*>(readData + after) : nullptr;
  }
  // Consumes the event peek returned. A record it carried now belongs to the
  // caller.
  void pop(const EventHeader* event) { readOffset += event->size(); }

 private:
  struct Block;

  // A block: its published size on a line of its own, then the events.
  // Unmeasured alone (path: profiler_bench BM_ScopeActivePinned/1); kept: 60 bytes a block.
  static constexpr uint32_t kBlockBytes = 16384;
  static constexpr uint32_t kPayloadBytes = kBlockBytes - 64;
  // How far ahead of the write position the writer asks for lines.
  static constexpr uint32_t kPrefetchAhead = 4 * 64;

  ~EventChannel();
  const EventHeader* nextBlock();
  // The write position, with at least `size` bytes of room before the end of
  // its block (a new block when the current one has less).
  unsigned char* reserve(uint32_t size) {
    if (__builtin_expect(writeOffset + size > kPayloadBytes, 0)) linkBlock();
    // A block handed back was last read by the worker, on another CPU maybe:
    // ask for the lines a little ahead of time, so that the writer does not
    // wait for them to be handed over.
    prefetchAhead();
    return writeData + writeOffset;
  }
  // Moves the writer to a new block, linked after the current one.
  void linkBlock();
  // Asks for the line kPrefetchAhead bytes past the write position, when it
  // is in the block.
  void prefetchAhead() const {
    if (writeOffset + kPrefetchAhead < kPayloadBytes) {
      prefetchForWrite(writeData + writeOffset + kPrefetchAhead);
    }
  }
  // Publishes the `size` bytes of the event written at the write position.
  void commit(uint32_t size) {
    writeOffset += size;
    writeCommitted->store(writeOffset, std::memory_order_release);
  }
  // An event of `kind` whose label is the NUL-terminated `label` (null:
  // empty), followed by `tail` (see detail::ScopeTail); false, with nothing
  // written, when the label is longer than kMaxInlineLabel.
  template <typename Tail>
  bool writeText(EventKind kind, int64_t time, int32_t opNum, const char* label, const Tail& tail);
  // The same when the event fits in the room the block has left; false, with
  // nothing written, otherwise. Makes no call.
  template <typename Tail>
  TULO_ALWAYS_INLINE bool tryWriteText(EventKind kind, int64_t time, int32_t opNum,
                                       const char* label, const Tail& tail);
  // Writes the header and the tail of an event of `kind` whose `length`-byte
  // label lies at `at` + sizeof(EventHeader), and publishes it.
  template <typename Tail>
  TULO_ALWAYS_INLINE void finishText(unsigned char* at, EventKind kind, int64_t time,
                                     int32_t opNum, uint32_t length, const Tail& tail);
  // The same with a label of `length` bytes, at most kMaxInlineLabel.
  template <typename Tail>
  void writeBytes(EventKind kind, int64_t time, int32_t opNum, const char* label, uint16_t length,
                  const Tail& tail);
  // Writer side: the block the reader handed back last, else a new one.
  Block* takeBlock();
  // Writer side: maps the next run of new blocks and puts them on `unused`.
  void mapBlocks();
  // Reader side: hands a block it has read back to the writer.
  void handBack(Block* block);

  // Asks for a line in a state that can be written (a read prefetch would
  // fetch it shared, and the write would still wait for the other copies to
  // go).
  // Unmeasured alone (path: profiler_bench BM_ScopeActivePinned/1); kept: one instruction.
  static void prefetchForWrite(const void* address) {
#if defined(__x86_64__)
    // PREFETCHW; processors without it run it as a no-op.
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
    __builtin_prefetch(address, 1, 3);
#endif
  }

  const std::thread::id ownerId;
  const int osTid;
  char osName[16];
  const std::shared_ptr<WorkerWake> wake;
  std::atomic<int> refs{1};
  std::atomic<bool> closed{false};
  std::atomic<bool> detached{false};

  // Writer's, and the destructor's: where the blocks lie, and how many blocks
  // the next mapping holds.
  struct Mapping {
    void* address;
    uint32_t blocks;
  };
  static constexpr uint32_t kMostMappedBlocks = 16;
  std::vector<Mapping> mappings;
  uint32_t nextMapBlocks = 1;

  // Writer's line: where it writes (the block, its events and its published
  // size), the blocks it has linked, and the blocks it took back from the
  // reader and has not used yet (most recent first: their lines are the
  // likeliest to be still cached).
  // Unmeasured alone (profiler_bench BM_ScopeActivePinned/1 holds the path); kept: padding only.
  alignas(64) Block* writeBlock;
  unsigned char* writeData;
  std::atomic<uint32_t>* writeCommitted;
  uint32_t writeOffset = 0;
  uint32_t linkedBlocks = 0;
  Block* unused = nullptr;

  // Reader's line: the pass under way, and the blocks it has read.
  alignas(64) Block* readBlock;
  const unsigned char* readData;  // the events of readBlock
  uint32_t readOffset = 0;
  uint32_t readLimit = 0;
  bool nameSeen = false;
  Block* endBlock;  // where the pass ends: endOffset in endBlock
  uint32_t endOffset = 0;
  std::atomic<uint32_t> readBlocks{0};

  // The blocks handed back, a stack from the reader to the writer (linked
  // through their `next`): the reader pushes, the writer takes them all.
  alignas(64) std::atomic<Block*> handedBack{nullptr};
};

namespace detail {

// Copies the NUL-terminated `text` to `out`, at most `limit` bytes, and
// returns how many it copied: all of it when text[n] is the terminator. One
// pass, without a call, for the short labels scopes carry. Reads no byte past
// the terminator; may write the terminator too, when it is within `limit`.
inline uint32_t copyText(unsigned char* out, const char* text, uint32_t limit) {
  size_t n = 0;
  // Eight bytes a round with one check of the limit; each byte is stored
  // before it is looked at, so that a byte costs a load, a store and a test.
  // Unmeasured alone (path: profiler_bench BM_ScopeActive); kept: no call for a short label.
  for (; n + 8 <= limit; n += 8) {
    const char* from = text + n;
    unsigned char* to = out + n;
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) {
      const char c = from[k];
      to[k] = static_cast<unsigned char>(c);
      if (c == '\0') return static_cast<uint32_t>(n + k);
    }
  }
  for (; n < limit; ++n) {
    const char c = text[n];
    if (c == '\0') break;
    out[n] = static_cast<unsigned char>(c);
  }
  return static_cast<uint32_t>(n);
}

inline void putRequest(unsigned char* at, const ProfileRequest& request) {
  const EventRequest stored{request.requestId, request.subTaskId, request.flow};
  memcpy(at, &stored, sizeof(stored));
}

inline uint8_t scopeFlags(EventStamp time, bool exclude, bool withRequest, bool withStart) {
  return static_cast<uint8_t>(
      (exclude ? EventHeader::kExclude : 0) | (time.ticks ? EventHeader::kTicks : 0) |
      (withRequest ? EventHeader::kRequest : 0) | (withStart ? EventHeader::kStart : 0));
}

constexpr uint32_t kRequestBytes = sizeof(EventRequest);
constexpr uint32_t kStampBytes = sizeof(int64_t);

// What follows an event's label, one type per kind of event: the event's
// flags, the tail's size and how it is written (see EventHeader).
struct ScopeTail {
  EventStamp time;
  bool exclude;
  const ProfileRequest* request;  // null: none
  int64_t start;                  // an exit of a request's scope: its start; 0: none

  bool withStart() const { return request != nullptr && start != 0; }
  uint8_t flags() const { return scopeFlags(time, exclude, request != nullptr, withStart()); }
  uint32_t size() const {
    return (withStart() ? kStampBytes : 0u) + (request != nullptr ? kRequestBytes : 0u);
  }
  void put(unsigned char* at) const {
    if (withStart()) {
      memcpy(at, &start, sizeof(start));
      at += sizeof(start);
    }
    if (request != nullptr) putRequest(at, *request);
  }
};

struct SpanTail {
  EventStamp end;
  int64_t start;
  const ProfileRequest* request;  // null: none

  uint8_t flags() const { return scopeFlags(end, false, request != nullptr, false); }
  uint32_t size() const { return kStampBytes + (request != nullptr ? kRequestBytes : 0u); }
  void put(unsigned char* at) const {
    memcpy(at, &start, sizeof(start));
    if (request != nullptr) putRequest(at + sizeof(start), *request);
  }
};

struct CounterTail {
  EventStamp time;
  int64_t value;

  uint8_t flags() const { return scopeFlags(time, false, false, false); }
  uint32_t size() const { return kStampBytes; }
  void put(unsigned char* at) const { memcpy(at, &value, sizeof(value)); }
};

}  // namespace detail

template <typename Tail>
bool EventChannel::writeText(EventKind kind, int64_t time, int32_t opNum, const char* label,
                             const Tail& tailBytes) {
  if (tryWriteText(kind, time, opNum, label, tailBytes)) return true;
  // The block had no room for the event or its label, or the label is too
  // long to travel inline. A new block holds any label that travels inline.
  if (label == nullptr) label = "";
  if (strnlen(label, kMaxInlineLabel + 1) > kMaxInlineLabel) return false;
  linkBlock();
  return tryWriteText(kind, time, opNum, label, tailBytes);
}

template <typename Tail>
bool EventChannel::tryWriteText(EventKind kind, int64_t time, int32_t opNum, const char* label,
                                const Tail& tailBytes) {
  const uint32_t tail = tailBytes.size();
  if (label == nullptr) label = "";
  constexpr uint32_t kLongest = kMaxInlineLabel + 1;
  if (__builtin_expect(writeOffset + sizeof(EventHeader) + tail + 8 > kPayloadBytes, 0)) {
    return false;
  }
  prefetchAhead();
  unsigned char* at = writeData + writeOffset;
  const uint32_t room = (kPayloadBytes - writeOffset - sizeof(EventHeader) - tail) & ~7u;
  const uint32_t length =
      detail::copyText(at + sizeof(EventHeader), label, room < kLongest ? room : kLongest);
  // Cut short by the room, or too long to travel inline.
  if (__builtin_expect(label[length] != '\0' || length > kMaxInlineLabel, 0)) return false;
  finishText(at, kind, time, opNum, length, tailBytes);
  return true;
}

template <typename Tail>
void EventChannel::finishText(unsigned char* at, EventKind kind, int64_t time, int32_t opNum,
                              uint32_t length, const Tail& tailBytes) {
  auto* event = reinterpret_cast<EventHeader*>(at);
  event->time = time;
  event->opNum = opNum;
  event->labelLength = static_cast<uint16_t>(length);
  event->kind = kind;
  event->flags = tailBytes.flags();
  tailBytes.put(at + sizeof(EventHeader) + EventHeader::padded(length));
  commit(sizeof(EventHeader) + EventHeader::padded(length) + tailBytes.size());
}

inline bool EventChannel::writeScopeText(EventKind kind, EventStamp time, const char* label,
                                         int32_t opNum, bool exclude,
                                         const ProfileRequest* request, int64_t start) {
  return writeText(kind, time.value, opNum, label,
                   detail::ScopeTail{time, exclude, request, start});
}

inline bool EventChannel::writeSpanText(EventStamp start, EventStamp end, const char* label,
                                        const ProfileRequest* request) {
  return writeText(EventKind::kSpan, end.value, -1, label,
                   detail::SpanTail{end, start.value, request});
}

inline bool EventChannel::writeCounterText(EventStamp time, const char* name, int64_t value) {
  return writeText(EventKind::kCounter, time.value, -1, name, detail::CounterTail{time, value});
}

bool EventChannel::tryWriteScopeText(EventKind kind, EventStamp time, const char* label,
                                     int32_t opNum, bool exclude, const ProfileRequest* request,
                                     int64_t start) {
  return tryWriteText(kind, time.value, opNum, label,
                      detail::ScopeTail{time, exclude, request, start});
}

bool EventChannel::tryWriteSpanText(EventStamp start, EventStamp end, const char* label,
                                    const ProfileRequest* request) {
  return tryWriteText(EventKind::kSpan, end.value, -1, label,
                      detail::SpanTail{end, start.value, request});
}

bool EventChannel::tryWriteCounterText(EventStamp time, const char* name, int64_t value) {
  return tryWriteText(EventKind::kCounter, time.value, -1, name, detail::CounterTail{time, value});
}

// ---- the calling thread's channels ----
//
// Each thread keeps its channels in a small cache, keyed by the model id for
// the front ends (channels reached through the registry) and by the watcher
// for direct pushes. A cached channel that has been closed is dropped on
// lookup. When the thread ends, its channels are detached and released.

struct ChannelSlot {
  EventChannel* channel;
  const void* watcher;
  uint32_t modelId;
  bool viaRegistry;
};

constexpr size_t kCachedChannels = 8;

// Plain data, so that it is usable at any point of the thread's life; a
// closer detaches and releases the channels when the thread ends.
struct ThreadChannels {
  // The registry channel found last and its model id, looked at first: a
  // copy of a slot's, cleared whenever a slot changes.
  EventChannel* hotChannel;
  uint32_t hotModelId;
  uint32_t nextVictim;
  ChannelSlot slots[kCachedChannels];
  bool open;
  bool closed;
};

// The profiled thread reaches its cache without a call (the choice of fast_tls.h).

extern __thread ThreadChannels threadChannels TULO_FAST_TLS;

// The cached channel of a registered watcher of `modelId`, or null, by a
// search of the whole cache.
EventChannel* findRegistryChannel(uint32_t modelId);

// The registry channel of `modelId` found last, when it is that and still
// open; else null. Makes no call.
inline EventChannel* hotRegistryChannel(uint32_t modelId) {
  EventChannel* hot = threadChannels.hotChannel;
  if (__builtin_expect(hot != nullptr && threadChannels.hotModelId == modelId, 1) &&
      !hot->isClosed()) {
    return hot;
  }
  return nullptr;
}
// The cached channel of a registered watcher of `modelId`, or null: the one
// found last time first.
inline EventChannel* cachedRegistryChannel(uint32_t modelId) {
  if (EventChannel* hot = hotRegistryChannel(modelId)) return hot;
  return findRegistryChannel(modelId);
}
// The profiled thread's fast path: writes a scope event to the cached channel
// of the registered watcher of `modelId`; false when there is none.
bool writeCachedScope(uint32_t modelId, EventKind kind, EventStamp time, const char* label,
                      uint16_t labelLength, int32_t opNum, bool exclude,
                      const ProfileRequest* request = nullptr, int64_t start = 0);
// The cached channel of `watcher` for direct pushes, or null.
EventChannel* cachedWatcherChannel(const void* watcher);
// Caches `channel`, taking over one reference; only while threadCacheUsable().
void cacheChannel(EventChannel* channel, uint32_t modelId, const void* watcher, bool viaRegistry);
// True while the calling thread can still keep a cache.
bool threadCacheUsable();

// The system id of the calling thread, for the timeline.
int currentOsThreadId();
// The calling thread's name as the system reports it (at most 15 bytes and
// the terminator) into `name`.
void currentThreadName(char (&name)[16]);

}  // namespace tulo_profiler_internal
