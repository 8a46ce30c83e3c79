#define TULO_LOG_MODULE "UD::DspModelRegInfo"

#include "ud/dsp/dsp_model_reg_info.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "common/tulo_log.h"
#include "interfaces/dsp_fw_graph_parser.h"
#include "interfaces/tulo_osal.h"
#include "ud/dsp/dsp_adaptor_log.h"
#include "ud/dsp/dsp_execute_path.h"

namespace tulo {
namespace ud {
namespace dsp {
namespace {

constexpr int kAllocFailed = 9;

// The four description bytes (addr_type, mem_attr, mem_type, mandatory) of a
// slot that names memory by fd: the little-endian word 0x01000202, stored as
// one word (byte by byte, the compiler fetches part of it from a constant on
// another page, on the execute path).
// Bench: adaptor_bench BM_ExecuteReqOverMsg; no saving measured over byte stores (kept: one store).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the description word is little-endian");
// describeFdMemory writes past addr_type into the three fields behind it, so a change in their
// order or spacing has to stop the build.
static_assert(offsetof(ivo_v3_param, mem_attr) == offsetof(ivo_v3_param, addr_type) + 1 &&
                  offsetof(ivo_v3_param, mem_type) == offsetof(ivo_v3_param, addr_type) + 2 &&
                  offsetof(ivo_v3_param, mandatory) == offsetof(ivo_v3_param, addr_type) + 3,
              "the description bytes are consecutive");
static_assert(IVO_MEM_ATTR_READ_WRITE == 2, "mem_attr of the description word");
// In memory order the bytes are 02 02 00 01: addr_type 2, mem_attr 2, mem_type 0, mandatory 1. The
// caller sets type, idx, size, offset and fd. The non-zero addr_type also serves as the "slot
// taken" mark that convertMemInfoToDalParam tests.
void describeFdMemory(ivo_v3_param* p) {
  constexpr uint32_t kFdMemoryWord = 0x01000202u;  // addr_type 2, READ_WRITE, fd, mandatory
  memcpy(&p->addr_type, &kFdMemoryWord, sizeof(kFdMemoryWord));
}

// Inputs and outputs load as IO_EMPTY because their buffers arrive only with a request, which
// supplies them as IVO_PARAM_TYPE_BUFFER. Kernel entries do not get this far:
// convertMemInfoToDalParam refuses them first.
ivo_common_param_type loadParamType(DspParamAttr attr) {
  switch (attr) {
    case DSP_PARAM_ATTR_GRAPH:
      return IVO_PARAM_TYPE_GRAPH;
    case DSP_PARAM_ATTR_IN:
    case DSP_PARAM_ATTR_OUT:
      return IVO_PARAM_TYPE_IO_EMPTY;
    default:
      return IVO_PARAM_TYPE_MEMORY;
  }
}

// The pointer is only a form for %p in log lines and is not dereferenced.
void* reqKey(unsigned long reqId) { return reinterpret_cast<void*>(reqId); }

// An execute slot that the request leaves as loaded.
constexpr ivo_v3_param notUpdatedSlot() {
  // Value-initialised, so every field but type and idx is zero, addr_type and fd included.
  ivo_v3_param p{};
  p.type = IVO_PARAM_TYPE_IO_EMPTY;
  p.idx = -1;
  return p;
}

// Copied into the slots: a copy from here reads what was written long ago,
// where a slot built on the stack and copied at once stalls on its own
// fresh stores. Constant-initialized, so it holds before any code runs.
// Bench: adaptor_bench BM_ExecuteReqOverMsg; saves a sixth of the adaptor's share of a request.
constexpr ivo_v3_param kNotUpdatedSlot = notUpdatedSlot();

}  // namespace

// ---- device memory ----

int DeviceMemory::allocate(uint64_t size) {
  // Gives back earlier memory first, so that calling allocate twice on one object does not leak.
  // mLive is set only on success, which keeps release from freeing an allocation that failed.
  release();
  mMem = tulo_memory_t{};
  mMem.type = TULO_MEM_TYPE_ION;
  mMem.size = size;
  const int r = tulo_mem_allocate(&mMem);
  mLive = r == 0;
  return r;
}

// Clearing mLive makes a repeated call do nothing, so an explicit release in destroyDalGraphData
// can be followed by the object's end.
void DeviceMemory::release() {
  if (mLive) tulo_mem_free(&mMem);
  mLive = false;
}

// The records are built by calloc with a parameter array behind the fixed part, so they have to go
// back through free and not delete.
void FreeDeleter::operator()(void* p) const { free(p); }

// ---- record ----

DspModelRegInfo::DspModelRegInfo(unsigned int gid, bool dspFwParser, int sharedMemFd,
                                 size_t sharedMemSize)
    : dspFwParser(dspFwParser), gid(gid), sharedMemFd(sharedMemFd), sharedMemSize(sharedMemSize) {}

// Members give back their device memory and records on their own.
DspModelRegInfo::~DspModelRegInfo() = default;

int DspModelRegInfo::getGid(unsigned int* out) {
  *out = gid;
  return 0;
}

ModePreference DspModelRegInfo::getModeValue() { return modeValue; }

int DspModelRegInfo::setModeValue(ModePreference mode) {
  if (static_cast<int32_t>(mode) > kMaxModelMode) {
    TULO_LOGE_AT(696, "Wrong model mode. (%d)\n", static_cast<int>(mode));
    return 1;
  }
  modeValue = mode;
  return 0;
}

// The line of a classified label.
void DspModelRegInfo::logParamAttr(const char* name, DspParamAttr attr) {
  TULO_LOG_FN(ANDROID_LOG_INFO, "getParamAttr", 577, "name(%-20s) paramAttr(%d) \n", name,
              static_cast<int>(attr));
}

int DspModelRegInfo::getParamAttr(const char* name, DspParamAttr* attr) {
  DspParamAttr found;
  if (lookupParamAttr(name, &found)) {
    *attr = found;
    logParamAttr(name, found);
  } else {
    TULO_LOGI_AT(581, "Fail to find paramAttr from label name(%s)\n", name);
  }
  return 0;
}

int DspModelRegInfo::parseParamsInfo(DspMemInfoHeader* header) {
  // The table is read only from the package being generated, whose view
  // holds it; any other header is refused.
  if (mPackage == nullptr || reinterpret_cast<const uint8_t*>(header) !=
                                 mPackage->memInfoHeaderAddress()) {
    TULO_LOG_AT(ANDROID_LOG_ERROR, 128, "Table header(%p) is not the checked package's\n",
                static_cast<void*>(header));
    return 1;
  }
  // However the parse ends, requests look operands up in a flat copy of
  // inOutInfoMap (ascending, as the map iterates).
  struct MirrorIoMap {
    DspModelRegInfo* r;
    ~MirrorIoMap() {
      r->mIoTable.clear();
      r->mIoTable.reserve(r->inOutInfoMap.size());
      for (const auto& kv : r->inOutInfoMap) r->mIoTable.push_back(IoEntry{kv.first, kv.second});
    }
  } mirror{this};
  // Every label is known and every IN and OUT entry before the view's
  // operand clash has an index of its own.
  const std::vector<PackageEntry>& entries = mPackage->entries();
  const int clash = mPackage->operandClash();
  for (size_t i = 0; i < entries.size(); ++i) {
    const PackageEntry& e = entries[i];
    logParamAttr(e.info.name, e.attr);
    paramAttrList.push_back(e.attr);
    if (e.attr == DSP_PARAM_ATTR_KERNEL_BIN) continue;
    ++paramCount;
    if (e.attr != DSP_PARAM_ATTR_IN && e.attr != DSP_PARAM_ATTR_OUT) continue;
    if (e.attr == DSP_PARAM_ATTR_IN) {
      ++inCount;
    } else {
      ++outCount;
    }
    if (static_cast<int>(i) == clash) {
      TULO_LOGE_AT(70, "Already have same idx(%d) \n", e.info.tfliteIdx);
      return 1;
    }
    inOutInfoMap.emplace(static_cast<uint32_t>(e.info.tfliteIdx),
                         inOutInfo_t{static_cast<uint32_t>(e.info.dspParamIdx), e.info.size});
  }
  TULO_LOGI_AT(77, "Dal param count(%d) in(%d) out(%d)\n", paramCount, inCount, outCount);
  return 0;
}

// ---- graph data ----

int DspModelRegInfo::checkPackage(const DspModelPackageView& package) {
  const PackageVerdict& verdict = package.verdict();
  if (verdict.ok) return 0;
  if (verdict.entry < 0) {
    TULO_LOG_AT(ANDROID_LOG_ERROR, 177, "Refused model package(%p, %zu): %s\n", package.package(),
                package.size(), verdict.what.c_str());
  } else {
    TULO_LOG_AT(ANDROID_LOG_ERROR, 180, "Refused model package(%p, %zu): entry[%d] %s\n",
                package.package(), package.size(), verdict.entry, verdict.what.c_str());
  }
  return 1;
}

int DspModelRegInfo::checkPackage(const void* package, size_t size, bool fwParser) {
  return checkPackage(readDspModelPackage(package, size, fwParser));
}

bool DspModelRegInfo::graphDataGenerated() {
  if (dalGraphInfo == nullptr && paramAttrList.empty()) return false;
  TULO_LOG_FN(ANDROID_LOG_ERROR, "generateDalGraphData", 192,
              "Graph data is already generated. gid(0x%08x)\n", gid);
  return true;
}

int DspModelRegInfo::generateDalGraphData(void* package, unsigned int size) {
  if (graphDataGenerated()) return 1;
  const DspModelPackageView view = readDspModelPackage(package, size, dspFwParser);
  if (checkPackage(view) != 0) return 1;
  return generateFrom(view);
}

int DspModelRegInfo::generateDalGraphData(const DspModelPackageView& package) {
  if (graphDataGenerated()) return 1;
  if (!package.ok() || package.fwParser() != dspFwParser) {
    TULO_LOG(ANDROID_LOG_ERROR, "Package(%p) is refused or was read for fwParser(%d), not %d\n",
             package.package(), package.fwParser() ? 1 : 0, dspFwParser ? 1 : 0);
    return 1;
  }
  return generateFrom(package);
}

int DspModelRegInfo::generateFrom(const DspModelPackageView& package) {
  static const char kFn[] = "generateDalGraphData";
  const CgoHeader& cgo = package.cgoHeader();
  TULO_LOG_FN(ANDROID_LOG_INFO, kFn, 89,
              "size(%d) cgoMagic(0x%08x), sizeFlatbuffer(%d), sizeTsgd(%d)\n",
              static_cast<int>(package.size()), cgo.cgoMagic,
              static_cast<int>(cgo.sizeFlatbuffer), static_cast<int>(cgo.sizeTsgd));
  // The view is good only while this call runs.
  mPackage = &package;
  struct ForgetPackage {
    DspModelRegInfo* r;
    ~ForgetPackage() { r->mPackage = nullptr; }
  } forgetPackage{this};

  const DspMemInfoHeader& header = package.memInfoHeader();
  TULO_LOG_FN(ANDROID_LOG_INFO, kFn, 104,
              "modelAddr(%p) baseAddr(%p) dataOffset(%d) magic(0x%08x), version(0x%08x), "
              "sizeTable(%u), numList(%d) additionalPostprocId(0x%08x) sharedMem(%d,%zu)\n",
              package.package(), static_cast<const void*>(package.dataArea()),
              static_cast<int>(package.dataOffset()), header.magic, header.version,
              header.sizeTable, static_cast<int>(header.numList), header.additionalPostprocId,
              sharedMemFd, sharedMemSize);
  additionalPostprocId = header.additionalPostprocId;
  const std::vector<PackageEntry>& entries = package.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const DspMemInfo& e = entries[i].info;
    TULO_LOG_FN(ANDROID_LOG_INFO, kFn, 126,
                "[%3d] type(%d) name(%-16s) dspParamIdx(%2d), tfliteIdx(%2d), size(%8d), "
                "offset(%d)\n",
                static_cast<int>(i), static_cast<int>(e.type), e.name, e.dspParamIdx, e.tfliteIdx,
                static_cast<int>(e.size), static_cast<int>(e.offset));
  }
  if (parseParamsInfo(reinterpret_cast<DspMemInfoHeader*>(
          const_cast<uint8_t*>(package.memInfoHeaderAddress()))) != 0) {
    return 1;
  }

  LoadRecord record(static_cast<ivo_v3_load_graph_info*>(
      calloc(1, sizeof(ivo_v3_load_graph_info) + sizeof(ivo_v3_param) * paramCount)));
  if (record == nullptr) {
    TULO_LOG_FN(ANDROID_LOG_ERROR, kFn, 134, "No memory for ivo_v3_load_graph_info \n");
    return 1;
  }

  // The parser needs the complete kernel list, so kernels come first.
  for (int k : package.kernels()) {
    const char* path = package.kernelPath(k);
    TULO_LOG_FN(ANDROID_LOG_INFO, kFn, 143, "Add KernelBin! Kbin(%s) offset(%d)\n", path,
                static_cast<int>(entries[static_cast<size_t>(k)].info.offset));
    dal::KernelBinInfo info;
    info.k_id = 0;
    info.path = path;
    kernelList.push_back(std::move(info));
  }

  for (size_t j = 0; j < entries.size(); ++j) {
    TULO_LOG_FN(ANDROID_LOG_INFO, kFn, 155, "Convert param[%d/%d]\n", static_cast<int>(j),
                static_cast<int>(header.numList));
    if (entries[j].attr == DSP_PARAM_ATTR_KERNEL_BIN) continue;
    const int r = convertMemInfoToDalParam(static_cast<int>(j), &entries[j].info, entries[j].attr,
                                           record->param);
    if (r != 0) {
      TULO_LOG_FN(ANDROID_LOG_ERROR, kFn, 162, "Fail to convert MemInfo. ret(%d)\n", r);
      return 1;
    }
  }

  record->graph_id = gid;
  record->n_tsgd = 1;
  record->n_param = static_cast<uint32_t>(paramCount - 1);
  record->n_kernel = static_cast<uint32_t>(kernelList.size());
  dalGraphInfo = std::move(record);
  dumpDalGraphInfo(dalGraphInfo.get());
  dumpDalKernelBinInfo(kernelList);
  // The first request finds its execute record made. Without memory for it
  // the request makes its own, or fails as it would without this one.
  keepExecRecord(makeExecRecord(paramCount - 1));
  return 0;
}

int DspModelRegInfo::convertMemInfoToDalParam(int memIdx, const DspMemInfo* entry,
                                              DspParamAttr attr, ivo_v3_param* params) {
  // Only an entry of the package being generated is converted, and only
  // once (by the generation): the view vouches for its slot, which lies
  // within the load record and is no other entry's.
  const std::vector<PackageEntry>* entries = mPackage != nullptr ? &mPackage->entries() : nullptr;
  if (entries == nullptr || memIdx < 0 || static_cast<size_t>(memIdx) >= entries->size() ||
      &(*entries)[static_cast<size_t>(memIdx)].info != entry ||
      (*entries)[static_cast<size_t>(memIdx)].attr != attr || attr == DSP_PARAM_ATTR_KERNEL_BIN) {
    TULO_LOG(ANDROID_LOG_ERROR, "[%d] Entry(%p) is no parameter of the package being generated\n",
             memIdx, static_cast<const void*>(entry));
    return 1;
  }
  const int slot = attr == DSP_PARAM_ATTR_GRAPH ? 0 : entry->dspParamIdx + 1;
  const bool needIon = attr != DSP_PARAM_ATTR_IN && attr != DSP_PARAM_ATTR_OUT;
  TULO_LOGI_AT(617, "dalParamIdx(%d) needIonAlloc?(%d)\n", slot, needIon ? 1 : 0);
  ivo_v3_param& p = params[slot];

  ivo_common_mem_attr memAttr = IVO_MEM_ATTR_READ_WRITE;
  getDalMemAttr(entry->name, &memAttr);

  int fd = -1;
  unsigned int size = entry->size;
  if (attr == DSP_PARAM_ATTR_GRAPH && !dspFwParser) {
    const int r = allocateTsgdMemoryWithRtparser(static_cast<unsigned int>(memIdx), &size,
                                                 entry->offset, memAttr, &fd);
    if (r != 0) {
      TULO_LOGE_AT(626, "Fail to Allocate DSP_GRAPH parsed Memory. [%d]size=%d, attr=%d ret(%d)\n",
                   memIdx, static_cast<int>(size), 0, r);
      return 1;
    }
  } else if (attr == DSP_PARAM_ATTR_SHARED_TEMP) {
    if (sharedMemSize != size) {
      TULO_LOGE_AT(630, "Wrong size for shared mem(%zu vs %u)\n", sharedMemSize, size);
      return 1;
    }
    fd = sharedMemFd;
  } else if (needIon) {
    const int r = allocateDeviceMemory(static_cast<unsigned int>(memIdx), size, entry->offset, attr,
                                       memAttr, &fd);
    if (r != 0) {
      TULO_LOGE_AT(635, "Fail to Allocate DeviceMemory. [%d]size=%d, attr=%d ret(%d)\n", memIdx,
                   static_cast<int>(size), static_cast<int>(attr), r);
      return 1;
    }
    TULO_LOGI_AT(638, "[%d] ION allocated. size(%d), offset(%d), paramAttr(%d), ionFd(%d)\n",
                 memIdx, static_cast<int>(size), static_cast<int>(entry->offset),
                 static_cast<int>(attr), fd);
  }

  p.type = loadParamType(attr);
  p.idx = entry->dspParamIdx;
  describeFdMemory(&p);
  p.size = size;
  p.mem_offset = 0;
  p.fd = fd;
  return 0;
}

// Takes ownership either way: on a duplicate memIdx the new memory goes when mem leaves scope, and
// the entry already in the map stays. fn and line let the log line name the calling function.
int DspModelRegInfo::insertDeviceMemory(unsigned int memIdx, std::unique_ptr<DeviceMemory> mem,
                                        const char* fn, int line) {
  if (ionMemMap.count(memIdx) != 0) {
    TULO_LOG_FN(ANDROID_LOG_ERROR, fn, line, "Already have same memIdx(%d) for IonMem.\n",
                static_cast<int>(memIdx));
    return 1;
  }
  ionMemMap.emplace(memIdx, std::move(mem));
  return 0;
}

const uint8_t* DspModelRegInfo::packageData(unsigned int offset, unsigned int size) const {
  return mPackage != nullptr ? mPackage->dataAt(offset, size) : nullptr;
}

int DspModelRegInfo::allocateDeviceMemory(unsigned int memIdx, unsigned int size,
                                          unsigned int offset, DspParamAttr attr,
                                          ivo_common_mem_attr memAttr, int* fd) {
  const bool withData = attr == DSP_PARAM_ATTR_GRAPH || attr == DSP_PARAM_ATTR_CONST;
  const uint8_t* data = withData ? packageData(offset, size) : nullptr;
  if (withData && data == nullptr) {
    TULO_LOG_AT(ANDROID_LOG_ERROR, 358, "memIdx(%d) data(%u+%u) is outside the package data\n",
                static_cast<int>(memIdx), offset, size);
    return 1;
  }
  auto mem = std::make_unique<DeviceMemory>();
  if (mem->allocate(size) != 0) {
    TULO_LOGE_AT(505, "ion buffer alloc failed");
    return kAllocFailed;
  }
  TULO_LOGI_AT(511, "memIdx(%d) memAttr(%d) paramAttr(%d) Size(%d), TMA_size(%zu)\n",
               static_cast<int>(memIdx), static_cast<int>(memAttr), static_cast<int>(attr),
               static_cast<int>(size), static_cast<size_t>(mem->mem().size));
  // Scratch memory is not initialised.
  if (withData) memcpy(mem->bytes(), data, size);
  const int outFd = mem->mem().fd;
  if (insertDeviceMemory(memIdx, std::move(mem), __func__, 523) != 0) return 1;
  *fd = outFd;
  return 0;
}

int DspModelRegInfo::allocateTsgdMemoryWithRtparser(unsigned int memIdx, unsigned int* size,
                                                    unsigned int offset,
                                                    ivo_common_mem_attr memAttr, int* fd) {
  const uint8_t* source = packageData(offset, *size);
  if (source == nullptr) {
    TULO_LOG_AT(ANDROID_LOG_ERROR, 382, "memIdx(%d) graph(%u+%u) is outside the package data\n",
                static_cast<int>(memIdx), offset, *size);
    return 1;
  }
  // Asked of the parser once, when the package was read; the view holds it
  // only when it is neither 0 nor above kMaxParsedGraphSize.
  const uint32_t parsed = mPackage->parsedSize();
  TULO_LOGI_AT(461, "TSGD(DSP_GRAPH) size:%d --> Parsed Size:%d\n", static_cast<int>(*size),
               static_cast<int>(parsed));
  auto mem = std::make_unique<DeviceMemory>();
  if (mem->allocate(parsed) != 0) {
    TULO_LOGE_AT(470, "ion buffer alloc failed");
    return kAllocFailed;
  }
  // The parser reads the graph through the graph's own header; it works on
  // a copy padded to the image size so it cannot read past the package.
  std::vector<uint8_t> graph = paddedGraphCopy(source, *size, parsed);
  if (parse_dsp_fbs(reinterpret_cast<char*>(mem->bytes()), graph.data(), kernelList, gid) != 0) {
    TULO_LOGE_AT(476, "Fail to parse DSP_GRAPH.\n");
    return 1;
  }
  TULO_LOGI_AT(480, "TSGD(DSP_GRAPH) parsed. memIdx(%d) Size(%d), TMA_size(%zu) memAttr(%d)\n",
               static_cast<int>(memIdx), static_cast<int>(*size),
               static_cast<size_t>(mem->mem().size), static_cast<int>(memAttr));
  const int outFd = mem->mem().fd;
  if (insertDeviceMemory(memIdx, std::move(mem), __func__, 485) != 0) return 1;
  *fd = outFd;
  *size = parsed;
  return 0;
}

// Only the execute records are taken under the lock. ionMemMap and dalGraphInfo are emptied
// without it, so no other thread may be using the graph or a record by now. paramAttrList is kept,
// so generateDalGraphData will not run again on an object that has classified entries.
int DspModelRegInfo::destroyDalGraphData() {
  for (auto& kv : ionMemMap) {
    TULO_LOGI_AT(188, "DSPModelReginfo release Ion mem. key(%d) fd(%d)\n",
                 static_cast<int>(kv.first), kv.second->mem().fd);
    kv.second->release();
  }
  ionMemMap.clear();
  // Records of requests that never ended, and the free ones, go here; their
  // lines are written without the lock.
  ExecMap left;
  std::vector<ExecRecord> spare;
  {
    MutexLock lock(mExecMutex);
    left.swap(dalExecuteInfoMap);
    spare.swap(mFreeExecRecords);
    // Both lists are empty at this point, so the count makeExecRecord reserves by starts again
    // from zero. The records themselves are freed when left and spare go out of scope, after the
    // lock has been dropped.
    mExecRecordsMade = 0;
  }
  if (!left.empty() && dspDebugLoggable()) {
    for (const ExecEntry& e : left) {
      TULO_LOG_FN(ANDROID_LOG_DEBUG, "destroyDalExecuteData", 299,
                  "DspModelReginfo release dalExecuteInfo. key(%p) ptr(%p)\n", reqKey(e.reqId),
                  static_cast<void*>(e.record.get()));
    }
  }
  dalGraphInfo.reset();
  return 0;
}

// The record stays owned by this object: the pointer is good until destroyDalGraphData, and null
// before a successful generation.
int DspModelRegInfo::getDalGraphInfo(ivo_v3_load_graph_info** out) {
  *out = dalGraphInfo.get();
  return 0;
}

int DspModelRegInfo::getDalKernelListInfo(std::vector<dal::KernelBinInfo>* out) {
  *out = kernelList;
  return 0;
}

int DspModelRegInfo::freeDeviceMemory(unsigned int memIdx) {
  TULO_LOGI_AT(532, "memIdx(%d)\n", static_cast<int>(memIdx));
  return 0;
}

// The answer is read-write whatever the name. In convertMemInfoToDalParam it reaches only log
// lines; the slot's own mem_attr comes from the fixed word in describeFdMemory.
int DspModelRegInfo::getDalMemAttr(const char* name, ivo_common_mem_attr* attr) {
  TULO_LOGI_AT(593, "name(%s) dalMemAttr(%d)\n", name, static_cast<int>(*attr));
  *attr = IVO_MEM_ATTR_READ_WRITE;
  return 0;
}

int DspModelRegInfo::getDalParamType(DspMemType_e type, ivo_common_param_type* out) {
  TULO_LOGI_AT(587, "memType(%d) dalParamType(%d)\n", static_cast<int>(type),
               static_cast<int>(*out));
  return 0;
}

int DspModelRegInfo::getDalDspParamIdx(int tfliteIdx, int* idx) {
  TULO_LOGI_AT(600, "tfliteIdx(%d) daldspParamIdx(%d)\n", tfliteIdx, *idx);
  return 0;
}

// The key is the entry's position in the package table, not its parameter slot. Kernels, inputs,
// outputs and shared temp memory have no entry here and give null. The pointer is borrowed and
// ends with destroyDalGraphData.
const DeviceMemory* DspModelRegInfo::deviceMemory(unsigned int memIdx) const {
  auto it = ionMemMap.find(memIdx);
  return it == ionMemMap.end() ? nullptr : it->second.get();
}

void DspModelRegInfo::dumpDalGraphInfo(const ivo_v3_load_graph_info* info) {
  if (info == nullptr) return;
  TULO_LOGI_AT(385, "######################## DSP DAL Graph info #########################\n");
  TULO_LOGI_AT(387, "graph_id=0x%x, n_tsgd=%d, n_param=%d, n_kernel:%d\n", info->graph_id,
               static_cast<int>(info->n_tsgd), static_cast<int>(info->n_param),
               static_cast<int>(info->n_kernel));
  const uint64_t slots = uint64_t{info->n_param} + 1;  // 0 when n_param is 0xFFFFFFFF
  // An n_param of 3 prints 4 slots, the graph's first. The value 0xFFFFFFFF arises when paramCount
  // is 0; the 64-bit sum is then 0x100000000, which the cast cuts to 0, so no slot is read.
  for (uint32_t i = 0; i < static_cast<uint32_t>(slots); ++i) {
    const ivo_v3_param& p = info->param[i];
    TULO_LOGI_AT(392, "----------------------------------------------------\n");
    TULO_LOGI_AT(394, "MurnParam[%d] type(%d) idx##(%d)##\n", static_cast<int>(i),
                 static_cast<int>(p.type), p.idx);
    TULO_LOGI_AT(395, "--                    mem_info                 ----\n");
    TULO_LOGI_AT(397, "\taddr_type(%d) mem_attr(%d) mem_type(%d)\n", p.addr_type, p.mem_attr,
                 p.mem_type);
    // mem_type 0 is what describeFdMemory writes, and such a slot is printed with its fd; any
    // other value is printed with its address.
    if (p.mem_type != 0) {
      TULO_LOGI_AT(407, "\tmandatory(%d) size(%d) addr(%p)\n", p.mandatory,
                   static_cast<int>(p.size), p.addr);
    } else {
      TULO_LOGI_AT(400, "\tmandatory(%d) size(%d) fd(%d)\n", p.mandatory, static_cast<int>(p.size),
                   p.fd);
    }
    TULO_LOGI_AT(411, "\tmem_offset(%d) w(%d) h(%d) c(%d)\n", static_cast<int>(p.mem_offset),
                 static_cast<int>(p.w), static_cast<int>(p.h), static_cast<int>(p.c));
    TULO_LOGI_AT(412, "----------------------------------------------------\n");
  }
  TULO_LOGI_AT(415, "####################################################################\n");
}

void DspModelRegInfo::dumpDalKernelBinInfo(std::vector<dal::KernelBinInfo>& list) {
  TULO_LOGI_AT(371, "######################## DSP DAL KernelBinInfo ########################\n");
  for (size_t i = 0; i < list.size(); ++i) {
    TULO_LOGI_AT(373, "----------------------------------------------------\n");
    TULO_LOGI_AT(375, "Murn KernelBinInfo  [%d] k_id(%d) path(%s)\n", static_cast<int>(i),
                 list[i].k_id, list[i].path.c_str());
    TULO_LOGI_AT(377, "----------------------------------------------------\n");
  }
  TULO_LOGI_AT(380, "####################################################################\n");
}

// ---- execute data ----

int DspModelRegInfo::convertTuloMemoryToDalParam(const _tulo_memory* mem, int dspParamIdx,
                                                 ivo_v3_param* param) {
  // The log switch is asked here and handed down as a flag, so the execute path need not ask again
  // for each buffer.
  return convertTuloMemoryToDalParam(mem, dspParamIdx, param, dspDebugLoggable());
}

TULO_EXECUTE_PATH
int DspModelRegInfo::convertTuloMemoryToDalParam(const _tulo_memory* mem, int dspParamIdx,
                                                 ivo_v3_param* param, bool debugLoggable) {
  // Tested before the slot is touched, so a refused buffer leaves *param as it was. The slot names
  // memory by fd, and ION is the one type accepted for that.
  if (mem->type != TULO_MEM_TYPE_ION) {
    TULO_LOGE_AT(540, "IN/OUT memory for DSP must be ION.\n");
    return 1;
  }
  if (debugLoggable) {
    TULO_LOGD_AT(542, "Fd(%d) size(%zu)\n", mem->fd, static_cast<size_t>(mem->size));
  }
  *param = ivo_v3_param{};
  // The whole slot has just been zeroed, so fields not set here, such as w, h and c, hold nothing
  // from an earlier use.
  param->type = IVO_PARAM_TYPE_BUFFER;
  param->idx = dspParamIdx;
  describeFdMemory(param);
  param->size = static_cast<uint32_t>(mem->size);
  param->mem_offset = 0;
  param->fd = mem->fd;
  return 0;
}

TULO_EXECUTE_PATH
int DspModelRegInfo::bindRequestBuffers(bool outputs, _tulo_memory* mems, int* operandIdx,
                                        int count, ivo_v3_execute_msg_info* record, int nSlots,
                                        bool debugLoggable) {
  static const char kFn[] = "generateDalExecuteData";
  if (count > 0 && (mems == nullptr || operandIdx == nullptr)) {
    TULO_LOG_FN(ANDROID_LOG_ERROR, kFn, 554, "Request has no %s arrays for %d entries\n",
                outputs ? "output" : "input", count);
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    const _tulo_memory& mem = mems[i];
    const uint32_t key = static_cast<uint32_t>(operandIdx[i]);
    auto it = std::lower_bound(mIoTable.begin(), mIoTable.end(), key,
                               [](const IoEntry& e, uint32_t k) { return e.tfliteIdx < k; });
    if (it == mIoTable.end() || it->tfliteIdx != key) {
      if (outputs) {
        TULO_LOG_FN(ANDROID_LOG_ERROR, kFn, 257, "[%d]No matching output. tfliteIdx(%d)\n", i,
                    operandIdx[i]);
      } else {
        TULO_LOG_FN(ANDROID_LOG_ERROR, kFn, 239, "[%d]No matching input. tfliteIdx(%d)\n", i,
                    operandIdx[i]);
      }
      return 1;
    }
    const inOutInfo_t& info = it->info;
    if (mem.size != info.size) {
      if (outputs) {
        TULO_LOG_FN(ANDROID_LOG_ERROR, kFn, 261, "size diff(%d vs %zu) at outParam\n",
                    static_cast<int>(info.size), static_cast<size_t>(mem.size));
      } else {
        TULO_LOG_FN(ANDROID_LOG_ERROR, kFn, 243, "size diff(%d vs %zu) at inParam\n",
                    static_cast<int>(info.size), static_cast<size_t>(mem.size));
      }
      return 1;
    }
    if (debugLoggable) {
      if (outputs) {
        TULO_LOG_FN(ANDROID_LOG_DEBUG, kFn, 265,
                    "out[%d] tfliteIdx[%d] dspParamIdx[%d] size(%zu)\n", i, operandIdx[i],
                    static_cast<int>(info.dspParamIdx), static_cast<size_t>(info.size));
      } else {
        TULO_LOG_FN(ANDROID_LOG_DEBUG, kFn, 247, "in[%d] tfliteIdx[%d] dspParamIdx[%d] size(%zu)\n",
                    i, operandIdx[i], static_cast<int>(info.dspParamIdx),
                    static_cast<size_t>(info.size));
      }
    }
    if (info.dspParamIdx >= static_cast<uint32_t>(nSlots)) {
      TULO_LOG_FN(ANDROID_LOG_ERROR, kFn, 596,
                  "[%d]No slot(%u) for tfliteIdx(%d); the record has %d slots\n", i,
                  info.dspParamIdx, operandIdx[i], nSlots);
      return 1;
    }
    if (convertTuloMemoryToDalParam(&mem, static_cast<int>(info.dspParamIdx),
                                    &record->param[info.dspParamIdx], debugLoggable) != 0) {
      TULO_LOG_FN(ANDROID_LOG_ERROR, kFn, outputs ? 268 : 250, "Fail to getDalMemAttr. ret(%d)\n",
                  1);
      return 1;
    }
  }
  return 0;
}

DspModelRegInfo::ExecRecord DspModelRegInfo::makeExecRecord(int nSlots) {
  // A model without parameters gives paramCount - 1 = -1, which the multiplication below would
  // turn into a huge size_t. Zero is allowed and makes a record with no slots.
  if (nSlots < 0) return nullptr;
  ExecRecord record(static_cast<ivo_v3_execute_msg_info*>(
      calloc(1, sizeof(ivo_v3_execute_msg_info) + sizeof(ivo_v3_param) * nSlots)));
  if (record == nullptr) return nullptr;
  // Slots that no request binds, such as those of constants and scratch memory, keep this value
  // for the record's whole life.
  for (int k = 0; k < nSlots; ++k) record->param[k] = kNotUpdatedSlot;
  MutexLock lock(mExecMutex);
  // Growth only: room for every record made, in use or free.
  ++mExecRecordsMade;
  // A record sits in at most one of the two vectors, so this capacity suffices for both. Moving a
  // record between them then needs no reallocation while the lock is held.
  dalExecuteInfoMap.reserve(mExecRecordsMade);
  mFreeExecRecords.reserve(mExecRecordsMade);
  return record;
}

TULO_EXECUTE_PATH
DspModelRegInfo::ExecRecord DspModelRegInfo::takeExecRecord(int nSlots) {
  {
    MutexLock lock(mExecMutex);
    // nSlots is not compared with the free record: the records were made with paramCount - 1
    // slots, and paramCount does not change once generation is over.
    if (!mFreeExecRecords.empty()) {
      ExecRecord record = std::move(mFreeExecRecords.back());
      mFreeExecRecords.pop_back();
      return record;
    }
  }
  // Called after the block above has dropped the lock, because makeExecRecord takes mExecMutex
  // itself.
  return makeExecRecord(nSlots);
}

void DspModelRegInfo::keepExecRecord(ExecRecord record) {
  // Lets generateDalGraphData pass on the result of makeExecRecord without testing it.
  if (record == nullptr) return;
  MutexLock lock(mExecMutex);
  mFreeExecRecords.push_back(std::move(record));
}

// The caller must hold mExecMutex and may use the iterator only while it does. The result is a
// position, not a match: with ids 5 and 9, looking for 7 gives the entry of 9. Callers therefore
// compare reqId, and inserting at that position keeps the vector sorted.
TULO_EXECUTE_PATH
DspModelRegInfo::ExecMap::iterator DspModelRegInfo::findExecLocked(uint64_t reqId) {
  return std::lower_bound(dalExecuteInfoMap.begin(), dalExecuteInfoMap.end(), reqId,
                          [](const ExecEntry& e, uint64_t id) { return e.reqId < id; });
}

int DspModelRegInfo::generateDalExecuteData(_tulo_memory* inputs, _tulo_memory* outputs,
                                            int* inputIdx, int* outputIdx, unsigned long reqId) {
  return generateDalExecuteData(inputs, outputs, inputIdx, outputIdx, reqId, dspDebugLoggable());
}

TULO_EXECUTE_PATH
int DspModelRegInfo::generateDalExecuteData(_tulo_memory* inputs, _tulo_memory* outputs,
                                            int* inputIdx, int* outputIdx, unsigned long reqId,
                                            bool debugLoggable) {
  // One less than paramCount, as execute records carry no slot for the graph.
  const int n = paramCount - 1;
  ExecRecord taken = takeExecRecord(n);
  if (taken == nullptr) {
    TULO_LOGE_AT(227, "No memory for ivo_v3_execute_msg_info.\n");
    return 1;
  }
  // A record comes back as its last request left it: the header and the
  // slots a request binds are written afresh, the rest never changes.
  ivo_v3_execute_msg_info* record = taken.get();
  record->MSG_ID = gid;
  record->n_update_param = static_cast<uint32_t>(n);
  // Only slots listed in mIoTable can hold a buffer of an earlier request, so only these are
  // reset. The 64-bit comparison keeps an index like 0xFFFFFFFF large; as an int it would be -1
  // and pass.
  for (const IoEntry& e : mIoTable) {
    if (static_cast<int64_t>(e.info.dspParamIdx) < n) {
      record->param[e.info.dspParamIdx] = kNotUpdatedSlot;
    }
  }
  // A failed bind may leave some slots filled. The record can still go back to the free list,
  // since the next request to take it resets those slots first.
  if (bindRequestBuffers(false, inputs, inputIdx, inCount, record, n, debugLoggable) != 0 ||
      bindRequestBuffers(true, outputs, outputIdx, outCount, record, n, debugLoggable) != 0) {
    keepExecRecord(std::move(taken));
    return 1;
  }
  if (debugLoggable) {
    TULO_LOGD_AT(279, "Req added. key[%p], value[%p] gid(0x%08x) nUpdateParam(%d)\n", reqKey(reqId),
                 static_cast<void*>(record), gid, n);
  }
  bool added;
  {
    MutexLock lock(mExecMutex);
    // Lookup and insertion share one hold of the lock, so two threads using the same reqId cannot
    // both succeed. The loser's record returns to the free list and the entry already there is
    // untouched.
    auto it = findExecLocked(reqId);
    added = it == dalExecuteInfoMap.end() || it->reqId != reqId;
    if (added) {
      dalExecuteInfoMap.insert(it, ExecEntry{reqId, std::move(taken)});
    } else {
      mFreeExecRecords.push_back(std::move(taken));
    }
  }
  if (!added) {
    TULO_LOGE_AT(284, "Already have same reqId(%p) \n", reqKey(reqId));
    return 1;
  }
  // Only this request's own thread touches its record until it is destroyed.
  if (debugLoggable) dumpDalExecuteInfo(record, true);
  return 0;
}

int DspModelRegInfo::getDalExecuteInfo(unsigned long reqId, ivo_v3_execute_msg_info** out) {
  return getDalExecuteInfo(reqId, out, dspDebugLoggable());
}

TULO_EXECUTE_PATH
int DspModelRegInfo::getDalExecuteInfo(unsigned long reqId, ivo_v3_execute_msg_info** out,
                                       bool debugLoggable) {
  ivo_v3_execute_msg_info* found = nullptr;
  {
    MutexLock lock(mExecMutex);
    auto it = findExecLocked(reqId);
    // The pointer outlives the lock: inserting or erasing other requests moves only the owning
    // pointers in the vector, not the record on the heap. It is good until this request's
    // destroyDalExecuteData or until destroyDalGraphData.
    if (it != dalExecuteInfoMap.end() && it->reqId == reqId) found = it->record.get();
  }
  if (found == nullptr) {
    TULO_LOGE_AT(309, "No DalExeInfo in the map. key:(%p)\n", reqKey(reqId));
    return 1;
  }
  if (debugLoggable) {
    TULO_LOGD_AT(311, "Req found. key[%p], value[%p]\n", reqKey(reqId), static_cast<void*>(found));
  }
  *out = found;
  return 0;
}

int DspModelRegInfo::destroyDalExecuteData(unsigned long reqId) {
  return destroyDalExecuteData(reqId, dspDebugLoggable());
}

TULO_EXECUTE_PATH
int DspModelRegInfo::destroyDalExecuteData(unsigned long reqId, bool debugLoggable) {
  const ivo_v3_execute_msg_info* gone = nullptr;
  {
    MutexLock lock(mExecMutex);
    auto it = findExecLocked(reqId);
    if (it != dalExecuteInfoMap.end() && it->reqId == reqId) {
      // Kept for its address in the log line only. Once the lock is dropped, another request may
      // already have taken this record, so it must not be read through this pointer.
      gone = it->record.get();
      // The record is moved out before the erase, which would otherwise free it along with its
      // entry. It is kept for reuse, not freed.
      mFreeExecRecords.push_back(std::move(it->record));
      dalExecuteInfoMap.erase(it);
    }
  }
  if (gone == nullptr) {
    TULO_LOGE_AT(295, "Fail to find dalExecuteData. key(%p)\n", reqKey(reqId));
    return 1;
  }
  if (debugLoggable) {
    TULO_LOGD_AT(299, "DspModelReginfo release dalExecuteInfo. key(%p) ptr(%p)\n", reqKey(reqId),
                 static_cast<const void*>(gone));
  }
  return 0;
}

// Counts requests between generateDalExecuteData and destroyDalExecuteData; free records are not
// included.
size_t DspModelRegInfo::executeRecordCount() {
  MutexLock lock(mExecMutex);
  return dalExecuteInfoMap.size();
}

// Includes the free records. After generation it grows only when a request finds the free list
// empty, and destroyDalGraphData sets it back to zero.
size_t DspModelRegInfo::executeRecordsMade() {
  MutexLock lock(mExecMutex);
  return mExecRecordsMade;
}

void DspModelRegInfo::dumpDalExecuteInfo(const ivo_v3_execute_msg_info* info) {
  dumpDalExecuteInfo(info, dspDebugLoggable());
}

void DspModelRegInfo::dumpDalExecuteInfo(const ivo_v3_execute_msg_info* info, bool debugLoggable) {
  if (info == nullptr || !debugLoggable) return;
  TULO_LOGD_AT(421, "######################## DSP DAL Exec info #########################\n");
  TULO_LOGD_AT(423, "MSG_ID=0x%x, n_update_param=%d\n", info->MSG_ID,
               static_cast<int>(info->n_update_param));
  // Unlike the load record, this one has no graph slot: n_update_param is the full count and i
  // equals the parameter's dspParamIdx.
  for (uint32_t i = 0; i < info->n_update_param; ++i) {
    const ivo_v3_param& p = info->param[i];
    TULO_LOGD_AT(428, "----------------------------------------------------\n");
    TULO_LOGD_AT(430, "UpdateParam[%d] type(%d) idx##(%d)##\n", static_cast<int>(i),
                 static_cast<int>(p.type), p.idx);
    TULO_LOGD_AT(431, "--                    mem_info                 ----\n");
    TULO_LOGD_AT(433, "\taddr_type(%d) mem_attr(%d) mem_type(%d)\n", p.addr_type, p.mem_attr,
                 p.mem_type);
    if (p.mem_type != 0) {
      TULO_LOGD_AT(443, "\tmandatory(%d) size(%d) addr(%p)\n", p.mandatory,
                   static_cast<int>(p.size), p.addr);
    } else {
      TULO_LOGD_AT(436, "\tmandatory(%d) size(%d) fd(%d)\n", p.mandatory, static_cast<int>(p.size),
                   p.fd);
    }
    TULO_LOGD_AT(447, "\tmem_offset(%d) w(%d) h(%d) c(%d)\n", static_cast<int>(p.mem_offset),
                 static_cast<int>(p.w), static_cast<int>(p.h), static_cast<int>(p.c));
    TULO_LOGD_AT(448, "----------------------------------------------------\n");
  }
  TULO_LOGD_AT(451, "####################################################################\n");
}

// ---- executions in flight ----

TULO_EXECUTE_PATH
bool DspModelRegInfo::beginExecution() {
  // The closing flag and the number of running executions share one word, so testing the flag and
  // adding one happen as a single atomic step. Each call that returns true needs one endExecution;
  // a call that returns false must not have one.
  uint32_t seen = mExecutions.load(std::memory_order_relaxed);
  do {
    // Tested again on each round, because a failed exchange reloads seen. If a close sets the flag
    // after the first load, the exchange fails and the next round returns false.
    if ((seen & kClosing) != 0) return false;
  } while (!mExecutions.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed));
  return true;
}

// fetch_sub gives the value from before the decrement. An old value of kClosing | 1 means the
// count has just reached zero with a close waiting; kClosing | 2 leaves one still running, and a
// plain 1 means no close has begun. The last two return without taking the lock.
TULO_EXECUTE_PATH
void DspModelRegInfo::endExecution() {
  // Only the last execution out of a model being closed wakes the close; it
  // takes the lock so the wake-up cannot fall between the close's check and
  // its wait.
  if (mExecutions.fetch_sub(1, std::memory_order_acq_rel) == (kClosing | 1)) {
    MutexLock lock(mExecMutex);
    mIdle.notifyAll();
  }
}

// Sets the flag first, so that no new execution can start, then waits for the count to drain.
// False means another close already holds the flag, and that caller must neither tear down nor
// call abortClose. The wait is in a loop because a wake-up alone does not prove the count is zero,
// and it gives up the mutex so that executions can finish.
bool DspModelRegInfo::beginClose() {
  MutexLock lock(mExecMutex);
  if ((mExecutions.fetch_or(kClosing, std::memory_order_acq_rel) & kClosing) != 0) return false;
  while ((mExecutions.load(std::memory_order_acquire) & ~kClosing) != 0) mIdle.wait(mExecMutex);
  return true;
}

// For the caller whose beginClose returned true and who is not going on with the close. Clearing
// the flag lets beginExecution succeed again and leaves the count as it is.
void DspModelRegInfo::abortClose() {
  MutexLock lock(mExecMutex);
  mExecutions.fetch_and(~kClosing, std::memory_order_acq_rel);
}

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
