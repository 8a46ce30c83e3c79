// Host DSP simulator: checks every record against the memory behind its fds,
// keeps loaded graphs, device references and boost state, runs graphs on
// execute, and refuses what a DSP would refuse. See dsp_sim.h for the formats.
#include <android/log.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/dal/include/dsp_sim.h"
#include "interfaces/dsp_dal.h"

namespace dsp_sim {
namespace {

constexpr uint8_t kAddrType = 2;
constexpr uint8_t kMemAttr = 2;
constexpr const char* kLogTag = "dsp_sim";
constexpr size_t kCallKinds = static_cast<size_t>(Call::GetArchFromEnv) + 1;  // the last Call
constexpr const char* kExecuteUsVar = "TULO_DSP_SIM_EXECUTE_US";
constexpr const char* kExecuteNsPerKiBVar = "TULO_DSP_SIM_EXECUTE_NS_PER_KIB";

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// What fstat says about the memory behind an fd.
struct FdIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;

  // Leaves the size out, so memory that was resized still counts as the same file. ExecuteMsg
  // relies on this to tell released memory from memory that merely shrank or grew.
  bool sameFile(const FdIdentity& o) const { return dev == o.dev && ino == o.ino; }
  bool sameMemory(const FdIdentity& o) const { return sameFile(o) && size == o.size; }
};

bool fdIdentity(int fd, FdIdentity* id) {
  struct stat st;
  // The negative test comes first so that the -1 of an unbound slot fails without a system call.
  // On failure id is left untouched.
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  id->size = static_cast<uint64_t>(st.st_size);
  return true;
}

// A shared, writable view of the first `size` bytes behind an fd.
class Mapping {
 public:
  // Size 0 and a failed mmap both end with a null data(), so callers test that one value.
  // MAP_SHARED makes the writes of an execution visible to whoever else has the memory mapped.
  Mapping(int fd, uint64_t size) : mSize(size) {
    if (size == 0) return;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    mAddr = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~Mapping() {
    if (mAddr != nullptr) munmap(mAddr, mSize);
  }
  // A copy would unmap the same address range twice.
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  uint8_t* data() const { return mAddr; }
  uint64_t size() const { return mSize; }

 private:
  uint8_t* mAddr = nullptr;
  uint64_t mSize;
};

// Mappings of whole device memories, kept between executions and looked up by
// fd. A hit needs the fd's fstat identity (device, inode, size) to equal the
// one the memory had when it was mapped. While a mapping is kept its inode
// stays alive, so no other memory can take the same device and inode: an fd
// closed and reused for other memory always misses. The users of a mapping
// share it, so dropping an entry never pulls memory from under a running
// execution. Guarded by the simulator's mutex.
class MappingCache {
 public:
  struct Region {
    Region(int fd, const FdIdentity& id) : map(fd, id.size), identity(id) {}
    Mapping map;
    FdIdentity identity;
  };

  // The mapping of the memory `fd` names, which fstat described as `now` just
  // before. Null, with the reason in `why`, when it cannot be mapped or the fd
  // changed meanwhile.
  std::shared_ptr<Region> get(int fd, const FdIdentity& now, std::string* why) {
    // The tick advances on each lookup, hit or miss, so no two entries share a lastUse and the
    // least recently used one is unambiguous.
    ++mTick;
    for (size_t i = 0; i < mEntries.size(); ++i) {
      Entry& e = mEntries[i];
      if (e.fd != fd) continue;
      // Size is part of the match because the region maps exactly the bytes the memory had then.
      // If memory grew from 4096 to 8192 bytes, the old view would end too early, so it is dropped
      // and mapped anew.
      if (e.region->identity.sameMemory(now)) {
        e.lastUse = mTick;
        return e.region;
      }
      // drop() moves another entry into position i, so e must not be used afterwards. Leaving the
      // loop is enough, since an fd has at most one entry.
      drop(i);  // the fd names other memory now
      break;
    }
    auto region = std::make_shared<Region>(fd, now);
    if (region->map.data() == nullptr) {
      *why = "fd " + std::to_string(fd) + " cannot be mapped";
      return nullptr;
    }
    // The caller's fstat and the mmap are separate steps, and another thread may close and reuse
    // the fd between them. Asking again after mapping ensures that the region is not filed under
    // the identity of different memory.
    FdIdentity after;
    if (!fdIdentity(fd, &after) || !after.sameMemory(now)) {
      *why = "fd " + std::to_string(fd) + " changed while it was mapped";
      return nullptr;
    }
    // Memory larger than the whole budget is mapped for this caller alone and never enters the
    // cache; caching it would push out all other entries and then itself.
    if (now.size <= kMappingCacheBytes) {
      mEntries.push_back(Entry{fd, region, mTick});
      mBytes += now.size;
      // The new entry carries the highest tick, so it is the last candidate for eviction. Its own
      // size fits the budget, so the byte limit is met at the latest when it is the only one left.
      while (mEntries.size() > kMappingCacheEntries || mBytes > kMappingCacheBytes) {
        dropLeastRecentlyUsed();
      }
    }
    return region;
  }

  // The fd names no memory any more: its mapping is of no further use.
  void forget(int fd) {
    for (size_t i = 0; i < mEntries.size(); ++i) {
      if (mEntries[i].fd == fd) {
        drop(i);
        return;
      }
    }
  }

  void clear() {
    mEntries.clear();
    mBytes = 0;
  }
  size_t size() const { return mEntries.size(); }

 private:
  struct Entry {
    int fd;
    std::shared_ptr<Region> region;
    uint64_t lastUse;
  };

  // Removes in constant time by moving the last entry into the gap, so positions carry no meaning
  // and age is read from lastUse alone. The byte count is lowered first, while entry i still holds
  // its region.
  void drop(size_t i) {
    mBytes -= mEntries[i].region->identity.size;
    mEntries[i] = std::move(mEntries.back());
    mEntries.pop_back();
  }
  void dropLeastRecentlyUsed() {
    size_t oldest = 0;
    for (size_t i = 1; i < mEntries.size(); ++i) {
      if (mEntries[i].lastUse < mEntries[oldest].lastUse) oldest = i;
    }
    drop(oldest);
  }

  std::vector<Entry> mEntries;
  uint64_t mTick = 0;
  uint64_t mBytes = 0;
};

// The latest kJournalCapacity calls, and counts of all calls.
class Journal {
 public:
  void add(Call call, uint32_t graphId, int result, std::string reason, TimePoint dspStart,
           TimePoint dspEnd) {
    JournalEntry e{call, graphId, result, mTotal, std::move(reason), dspStart, dspEnd};
    ++mTotal;
    ++mPerCall[static_cast<size_t>(call)];
    if (mRing.size() < kJournalCapacity) {
      mRing.push_back(std::move(e));
      return;
    }
    mRing[mNext] = std::move(e);
    mNext = (mNext + 1) % kJournalCapacity;
  }
  std::vector<JournalEntry> inOrder() const {
    std::vector<JournalEntry> out;
    out.reserve(mRing.size());
    out.insert(out.end(), mRing.begin() + static_cast<std::ptrdiff_t>(mNext), mRing.end());
    out.insert(out.end(), mRing.begin(), mRing.begin() + static_cast<std::ptrdiff_t>(mNext));
    return out;
  }
  uint64_t total() const { return mTotal; }
  uint64_t count(Call call) const { return mPerCall[static_cast<size_t>(call)]; }
  void clear() {
    mRing.clear();
    mNext = 0;
    mTotal = 0;
    mPerCall.fill(0);
  }

 private:
  std::vector<JournalEntry> mRing;
  size_t mNext = 0;  // the oldest entry once the ring is full
  uint64_t mTotal = 0;
  std::array<uint64_t, kCallKinds> mPerCall{};
};

struct LoadedGraph {
  uint64_t serial = 0;  // which load of the graph ID this is
  int executing = 0;    // accepted executions whose simulated time has not ended
  uint32_t nParam = 0;
  std::vector<ivo_v3_param> slots;   // 1 + nParam, as loaded
  std::vector<FdIdentity> identity;  // per slot, for memory the graph keeps
  std::vector<GraphOp> ops;
};

// countdown is the number of matching calls still to come, including the one that fails; code is
// what that call returns.
struct Fault {
  int countdown;
  int code;
};

// One setting of the simulated execution time from the environment: unset or
// empty is 0; a value that is not decimal digits up to `max` is refused with
// an ERROR line and counts as 0.
uint32_t settingFromEnvironment(const char* name, uint32_t max) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return 0;
  uint64_t n = 0;
  const char* p = value;
  for (; *p >= '0' && *p <= '9' && n <= max; ++p) n = n * 10 + static_cast<uint64_t>(*p - '0');
  if (*p == '\0' && n <= max) return static_cast<uint32_t>(n);
  __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                      "%s=\"%.40s\" refused: not a whole number from 0 to %u; taken as 0", name,
                      value, max);
  return 0;
}

ExecuteTime executeTimeFromEnvironment() {
  ExecuteTime t;
  t.us = settingFromEnvironment(kExecuteUsVar, kMaxExecuteUs);
  t.nsPerKiB = settingFromEnvironment(kExecuteNsPerKiBVar, kMaxExecuteNsPerKiB);
  return t;
}

struct State {
  State() : time(executeTimeFromEnvironment()) {}

  std::mutex mutex;  // guards everything below
  int deviceRefs = 0;
  bool boost = false;
  std::map<uint32_t, LoadedGraph> graphs;
  uint64_t loads = 0;  // graphs loaded so far, for LoadedGraph::serial
  Journal journal;
  std::multimap<Call, Fault> faults;
  std::string lastError;
  std::string callReason;  // why the call being served failed, for its journal entry
  // When the call being served held the DSP, for its journal entry.
  TimePoint callDspStart{};
  TimePoint callDspEnd{};
  MappingCache mappings;
  ExecuteTime time;
  TimePoint dspFreeAt{};  // when the last accepted execution ends; never reset
  ExecuteRecordCopy lastExecute;
};

State& state() {
  // Allocated once and never deleted, so calls made from destructors of other static objects at
  // exit still find a valid mutex and maps.
  static State* s = new State();
  return *s;
}

const char* callName(Call c) {
  switch (c) {
    case Call::CreateDevice:
      return "CreateDevice";
    case Call::LoadGraph:
      return "LoadGraph";
    case Call::ExecuteMsg:
      return "ExecuteMsg";
    case Call::UnloadGraph:
      return "UnloadGraph";
    case Call::ReleaseDevice:
      return "ReleaseDevice";
    case Call::EnableBoost:
      return "EnableBoost";
    case Call::DisableBoost:
      return "DisableBoost";
    case Call::GetArchFromEnv:
      return "ivo_get_arch_from_env";
  }
  return "?";
}

// Caller holds the mutex. Returns true (and the code) when a fault is due.
bool takeFault(State& s, Call call, int* code) {
  auto range = s.faults.equal_range(call);
  for (auto it = range.first; it != range.second; ++it) {
    // Each matching call lowers the pending faults in the order they were queued, and stops at the
    // first that reaches zero. Faults behind that one are not lowered by this call, so two faults
    // queued with nth 1 hit two consecutive calls.
    if (--it->second.countdown == 0) {
      *code = it->second.code;
      // Erasing invalidates the iterator, so the code is read out before and the loop is left
      // right after.
      s.faults.erase(it);
      return true;
    }
  }
  return false;
}

// Caller holds the mutex. Notes why the call is refused (for its journal
// entry, lastError() and a DEBUG line) and returns `code`.
int refuse(State& s, Call call, int code, const std::string& why) {
  // callReason lasts only for the call being served, while lastError stays through later
  // successful calls until another refusal or reset().
  s.callReason = why;
  s.lastError = std::string(callName(call)) + ": " + why;
  __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s", s.lastError.c_str());
  return code;
}

// Runs one call under the simulator's lock: a pending fault answers instead of
// `body`, and the journal records the result either way.
template <class Body>
int serve(Call call, uint32_t graphId, Body body) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  int result;
  s.callReason.clear();
  if (takeFault(s, call, &result)) {
    refuse(s, call, result, "injected fault " + std::to_string(result));
  } else {
    result = body(s);
  }
  s.journal.add(call, graphId, result, std::move(s.callReason), s.callDspStart, s.callDspEnd);
  s.callReason.clear();
  s.callDspStart = s.callDspEnd = TimePoint{};
  return result;
}

// The low four bits are the kind, the next twelve the slot, and the upper half must be zero. 0x1A
// is kind 0xA in slot 1 and 0x1FFB is kind 0xB in slot 511; 0x0A fails with slot 0 and 0x200A with
// slot 512.
bool validGraphId(uint32_t gid) {
  const uint32_t kind = gid & 0xF;
  const uint32_t slot = (gid >> 4) & 0xFFF;
  return (gid >> 16) == 0 && (kind == 0xA || kind == 0xB) && slot >= 1 && slot <= 511;
}

std::string slotText(size_t k) { return "slot " + std::to_string(k); }

// Checks the fixed memory-description bytes of a slot that names memory.
bool memoryFieldsOk(const ivo_v3_param& p) {
  return p.addr_type == kAddrType && p.mem_attr == kMemAttr && p.mem_type == 0 &&
         p.mandatory == 1 && p.mem_offset == 0;
}

// Reads the graph behind slot 0 (TSG1, or a JIB1 image). Caller holds the mutex.
bool readSlot0Graph(const ivo_v3_param& slot, uint32_t gid,
                    const std::vector<dal::KernelBinInfo>& kernels, std::vector<GraphOp>* ops,
                    std::string* why) {
  // This view lives only for the load and bypasses the cache. Executions work from the parsed
  // operations and do not read slot 0 again.
  Mapping m(slot.fd, slot.size);
  if (m.data() == nullptr) {
    *why = "slot 0 memory cannot be mapped";
    return false;
  }
  const uint8_t* p = m.data();
  // The length test must precede the magic, since a slot may hold fewer than four bytes. Memory
  // without the magic is taken as a bare graph and handed to the parser whole.
  if (slot.size >= 4 && readU32(p) == kImageMagic) {
    if (slot.size < kImageHeaderSize) {
      *why = "image shorter than its header";
      return false;
    }
    const uint32_t total = readU32(p + 4);
    const uint32_t graphSize = readU32(p + 20);
    // The slot may be larger than the image, because buffers are often rounded up, but the
    // header's two sizes must agree with each other exactly.
    if (total > slot.size || total != kImageHeaderSize + graphSize) {
      *why = "image size does not fit slot 0";
      return false;
    }
    // An image is bound to the graph ID and the kernel list it was made for. Reusing it under
    // another ID, or with the kernels changed, is refused even when the graph inside is well
    // formed.
    if (readU32(p + 8) != gid) {
      *why = "image was parsed for another graph ID";
      return false;
    }
    if (readU32(p + 12) != kernels.size() || readU32(p + 16) != kernelListHash(kernels)) {
      *why = "image was parsed with another kernel list";
      return false;
    }
    return parseGraph(p + kImageHeaderSize, graphSize, ops, why);
  }
  return parseGraph(p, slot.size, ops, why);
}

}  // namespace

// ---- hooks ----

std::vector<JournalEntry> journal() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.journal.inOrder();
}

size_t countCalls(Call call) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<size_t>(s.journal.count(call));
}

size_t totalCalls() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<size_t>(s.journal.total());
}

// nth counts from the next matching call: 1 fails that call, 3 lets two through and fails the
// third. Values below 1 are raised to 1, since a countdown starting at 0 would go negative and
// never fire.
void failCall(Call call, int code, int nth) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults.emplace(call, Fault{nth < 1 ? 1 : nth, code});
}

void reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.deviceRefs = 0;
  s.boost = false;
  s.graphs.clear();
  s.journal.clear();
  s.faults.clear();
  s.lastError.clear();
  s.mappings.clear();
  s.lastExecute = ExecuteRecordCopy{};
  s.time = executeTimeFromEnvironment();
}

int deviceRefs() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.deviceRefs;
}

bool boostOn() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.boost;
}

bool isLoaded(uint32_t graphId) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.graphs.count(graphId) != 0;
}

size_t loadedCount() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.graphs.size();
}

std::string lastError() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.lastError;
}

size_t cachedMappings() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.mappings.size();
}

ExecuteTime executeTime() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.time;
}

int setExecuteTime(uint32_t us, uint32_t nsPerKiB) {
  if (us > kMaxExecuteUs || nsPerKiB > kMaxExecuteNsPerKiB) {
    __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                        "setExecuteTime(%u, %u) refused: bounds are %u us and %u ns per KiB", us,
                        nsPerKiB, kMaxExecuteUs, kMaxExecuteNsPerKiB);
    return E_INVALID;
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.time.us = us;
  s.time.nsPerKiB = nsPerKiB;
  return 0;
}

bool lastExecuteRecord(ExecuteRecordCopy* out) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.lastExecute.params.empty()) return false;
  *out = s.lastExecute;
  return true;
}

}  // namespace dsp_sim

using dsp_sim::Call;

namespace dal {

int CreateDevice() {
  return dsp_sim::serve(Call::CreateDevice, 0, [](dsp_sim::State& s) {
    ++s.deviceRefs;
    return 0;
  });
}

int ReleaseDevice() {
  return dsp_sim::serve(Call::ReleaseDevice, 0, [](dsp_sim::State& s) {
    // Refused at zero so that the count never goes negative and an unpaired release shows up as an
    // error.
    if (s.deviceRefs == 0) {
      return dsp_sim::refuse(s, Call::ReleaseDevice, dsp_sim::E_NO_DEVICE,
                             "no device reference is held");
    }
    --s.deviceRefs;
    return 0;
  });
}

int EnableBoost() {
  return dsp_sim::serve(Call::EnableBoost, 0, [](dsp_sim::State& s) {
    // Boost is a flag and not a count: one DisableBoost ends it however many times it was enabled.
    s.boost = true;
    return 0;
  });
}

int DisableBoost() {
  return dsp_sim::serve(Call::DisableBoost, 0, [](dsp_sim::State& s) {
    s.boost = false;
    return 0;
  });
}

int LoadGraph(const std::vector<KernelBinInfo>& kernels, ivo_v3_load_graph_info& info,
              int reserved0, int reserved1, void* reserved2) {
  using namespace dsp_sim;
  const uint32_t gid = info.graph_id;
  return serve(Call::LoadGraph, gid, [&](State& s) {
    auto no = [&](int c, const std::string& why) { return refuse(s, Call::LoadGraph, c, why); };

    if (reserved0 != 0 || reserved1 != 0 || reserved2 != nullptr) {
      return no(E_INVALID, "reserved arguments must be 0, 0 and null");
    }
    if (s.deviceRefs == 0) return no(E_NO_DEVICE, "no device was created");
    if (!validGraphId(gid)) return no(E_INVALID, "graph ID is not of the slot/kind form");
    if (s.graphs.count(gid) != 0) return no(E_EXISTS, "graph ID is already loaded");
    if (info.n_tsgd != 1) return no(E_INVALID, "n_tsgd must be 1");
    if (info.n_kernel != kernels.size()) return no(E_INVALID, "n_kernel differs from the list");
    for (const auto& k : kernels) {
      if (k.path.empty()) return no(E_INVALID, "empty kernel binary path");
    }
    if (info.n_param >= kMaxParams) return no(E_INVALID, "n_param out of range");

    LoadedGraph g;
    g.nParam = info.n_param;
    g.slots.assign(info.param, info.param + 1 + info.n_param);
    g.identity.resize(g.slots.size());

    const ivo_v3_param& graph = g.slots[0];
    if (graph.type != IVO_PARAM_TYPE_GRAPH) return no(E_INVALID, "slot 0 is not the graph");
    if (!memoryFieldsOk(graph)) return no(E_INVALID, "slot 0 memory fields are not 2/2/0/1");
    for (size_t k = 0; k < g.slots.size(); ++k) {
      const ivo_v3_param& p = g.slots[k];
      if (k > 0) {
        if (p.idx != static_cast<int32_t>(k - 1)) {
          return no(E_INVALID, slotText(k) + " idx must be " + std::to_string(k - 1));
        }
        if (p.type == IVO_PARAM_TYPE_IO_EMPTY) {
          if (p.fd != -1) return no(E_INVALID, slotText(k) + " input/output must carry fd -1");
          if (!memoryFieldsOk(p)) return no(E_INVALID, slotText(k) + " fields are not 2/2/0/1");
          continue;
        }
        if (p.type != IVO_PARAM_TYPE_MEMORY) {
          return no(E_INVALID, slotText(k) + " type " + std::to_string(p.type) + " not loadable");
        }
        if (!memoryFieldsOk(p)) return no(E_INVALID, slotText(k) + " fields are not 2/2/0/1");
      }
      if (!fdIdentity(p.fd, &g.identity[k])) {
        return no(E_BAD_FD, slotText(k) + " fd " + std::to_string(p.fd) + " does not exist");
      }
      if (p.size == 0 || p.size > g.identity[k].size) {
        return no(E_RANGE, slotText(k) + " size " + std::to_string(p.size) +
                               " does not fit its memory (" +
                               std::to_string(g.identity[k].size) + ")");
      }
    }
    std::string why;
    if (!readSlot0Graph(graph, gid, kernels, &g.ops, &why)) return no(E_INVALID, why);
    for (const auto& op : g.ops) {
      if ((op.opcode != OP_FILL && op.src >= g.nParam) || op.dst >= g.nParam) {
        return no(E_INVALID, "graph names a parameter the load record does not have");
      }
    }
    g.serial = ++s.loads;
    s.graphs.emplace(gid, std::move(g));
    return 0;
  });
}

int ExecuteMsg(ivo_v3_execute_msg_info& msg, int reserved0, int reserved1, void* reserved2) {
  using namespace dsp_sim;
  const uint32_t gid = msg.MSG_ID;
  // An accepted execution under simulated time: which load of the graph it
  // ran on, and when its time on the DSP ends.
  uint64_t serial = 0;
  TimePoint dspEnd{};
  const int result = serve(Call::ExecuteMsg, gid, [&](State& s) {
    auto no = [&](int c, const std::string& why) { return refuse(s, Call::ExecuteMsg, c, why); };

    if (reserved0 != 0 || reserved1 != 0 || reserved2 != nullptr) {
      return no(E_INVALID, "reserved arguments must be 0, 0 and null");
    }
    auto it = s.graphs.find(gid);
    if (it == s.graphs.end()) return no(E_NO_GRAPH, "graph is not loaded");
    LoadedGraph& g = it->second;
    if (msg.n_update_param != g.nParam) {
      return no(E_INVALID, "n_update_param " + std::to_string(msg.n_update_param) +
                               " differs from the graph's " + std::to_string(g.nParam));
    }

    // Where each parameter's memory is for this execution.
    struct Source {
      int fd = -1;
      uint32_t size = 0;
      FdIdentity identity;
    };
    std::vector<Source> sources(g.nParam);
    uint64_t boundBytes = 0;
    for (uint32_t k = 0; k < g.nParam; ++k) {
      const ivo_v3_param& p = msg.param[k];
      const ivo_v3_param& loaded = g.slots[k + 1];
      const bool io = loaded.type == IVO_PARAM_TYPE_IO_EMPTY;
      if (p.type == IVO_PARAM_TYPE_BUFFER) {
        if (!io) return no(E_INVALID, slotText(k) + " is not an input/output of the graph");
        if (p.idx != static_cast<int32_t>(k)) {
          return no(E_INVALID, slotText(k) + " idx must be " + std::to_string(k));
        }
        if (!memoryFieldsOk(p)) return no(E_INVALID, slotText(k) + " fields are not 2/2/0/1");
        FdIdentity id;
        if (!fdIdentity(p.fd, &id)) {
          s.mappings.forget(p.fd);
          return no(E_BAD_FD, slotText(k) + " fd " + std::to_string(p.fd) + " does not exist");
        }
        if (p.size == 0 || p.size > id.size) {
          return no(E_RANGE, slotText(k) + " size " + std::to_string(p.size) +
                                 " does not fit its memory (" + std::to_string(id.size) + ")");
        }
        sources[k] = Source{p.fd, p.size, id};
        boundBytes += p.size;
      } else if (p.type == IVO_PARAM_TYPE_IO_EMPTY) {
        if (p.idx != -1) return no(E_INVALID, slotText(k) + " not updated must carry idx -1");
        if (io) return no(E_INVALID, slotText(k) + " input/output of the graph is not bound");
        FdIdentity id;
        if (!fdIdentity(loaded.fd, &id) || !id.sameFile(g.identity[k + 1])) {
          s.mappings.forget(loaded.fd);
          return no(E_BAD_FD, slotText(k) + " memory was released while the graph is loaded");
        }
        if (loaded.size > id.size) {
          return no(E_RANGE, slotText(k) + " memory shrank below its loaded size " +
                                 std::to_string(loaded.size) + " (" + std::to_string(id.size) +
                                 ")");
        }
        sources[k] = Source{loaded.fd, loaded.size, id};
      } else {
        return no(E_INVALID, slotText(k) + " type " + std::to_string(p.type) + " not executable");
      }
    }

    // Each parameter's memory is looked up once, when an operation first
    // needs it; the views stay valid until the end of the call.
    std::vector<std::shared_ptr<MappingCache::Region>> views(g.nParam);
    std::string why;
    auto view = [&](uint32_t k) -> uint8_t* {
      if (views[k] == nullptr) views[k] = s.mappings.get(sources[k].fd, sources[k].identity, &why);
      return views[k] == nullptr ? nullptr : views[k]->map.data();
    };
    for (const auto& op : g.ops) {
      const Source& dst = sources[op.dst];
      uint8_t* d = view(op.dst);
      if (d == nullptr) return no(E_BAD_FD, "parameter " + std::to_string(op.dst) + ": " + why);
      if (op.opcode == OP_FILL) {
        memset(d, static_cast<int>(op.imm & 0xff), dst.size);
        continue;
      }
      const Source& src = sources[op.src];
      if (src.size > dst.size) {
        return no(E_RANGE, "parameter " + std::to_string(op.src) + " does not fit parameter " +
                               std::to_string(op.dst));
      }
      const uint8_t* sp = view(op.src);
      if (sp == nullptr) return no(E_BAD_FD, "parameter " + std::to_string(op.src) + ": " + why);
      if (op.opcode == OP_COPY) {
        memmove(d, sp, src.size);
      } else {
        const uint8_t imm = static_cast<uint8_t>(op.imm);
        for (uint32_t i = 0; i < src.size; ++i) d[i] = static_cast<uint8_t>(sp[i] + imm);
      }
    }
    s.lastExecute.graphId = gid;
    s.lastExecute.params.assign(msg.param, msg.param + g.nParam);
    if (s.time.on()) {
      s.callDspStart = std::max(Clock::now(), s.dspFreeAt);
      s.callDspEnd = s.dspFreeAt = s.callDspStart + s.time.of(boundBytes);
      ++g.executing;
      serial = g.serial;
      dspEnd = s.callDspEnd;
    }
    return 0;
  });
  if (dspEnd == TimePoint{}) return result;
  // The DSP is busy with this execution (and those accepted before it) until
  // dspEnd; the caller waits for it holding no lock.
  std::this_thread::sleep_until(dspEnd);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.graphs.find(gid);
  if (it != s.graphs.end() && it->second.serial == serial) --it->second.executing;
  return result;
}

int UnloadGraph(unsigned int graphId) {
  return dsp_sim::serve(Call::UnloadGraph, graphId, [&](dsp_sim::State& s) {
    auto it = s.graphs.find(graphId);
    if (it == s.graphs.end()) {
      return dsp_sim::refuse(s, Call::UnloadGraph, dsp_sim::E_NO_GRAPH, "graph is not loaded");
    }
    if (it->second.executing != 0) {
      return dsp_sim::refuse(s, Call::UnloadGraph, dsp_sim::E_BUSY,
                             "graph has an execution in progress");
    }
    s.graphs.erase(it);
    return 0;
  });
}

}  // namespace dal

extern "C" int ivo_get_arch_from_env() {
  return dsp_sim::serve(Call::GetArchFromEnv, 0, [](dsp_sim::State& s) {
    const char* arch = std::getenv("IVO_DSP_ARCH");
    // An empty variable counts as unset. Only its presence is tested; the value is neither checked
    // nor returned.
    if (arch == nullptr || arch[0] == '\0') {
      return dsp_sim::refuse(s, Call::GetArchFromEnv, dsp_sim::E_NO_ARCH,
                             "IVO_DSP_ARCH is not set");
    }
    return 0;
  });
}
