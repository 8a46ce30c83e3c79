// The host DSP simulator behind libqvr_dsp_dal: its graph format, the image
// format of the firmware graph parser, and the hooks tests use to look inside
// it and to make a chosen call fail.
//
// Footprint: the simulator keeps the last kJournalCapacity calls and a count
// of every kind of call, so a long run stays flat. It maps the memory behind
// an execute record's fds once and keeps the mapping (at most
// kMappingCacheEntries mappings and kMappingCacheBytes bytes, least recently
// used dropped first) while the fd names the same memory: fstat's device,
// inode and size are compared on every call, and memory that differs is
// mapped afresh. A kept mapping holds its memory alive after its owner frees
// it (as any mapping of a memfd does) until the entry is dropped: when the fd
// is seen naming other memory or nothing, by the bounds, or by reset().
//
// A refused call leaves its reason in its journal entry and in lastError(),
// and writes one DEBUG line with tag "dsp_sim" (below liblog's default
// minimum priority INFO, so silent unless the minimum is lowered).
//
// Simulated execution time (off by default). An ExecuteMsg the simulator
// accepts occupies the one DSP for
//   TULO_DSP_SIM_EXECUTE_US microseconds
//   + TULO_DSP_SIM_EXECUTE_NS_PER_KIB nanoseconds per KiB of the buffers its
//     record binds (the sizes of its IVO_PARAM_TYPE_BUFFER slots),
// read from the environment when the simulator is first used and again by
// reset(); setExecuteTime() sets the same from code. The DSP runs one
// execution at a time, in the order the simulator accepted them: an
// execution starts when it is accepted or when the one before it ends,
// whichever is later, and its caller sleeps, holding no lock, until it ends.
// The graph itself runs when the call is accepted; only the return waits.
// Every other call (loads, unloads, boost, device references, the hooks
// below) goes on meanwhile, except that UnloadGraph of a graph with an
// execution in progress is refused with E_BUSY. A refused or failed
// ExecuteMsg takes no simulated time. A variable that is unset or empty
// counts as 0; any other value that is not decimal digits within its bound
// (kMaxExecuteUs, kMaxExecuteNsPerKiB) is refused with one ERROR line of tag
// "dsp_sim" ("<name>=\"<value>\" refused: ...") and counts as 0.
//
// Graph format "TSG1" (the serialised DSP graph a package carries), all
// integers little-endian:
//   0  u32 magic  'T' 'S' 'G' '1'
//   4  u32 totalSize   = 16 + 16 * numOps, the graph's whole byte size
//   8  u32 numOps      at most kMaxGraphOps
//   12 u32 reserved    0
//   16 numOps operations of 16 bytes:
//        u8 opcode, u8[3] 0, u32 src, u32 dst, u32 imm
//      src and dst are DSP parameter indices (dspParamIdx). On execution a
//      parameter's memory is the buffer bound in the execute record when the
//      graph loaded it as an input/output placeholder, else the memory the
//      load record gave it.
//        OP_COPY      dst[i] = src[i]              for i < size(src)
//        OP_ADD_CONST dst[i] = src[i] + imm (mod 256) for i < size(src)
//        OP_FILL      dst[i] = imm & 0xff          for i < size(dst)
//      COPY and ADD_CONST need size(src) <= size(dst); the operations run in
//      order, so later ones see what earlier ones wrote.
//
// Image format "JIB1" (what parse_dsp_fbs writes when the firmware's own
// parser is off):
//   0  u32 magic 'J' 'I' 'B' '1'
//   4  u32 totalSize  = 32 + graph totalSize
//   8  u32 graphId    the graph ID it was parsed for
//   12 u32 numKernels the kernel list's length
//   16 u32 kernelHash kernelListHash() of the kernel list
//   20 u32 graphSize  the embedded graph's totalSize
//   24 u32[2] reserved 0
//   32 the TSG1 graph, byte for byte
// A load record's slot 0 may hold either form.
#pragma once

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "interfaces/dsp_dal.h"
#include "interfaces/tulo_export.h"

namespace dsp_sim {

constexpr uint32_t kGraphMagic = 0x31475354;  // "TSG1"
constexpr uint32_t kImageMagic = 0x3142494a;  // "JIB1"
constexpr uint32_t kGraphHeaderSize = 16;
constexpr uint32_t kGraphOpSize = 16;
constexpr uint32_t kImageHeaderSize = 32;
constexpr uint32_t kMaxGraphOps = 4096;
constexpr uint32_t kMaxParams = 4096;

enum Opcode : uint8_t {
  OP_COPY = 1,
  OP_ADD_CONST = 2,
  OP_FILL = 3,
};

struct GraphOp {
  uint8_t opcode;
  uint32_t src;
  uint32_t dst;
  uint32_t imm;
};

// Result codes of the simulator (all calls return 0 on success).
enum Error : int {
  E_INVALID = -22,     // a record field or argument is not acceptable
  E_NO_GRAPH = -2,     // the graph ID names no loaded graph
  E_BAD_FD = -9,       // an fd does not exist, or its memory was released
  E_RANGE = -34,       // a size does not fit the memory behind an fd
  E_EXISTS = -17,      // the graph ID is already loaded
  E_BUSY = -16,        // the graph has an execution in progress
  E_NO_DEVICE = -19,   // no device reference is held
  E_NO_ARCH = 1,       // ivo_get_arch_from_env found no architecture
};

// FNV-1a over the paths, each followed by a zero byte.
inline uint32_t kernelListHash(const std::vector<dal::KernelBinInfo>& kernels) {
  uint32_t h = 2166136261u;
  for (const auto& k : kernels) {
    for (unsigned char c : k.path) h = (h ^ c) * 16777619u;
    h = (h ^ 0u) * 16777619u;
  }
  return h;
}

inline uint32_t readU32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;  // little-endian hosts and devices only
}

// Reads a TSG1 graph from `bytes` (at most `size` bytes available). Returns
// false, with the reason in `why`, when it is not a well-formed graph.
inline bool parseGraph(const uint8_t* bytes, uint64_t size, std::vector<GraphOp>* ops,
                       std::string* why) {
  if (size < kGraphHeaderSize) {
    *why = "graph shorter than its header";
    return false;
  }
  if (readU32(bytes) != kGraphMagic) {
    *why = "graph magic is not TSG1";
    return false;
  }
  const uint32_t total = readU32(bytes + 4);
  const uint32_t numOps = readU32(bytes + 8);
  if (numOps > kMaxGraphOps || total != kGraphHeaderSize + kGraphOpSize * numOps) {
    *why = "graph size and operation count disagree";
    return false;
  }
  if (total > size) {
    *why = "graph runs past the memory that holds it";
    return false;
  }
  ops->clear();
  for (uint32_t i = 0; i < numOps; ++i) {
    const uint8_t* p = bytes + kGraphHeaderSize + kGraphOpSize * i;
    GraphOp op{p[0], readU32(p + 4), readU32(p + 8), readU32(p + 12)};
    if (op.opcode < OP_COPY || op.opcode > OP_FILL) {
      *why = "unknown graph opcode " + std::to_string(op.opcode);
      return false;
    }
    ops->push_back(op);
  }
  return true;
}

// Builds TSG1 graphs.
class GraphBuilder {
 public:
  GraphBuilder& copy(uint32_t src, uint32_t dst) { return add(OP_COPY, src, dst, 0); }
  GraphBuilder& addConst(uint32_t src, uint32_t dst, uint8_t imm) {
    return add(OP_ADD_CONST, src, dst, imm);
  }
  GraphBuilder& fill(uint32_t dst, uint8_t value) { return add(OP_FILL, 0, dst, value); }
  GraphBuilder& add(uint8_t opcode, uint32_t src, uint32_t dst, uint32_t imm) {
    mOps.push_back(GraphOp{opcode, src, dst, imm});
    return *this;
  }
  std::vector<uint8_t> build() const {
    std::vector<uint8_t> out(kGraphHeaderSize + kGraphOpSize * mOps.size(), 0);
    put(out.data(), kGraphMagic);
    put(out.data() + 4, static_cast<uint32_t>(out.size()));
    put(out.data() + 8, static_cast<uint32_t>(mOps.size()));
    for (size_t i = 0; i < mOps.size(); ++i) {
      uint8_t* p = out.data() + kGraphHeaderSize + kGraphOpSize * i;
      p[0] = mOps[i].opcode;
      put(p + 4, mOps[i].src);
      put(p + 8, mOps[i].dst);
      put(p + 12, mOps[i].imm);
    }
    return out;
  }

 private:
  static void put(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
  std::vector<GraphOp> mOps;
};

// A load or execute slot that names memory by fd, with the fixed
// description bytes (addr_type 2, mem_attr 2, mem_type 0, mandatory 1).
inline ivo_v3_param memorySlot(uint32_t type, int32_t idx, uint32_t size, int32_t fd) {
  ivo_v3_param p{};
  p.type = type;
  p.idx = idx;
  p.addr_type = 2;
  p.mem_attr = IVO_MEM_ATTR_READ_WRITE;
  p.mem_type = 0;
  p.mandatory = 1;
  p.size = size;
  p.fd = fd;
  return p;
}

// An execute slot that is not updated.
inline ivo_v3_param notUpdatedSlot() {
  ivo_v3_param p{};
  p.type = IVO_PARAM_TYPE_IO_EMPTY;
  p.idx = -1;
  return p;
}

// ---- inspection and fault injection ----

enum class Call {
  CreateDevice,
  LoadGraph,
  ExecuteMsg,
  UnloadGraph,
  ReleaseDevice,
  EnableBoost,
  DisableBoost,
  GetArchFromEnv,
};

struct JournalEntry {
  using TimePoint = std::chrono::steady_clock::time_point;
  Call call;
  uint32_t graphId;  // LoadGraph, ExecuteMsg, UnloadGraph; 0 otherwise
  int result;
  uint64_t seq;        // the call's number since reset(), from 0
  std::string reason;  // why the call was refused or failed; "" when it returned 0
  // An ExecuteMsg that took simulated time: when it held the DSP, [start,
  // end). Both the clock's epoch for every other call.
  TimePoint dspStart{};
  TimePoint dspEnd{};
};

// The journal keeps this many of the latest calls; older ones are dropped.
constexpr size_t kJournalCapacity = 4096;
// Bounds of the execute-time mapping cache.
constexpr size_t kMappingCacheEntries = 64;
constexpr uint64_t kMappingCacheBytes = 256ull << 20;

// The last calls since reset(), oldest first, with their results: every call
// while there were at most kJournalCapacity, else the latest kJournalCapacity.
TULO_OUTSIDE_API std::vector<JournalEntry> journal();
// Calls of one kind, and of all kinds, since reset(); never bounded.
TULO_OUTSIDE_API size_t countCalls(Call call);
TULO_OUTSIDE_API size_t totalCalls();
// Makes the n-th next call of `call` (n = 1: the very next) return `code`
// without any effect. Several faults may be pending for different calls.
TULO_OUTSIDE_API void failCall(Call call, int code, int nth = 1);
// Forgets loaded graphs, device references, boost state, journal, counts,
// faults, kept mappings and the last execute record, and reads the simulated
// execution time from the environment again. An execution already accepted
// still holds the DSP until its end.
TULO_OUTSIDE_API void reset();

TULO_OUTSIDE_API int deviceRefs();
TULO_OUTSIDE_API bool boostOn();
TULO_OUTSIDE_API bool isLoaded(uint32_t graphId);
TULO_OUTSIDE_API size_t loadedCount();
// Why the last refused or failed call failed, "<call>: <reason>" ("" when
// none did since reset()).
TULO_OUTSIDE_API std::string lastError();
// Mappings the execute-time cache keeps now.
TULO_OUTSIDE_API size_t cachedMappings();

// Bounds of the simulated execution time's two settings.
constexpr uint32_t kMaxExecuteUs = 10000000;       // 10 s
constexpr uint32_t kMaxExecuteNsPerKiB = 1000000;  // 1 ms per KiB

struct ExecuteTime {
  uint32_t us = 0;        // per execution
  uint32_t nsPerKiB = 0;  // per KiB of the buffers an execution's record binds
  bool on() const { return us != 0 || nsPerKiB != 0; }
  // How long an execution binding `bytes` of buffers holds the DSP.
  std::chrono::nanoseconds of(uint64_t bytes) const {
    return std::chrono::nanoseconds(uint64_t{us} * 1000 + bytes / 1024 * nsPerKiB +
                                    bytes % 1024 * nsPerKiB / 1024);
  }
};
// The simulated execution time now in force.
TULO_OUTSIDE_API ExecuteTime executeTime();
// Sets it for the executions accepted from now on (0, 0: off). E_INVALID,
// with one ERROR line of tag "dsp_sim" and the setting unchanged, when a value is beyond
// its bound. reset() puts back what the environment says.
TULO_OUTSIDE_API int setExecuteTime(uint32_t us, uint32_t nsPerKiB = 0);

// The execute record of the latest ExecuteMsg that returned 0 since reset():
// its graph ID and slots, as the caller passed them.
struct ExecuteRecordCopy {
  uint32_t graphId = 0;
  std::vector<ivo_v3_param> params;
};
// False, leaving `out` alone, when no ExecuteMsg returned 0 since reset().
TULO_OUTSIDE_API bool lastExecuteRecord(ExecuteRecordCopy* out);

}  // namespace dsp_sim
