#include "profiler/profile_event_channel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <new>

#include "profiler/profile_data.h"
#include "profiler/profile_watcher.h"

namespace tulo_profiler_internal {

namespace {

constexpr uint32_t kRecordPayload = sizeof(ProfileData*);

constexpr uint32_t padded(uint32_t n) { return EventHeader::padded(n); }

// The pages of a new mapping are put in place by the mapping call itself, so
// that the writer does not take a fault on each of them (the choice named in
// profile_event_channel.h, with its benchmark).
#ifdef MAP_POPULATE
constexpr int kMapPopulate = MAP_POPULATE;
#else
constexpr int kMapPopulate = 0;
#endif

// The blocks mapped by all channels now.
std::atomic<size_t> gMappedBlocks{0};

}  // namespace

}  // namespace tulo_profiler_internal

size_t forTest_mappedEventBlocks() {
  return tulo_profiler_internal::gMappedBlocks.load(std::memory_order_relaxed);
}

namespace tulo_profiler_internal {

// ---- WorkerWake ----

void WorkerWake::ask() {
  // Once asked, the worker will pass: later asks until it wakes cost nothing.
  if (asked.load(std::memory_order_relaxed) || asked.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  {
    tulo::MutexLock lock(mutex);
    pending = true;
  }
  cond.notifyOne();
}

void WorkerWake::stop() {
  {
    tulo::MutexLock lock(mutex);
    stopped = true;
  }
  cond.notifyAll();
}

bool WorkerWake::sleepUntil(std::chrono::steady_clock::time_point deadline) {
  tulo::MutexLock lock(mutex);
  while (!pending && !stopped) {
    if (!cond.waitUntil(mutex, deadline)) break;
  }
  // Whatever is asked from now on asks for the next pass.
  pending = false;
  asked.store(false, std::memory_order_release);
  return stopped;
}

// ---- EventChannel ----

// The published size sits on a line of its own, so that the reader looking at
// it does not disturb the events the writer is filling in (unmeasured alone,
// see profile_event_channel.h).
struct EventChannel::Block {
  std::atomic<uint32_t> committed;  // bytes of whole events, written by the writer
  std::atomic<Block*> next;         // set by the writer once this block is full
  alignas(64) unsigned char data[kPayloadBytes];
};

namespace {
// Offset of the request payload from the end of the header.
uint32_t requestOffset(const EventHeader& event) {
  return padded(event.labelLength) +
         (event.hasStart() ? static_cast<uint32_t>(sizeof(int64_t)) : 0u);
}
}  // namespace

ProfileData* EventHeader::record() const {
  ProfileData* out;
  memcpy(&out, this + 1, sizeof(out));
  return out;
}

int64_t EventHeader::spanStart() const {
  int64_t start;
  memcpy(&start, label() + padded(labelLength), sizeof(start));
  return start;
}

EventRequest EventHeader::request() const {
  EventRequest out;
  memcpy(&out, label() + requestOffset(*this), sizeof(out));
  return out;
}

int64_t EventHeader::counterValue() const {
  int64_t value;
  memcpy(&value, label() + padded(labelLength), sizeof(value));
  return value;
}

EventChannel::EventChannel(std::thread::id owner, int osThreadId, const char* threadName,
                           std::shared_ptr<WorkerWake> wake)
    : ownerId(owner), osTid(osThreadId), wake(std::move(wake)) {
  snprintf(osName, sizeof(osName), "%s", threadName != nullptr ? threadName : "");
  static_assert(sizeof(Block) == kBlockBytes, "block layout");
  static_assert(
      sizeof(EventHeader) + padded(kMaxInlineLabel) + sizeof(int64_t) + sizeof(EventRequest) <=
          kPayloadBytes,
      "label fits, with a span's start and a request");
  static_assert(sizeof(EventHeader) + kRecordPayload == 24, "record event");
  writeBlock = takeBlock();
  writeData = writeBlock->data;
  writeCommitted = &writeBlock->committed;
  readBlock = writeBlock;
  readData = readBlock->data;
  endBlock = readBlock;
}

EventChannel::~EventChannel() {
  // Nobody else holds the channel: every write is visible. Records that were
  // never read are released here with the subtree they carry.
  Block* block = readBlock;
  uint32_t offset = readOffset;
  while (block != nullptr) {
    const uint32_t end = block->committed.load(std::memory_order_acquire);
    while (offset < end) {
      const auto* event = reinterpret_cast<const EventHeader*>(block->data + offset);
      if (event->kind == EventKind::kRecord) releaseProfileData(event->record());
      offset += event->size();
    }
    block = block->next.load(std::memory_order_acquire);
    offset = 0;
  }
  // Every block, read or not, lies in one of the channel's mappings.
  for (const Mapping& mapping : mappings) {
    munmap(mapping.address, size_t{mapping.blocks} * sizeof(Block));
    gMappedBlocks.fetch_sub(mapping.blocks, std::memory_order_relaxed);
  }
}

void EventChannel::release() {
  if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

EventChannel::Block* EventChannel::takeBlock() {
  if (unused == nullptr) unused = handedBack.exchange(nullptr, std::memory_order_acquire);
  if (unused == nullptr) mapBlocks();
  Block* block = unused;
  unused = block->next.load(std::memory_order_relaxed);
  block->committed.store(0, std::memory_order_relaxed);
  block->next.store(nullptr, std::memory_order_relaxed);
  return block;
}

void EventChannel::mapBlocks() {
  const uint32_t count = nextMapBlocks;
  // Room for the mapping's record before there is a mapping to lose.
  if (mappings.size() == mappings.capacity()) mappings.reserve(2 * mappings.size() + 4);
  const size_t bytes = size_t{count} * sizeof(Block);
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | kMapPopulate, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  mappings.push_back(Mapping{memory, count});
  gMappedBlocks.fetch_add(count, std::memory_order_relaxed);
  if (nextMapBlocks < kMostMappedBlocks) nextMapBlocks *= 2;
  // In address order: the writer fills them one after the other.
  Block* blocks = static_cast<Block*>(memory);
  for (uint32_t i = count; i-- > 0;) {
    Block* block = new (&blocks[i]) Block;
    block->next.store(unused, std::memory_order_relaxed);
    unused = block;
  }
}

void EventChannel::handBack(Block* block) {
  // One pusher (the reader) and one taker that takes the whole stack (the
  // writer): a block is never taken while it is being pushed, so a plain
  // compare-and-swap loop is enough.
  Block* top = handedBack.load(std::memory_order_relaxed);
  do {
    block->next.store(top, std::memory_order_relaxed);
  } while (!handedBack.compare_exchange_weak(top, block, std::memory_order_release,
                                             std::memory_order_relaxed));
}

void EventChannel::linkBlock() {
  Block* fresh = takeBlock();
  writeBlock->next.store(fresh, std::memory_order_release);
  writeBlock = fresh;
  writeData = fresh->data;
  writeCommitted = &fresh->committed;
  writeOffset = 0;
  // The worker sleeps until its period is up: a thread that writes a lot asks
  // it to come earlier, once it holds enough unread blocks.
  ++linkedBlocks;
  if (linkedBlocks - readBlocks.load(std::memory_order_relaxed) >= kWakeBlocks) wake->ask();
}

template <typename Tail>
void EventChannel::writeBytes(EventKind kind, int64_t time, int32_t opNum, const char* label,
                              uint16_t length, const Tail& tail) {
  const uint32_t size = sizeof(EventHeader) + padded(length) + tail.size();
  auto* event = reinterpret_cast<EventHeader*>(reserve(size));
  event->time = time;
  event->opNum = opNum;
  event->labelLength = length;
  event->kind = kind;
  event->flags = tail.flags();
  auto* payload = reinterpret_cast<unsigned char*>(event + 1);
  if (length > 0) memcpy(payload, label, length);
  tail.put(payload + padded(length));
  commit(size);
}

void EventChannel::writeScope(EventKind kind, EventStamp time, const char* label,
                              uint16_t labelLength, int32_t opNum, bool exclude,
                              const ProfileRequest* request, int64_t start) {
  writeBytes(kind, time.value, opNum, label, labelLength,
             detail::ScopeTail{time, exclude, request, start});
}

void EventChannel::writeSpan(EventStamp start, EventStamp end, const char* label,
                             uint16_t labelLength, const ProfileRequest* request) {
  writeBytes(EventKind::kSpan, end.value, -1, label, labelLength,
             detail::SpanTail{end, start.value, request});
}

void EventChannel::writeCounter(EventStamp time, const char* name, uint16_t nameLength,
                                int64_t value) {
  writeBytes(EventKind::kCounter, time.value, -1, name, nameLength,
             detail::CounterTail{time, value});
}

void EventChannel::writeRecord(ProfileData* record, EventStamp time) {
  const uint32_t size = sizeof(EventHeader) + kRecordPayload;
  auto* event = reinterpret_cast<EventHeader*>(reserve(size));
  event->time = time.value;
  event->opNum = -1;
  event->labelLength = 0;
  event->kind = EventKind::kRecord;
  event->flags = time.ticks ? EventHeader::kTicks : 0;
  memcpy(event + 1, &record, sizeof(record));
  commit(size);
}

bool EventChannel::beginPass() {
  Block* last = readBlock;
  for (Block* next; (next = last->next.load(std::memory_order_acquire)) != nullptr;) last = next;
  endBlock = last;
  endOffset = last->committed.load(std::memory_order_acquire);
  // The writer filled a block before it linked the next one, so the size of
  // every block before the last is final.
  readLimit =
      readBlock == endBlock ? endOffset : readBlock->committed.load(std::memory_order_acquire);
  return readOffset < readLimit || readBlock != endBlock;
}

const EventHeader* EventChannel::nextBlock() {
  while (readOffset >= readLimit && readBlock != endBlock) {
    Block* done = readBlock;
    readBlock = done->next.load(std::memory_order_acquire);
    readData = readBlock->data;
    readOffset = 0;
    readLimit =
        readBlock == endBlock ? endOffset : readBlock->committed.load(std::memory_order_acquire);
    handBack(done);
    readBlocks.store(readBlocks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  return readOffset < readLimit ? reinterpret_cast<const EventHeader*>(readData + readOffset)
                                : nullptr;
}

// ---- the calling thread's channels ----

__thread ThreadChannels threadChannels TULO_FAST_TLS;

namespace {

bool heldElsewhere(const ThreadChannels& cache, size_t except, const EventChannel* channel) {
  for (size_t i = 0; i < kCachedChannels; ++i) {
    if (i != except && cache.slots[i].channel == channel) return true;
  }
  return false;
}

// Empties a slot. The channel is detached unless another slot still uses it
// (a closed channel no longer matters to its watcher either way).
void dropSlot(ThreadChannels& cache, size_t i) {
  EventChannel* channel = cache.slots[i].channel;
  cache.slots[i].channel = nullptr;
  cache.hotChannel = nullptr;
  if (channel == nullptr) return;
  if (!heldElsewhere(cache, i, channel)) channel->detach();
  channel->release();
}

struct ThreadChannelsCloser {
  ~ThreadChannelsCloser() {
    for (size_t i = 0; i < kCachedChannels; ++i) dropSlot(threadChannels, i);
    threadChannels.closed = true;
  }
};

// The first open channel of a slot that `match`es; closed ones met on the
// way are dropped.
template <typename Match>
EventChannel* lookup(Match match) {
  ThreadChannels& cache = threadChannels;
  for (uint32_t i = 0; i < kCachedChannels; ++i) {
    ChannelSlot& slot = cache.slots[i];
    if (slot.channel == nullptr || !match(slot)) continue;
    if (!slot.channel->isClosed()) return slot.channel;
    dropSlot(cache, i);
  }
  return nullptr;
}

}  // namespace

EventChannel* findRegistryChannel(uint32_t modelId) {
  EventChannel* found =
      lookup([modelId](const ChannelSlot& s) { return s.viaRegistry && s.modelId == modelId; });
  // The next lookup for this model looks here first.
  if (found != nullptr) {
    threadChannels.hotChannel = found;
    threadChannels.hotModelId = modelId;
  }
  return found;
}

bool writeCachedScope(uint32_t modelId, EventKind kind, EventStamp time, const char* label,
                      uint16_t labelLength, int32_t opNum, bool exclude,
                      const ProfileRequest* request, int64_t start) {
  EventChannel* channel = cachedRegistryChannel(modelId);
  if (channel == nullptr) return false;
  channel->writeScope(kind, time, label, labelLength, opNum, exclude, request, start);
  return true;
}

EventChannel* cachedWatcherChannel(const void* watcher) {
  return lookup([watcher](const ChannelSlot& s) { return !s.viaRegistry && s.watcher == watcher; });
}

bool threadCacheUsable() {
  ThreadChannels& cache = threadChannels;
  if (cache.open) return !cache.closed;
  static thread_local ThreadChannelsCloser closer;  // registers the release at thread end
  (void)closer;
  cache.open = true;
  return true;
}

void cacheChannel(EventChannel* channel, uint32_t modelId, const void* watcher, bool viaRegistry) {
  ThreadChannels& cache = threadChannels;
  cache.hotChannel = nullptr;
  size_t target = kCachedChannels;
  for (size_t i = 0; i < kCachedChannels && target == kCachedChannels; ++i) {
    if (cache.slots[i].channel == nullptr) target = i;
  }
  if (target == kCachedChannels) {
    target = cache.nextVictim;
    cache.nextVictim = static_cast<uint32_t>((cache.nextVictim + 1) % kCachedChannels);
    // The newcomer goes in first, so that a channel it shares with the victim
    // stays attached.
    EventChannel* victim = cache.slots[target].channel;
    cache.slots[target] = ChannelSlot{channel, watcher, modelId, viaRegistry};
    if (victim != channel && !heldElsewhere(cache, kCachedChannels, victim)) victim->detach();
    victim->release();
    return;
  }
  cache.slots[target] = ChannelSlot{channel, watcher, modelId, viaRegistry};
}

int currentOsThreadId() { return static_cast<int>(gettid()); }

void currentThreadName(char (&name)[16]) {
  memset(name, 0, sizeof(name));
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) name[0] = '\0';
  name[sizeof(name) - 1] = '\0';
}

}  // namespace tulo_profiler_internal
