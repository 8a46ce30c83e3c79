// DspModelRegInfo: the adaptor's record of one open model. It reads the
// model package and its parameter table, owns the device memory, the
// graph-load record and the kernel list it builds from them, and the execute
// record of every request being run on the model.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "common/tulo_mutex.h"
#include "interfaces/dsp_dal.h"
#include "interfaces/tulo_memory.h"
#include "interfaces/tulo_model.h"
#include "ud/dsp/dsp_model_package.h"

namespace tulo {
namespace ud {
namespace dsp {

struct inOutInfo_t {
  uint32_t dspParamIdx;
  uint32_t size;
};

// Device memory from tulo_mem_allocate, given back when the owner goes.
class DeviceMemory {
 public:
  DeviceMemory() = default;
  ~DeviceMemory() { release(); }
  DeviceMemory(const DeviceMemory&) = delete;
  DeviceMemory& operator=(const DeviceMemory&) = delete;

  // 0, or the allocator's non-zero result.
  int allocate(uint64_t size);
  void release();
  const tulo_memory_t& mem() const { return mMem; }
  uint8_t* bytes() const { return static_cast<uint8_t*>(mMem.buf); }

 private:
  tulo_memory_t mMem{};
  bool mLive = false;
};

struct FreeDeleter {
  void operator()(void* p) const;
};

class DspModelRegInfo {
 public:
  DspModelRegInfo(unsigned int gid, bool dspFwParser, int sharedMemFd, size_t sharedMemSize);
  // Gives back whatever the record still holds (device memory, load and
  // execute records), quietly.
  ~DspModelRegInfo();
  DspModelRegInfo(const DspModelRegInfo&) = delete;
  DspModelRegInfo& operator=(const DspModelRegInfo&) = delete;

  // The verdict of a package read once (readDspModelPackage): 0, or 1 with
  // one ERROR line naming the offending entry and what is wrong with it. The
  // second form reads the package itself.
  static int checkPackage(const DspModelPackageView& package);
  static int checkPackage(const void* package, size_t size, bool fwParser);

  int getGid(unsigned int* gid);
  ModePreference getModeValue();
  // 1 for a mode above kMaxModelMode (a signed comparison), else 0.
  int setModeValue(ModePreference mode);
  // Always 0; `*attr` is left as it is when no label matches.
  int getParamAttr(const char* name, DspParamAttr* attr);
  // 0, or 1 on a duplicate IN/OUT tfliteIdx (the view's operand clash) or a
  // header that is not the one of the package being generated.
  int parseParamsInfo(DspMemInfoHeader* header);

  // Builds the kernel list and the load record from a package read once and
  // accepted (for this record's firmware-parser setting), and allocates the
  // device memory; nothing the view vouches for is checked again. 1 when the
  // view is refused or anything fails. What a failed generation built stays
  // in the record until it is destroyed. The view need not outlive the call.
  int generateDalGraphData(const DspModelPackageView& package);
  // The same from the package's bytes, which are read and checked first.
  int generateDalGraphData(void* package, unsigned int size);
  // Converts entry `memIdx` of the package being generated (`entry` is its
  // place in the view): 0, or 1 (another entry, shared-memory size mismatch,
  // failed allocation).
  int convertMemInfoToDalParam(int memIdx, const DspMemInfo* entry, DspParamAttr attr,
                               ivo_v3_param* params);
  // The data of graph and constants comes from the package being generated.
  // 0, 1 (data outside it, duplicate memIdx) or 9 (allocation failed).
  int allocateDeviceMemory(unsigned int memIdx, unsigned int size, unsigned int offset,
                           DspParamAttr attr, ivo_common_mem_attr memAttr, int* fd);
  int allocateTsgdMemoryWithRtparser(unsigned int memIdx, unsigned int* size, unsigned int offset,
                                     ivo_common_mem_attr memAttr, int* fd);
  int destroyDalGraphData() TULO_EXCLUDES(mExecMutex);
  int getDalGraphInfo(ivo_v3_load_graph_info** out);
  int getDalKernelListInfo(std::vector<dal::KernelBinInfo>* out);
  int freeDeviceMemory(unsigned int memIdx);
  int getDalMemAttr(const char* name, ivo_common_mem_attr* attr);
  int getDalParamType(DspMemType_e type, ivo_common_param_type* out);
  int getDalDspParamIdx(int tfliteIdx, int* idx);
  void dumpDalGraphInfo(const ivo_v3_load_graph_info* info);
  void dumpDalKernelBinInfo(std::vector<dal::KernelBinInfo>& list);

  // Builds and registers the execute record of one request from `inCount`
  // inputs and `outCount` outputs (the caller has checked that the request
  // holds that many). 0, or 1; on failure nothing is registered. The record
  // is one the model has used before when one is free: only its header and
  // the slots of inputs and outputs are written per request, and a record is
  // made only when more requests of the model run at once than ever before.
  // The forms with `debugLoggable` take the caller's answer to whether DEBUG
  // lines are written (checked once per request); the others ask the log.
  int generateDalExecuteData(_tulo_memory* inputs, _tulo_memory* outputs, int* inputIdx,
                             int* outputIdx, unsigned long reqId) TULO_EXCLUDES(mExecMutex);
  int generateDalExecuteData(_tulo_memory* inputs, _tulo_memory* outputs, int* inputIdx,
                             int* outputIdx, unsigned long reqId, bool debugLoggable)
      TULO_EXCLUDES(mExecMutex);
  int convertTuloMemoryToDalParam(const _tulo_memory* mem, int dspParamIdx, ivo_v3_param* param);
  int convertTuloMemoryToDalParam(const _tulo_memory* mem, int dspParamIdx, ivo_v3_param* param,
                                  bool debugLoggable);
  int getDalExecuteInfo(unsigned long reqId, ivo_v3_execute_msg_info** out)
      TULO_EXCLUDES(mExecMutex);
  int getDalExecuteInfo(unsigned long reqId, ivo_v3_execute_msg_info** out, bool debugLoggable)
      TULO_EXCLUDES(mExecMutex);
  // Takes the request's record out of the map; the record itself is kept
  // for a later request of the model.
  int destroyDalExecuteData(unsigned long reqId) TULO_EXCLUDES(mExecMutex);
  int destroyDalExecuteData(unsigned long reqId, bool debugLoggable) TULO_EXCLUDES(mExecMutex);
  void dumpDalExecuteInfo(const ivo_v3_execute_msg_info* info);
  void dumpDalExecuteInfo(const ivo_v3_execute_msg_info* info, bool debugLoggable);

  int paramCountValue() const { return paramCount; }
  int inCountValue() const { return inCount; }
  int outCountValue() const { return outCount; }
  uint32_t postprocId() const { return additionalPostprocId; }
  const std::vector<DspParamAttr>& paramAttrs() const { return paramAttrList; }
  size_t deviceMemoryCount() const { return ionMemMap.size(); }
  const DeviceMemory* deviceMemory(unsigned int memIdx) const;
  size_t executeRecordCount() TULO_EXCLUDES(mExecMutex);
  // Execute records made so far and not given back: the most requests of the
  // model that have run at once (one is made at open).
  size_t executeRecordsMade() TULO_EXCLUDES(mExecMutex);

  // Executions in flight, so a close never frees what one still uses.
  // beginExecution: false once a close has begun. beginClose: waits until no
  // execution runs; false when another close is already under way. An
  // execution gets in and out without a lock; only the last one out of a
  // model being closed takes it, to wake the close.
  bool beginExecution();
  void endExecution() TULO_EXCLUDES(mExecMutex);
  bool beginClose() TULO_EXCLUDES(mExecMutex);
  void abortClose() TULO_EXCLUDES(mExecMutex);

 private:
  using LoadRecord = std::unique_ptr<ivo_v3_load_graph_info, FreeDeleter>;
  using ExecRecord = std::unique_ptr<ivo_v3_execute_msg_info, FreeDeleter>;
  struct ExecEntry {
    uint64_t reqId;
    ExecRecord record;
  };
  // The request map is an ordered map kept as an array sorted by request
  // ID: it holds one entry per request of the model running at once, a
  // handful at most, and is searched and changed in place.
  using ExecMap = std::vector<ExecEntry>;

  // A record for a request: a free one, or a new one. Null when memory for a
  // new one cannot be had.
  ExecRecord takeExecRecord(int nSlots) TULO_EXCLUDES(mExecMutex);
  // A new record with every slot not updated, or null.
  ExecRecord makeExecRecord(int nSlots) TULO_EXCLUDES(mExecMutex);
  void keepExecRecord(ExecRecord record) TULO_EXCLUDES(mExecMutex);
  // The entry of `reqId`, or where it would go.
  ExecMap::iterator findExecLocked(uint64_t reqId) TULO_REQUIRES(mExecMutex);

  int bindRequestBuffers(bool outputs, _tulo_memory* mems, int* operandIdx, int count,
                         ivo_v3_execute_msg_info* record, int nSlots, bool debugLoggable);
  // generateDalGraphData once the package is accepted.
  int generateFrom(const DspModelPackageView& package);
  // False, or true with the ERROR line of a second generation.
  bool graphDataGenerated();
  static void logParamAttr(const char* name, DspParamAttr attr);
  // `size` bytes from `offset` of the data area of the package being
  // generated; null when there is none or they are not all inside it.
  const uint8_t* packageData(unsigned int offset, unsigned int size) const;
  // Keeps `mem` under `memIdx`; 1 (logged for `fn` at `line`) when the
  // index already holds memory, which then goes with `mem`.
  int insertDeviceMemory(unsigned int memIdx, std::unique_ptr<DeviceMemory> mem, const char* fn,
                         int line);

  bool dspFwParser;
  unsigned int gid;
  int paramCount = 0;
  int inCount = 0;
  int outCount = 0;
  // The package (its memInfoHeader and baseAddr among the rest), during
  // generation only.
  const DspModelPackageView* mPackage = nullptr;
  uint32_t additionalPostprocId = 0;
  int sharedMemFd;
  size_t sharedMemSize;
  ModePreference modeValue = static_cast<ModePreference>(0);
  LoadRecord dalGraphInfo;
  std::vector<dal::KernelBinInfo> kernelList;
  std::vector<DspParamAttr> paramAttrList;
  std::map<uint32_t, inOutInfo_t> inOutInfoMap;
  std::map<uint32_t, std::unique_ptr<DeviceMemory>> ionMemMap;

  // What a request reads and changes, kept together (with the counts, gid
  // and additionalPostprocId above, a request reads few cache lines of the
  // record). The table is inOutInfoMap laid out flat, in ascending
  // tfliteIdx, set by the parse and only read afterwards; its slots are the
  // ones a request may bind, which a reused record gets back as not updated.
  // Unmeasured alone (path: adaptor_bench BM_ExecuteReqOverMsg); kept: also the simpler walk.
  struct IoEntry {
    uint32_t tfliteIdx;
    inOutInfo_t info;
  };
  // Executions in flight in the low bits, kClosing once a close has begun.
  static constexpr uint32_t kClosing = 0x80000000u;
  std::atomic<uint32_t> mExecutions{0};
  std::vector<IoEntry> mIoTable;
  // The execute records. The graph data above is built before the record is
  // registered and only read until the close.
  Mutex mExecMutex;
  ExecMap dalExecuteInfoMap TULO_GUARDED_BY(mExecMutex);
  // Records of finished requests, ready for the next ones. Both arrays have
  // room for every record made, so no request allocates for them.
  // driver_alloc_test holds it (allocations, not time); the time saved is unmeasured.
  std::vector<ExecRecord> mFreeExecRecords TULO_GUARDED_BY(mExecMutex);
  size_t mExecRecordsMade TULO_GUARDED_BY(mExecMutex) = 0;
  CondVar mIdle;  // signalled when the last execution leaves a model being closed
};

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
