// Keeps three maps behind one mutex: operation names to rows of the static table, kernel keys to
// opened kernels, and request ids to lists of parked requests. init() has to fill the name map
// before an open can succeed, because both the parser and the entry point are found through it.
// Opening an operation parses it into a record and hands that record to a kernel instance stored
// under the model and operation ids. Parking a request only stores its pointer; executeReq()
// rebuilds the key from the request's own ids to find the kernel to run.
#define TULO_LOG_MODULE "UD::DspCustomOpCpuExecuter"

#include "ud/dsp/dsp_custom_op_cpu_executer.h"

#include <cstring>
#include <new>
#include <utility>

#include "common/tulo_log.h"
#include "ud/dsp/dsp_custom_kernel_catalogue.h"

namespace tulo {
namespace ud {
namespace dsp {

DspCustomOpCpuExecuter* DspCustomOpCpuExecuter::getInstance() {
  static DspCustomOpCpuExecuter instance;
  return &instance;
}

// The maps go with the executer; an instance still in kernelMap releases its
// record and parameter blocks with it.
DspCustomOpCpuExecuter::~DspCustomOpCpuExecuter() = default;

int DspCustomOpCpuExecuter::init() {
  TULO_LOGI_AT(133, "+\n");
  {
    MutexLock lock(mMutex);
    for (const auto& row : dsp_custom_op_function_table) {
      if (opFuncMap.count(row.name) != 0) {
        opFuncMap.clear();
        TULO_LOGE_AT(139, "Init Fail because of duplicated key(%s).\n", row.name);
        return 1;
      }
      // The map stores a pointer into the static table, so nothing has to be freed and a row stays
      // valid after the map is cleared.
      opFuncMap.emplace(row.name, &row);
    }
  }
  TULO_LOGI_AT(146, "-\n");
  return 0;
}

int DspCustomOpCpuExecuter::deinit() {
  TULO_LOGI_AT(152, "+\n");
  std::map<uint64_t, std::shared_ptr<DspCustomKernelInfo>> closing;
  {
    MutexLock lock(mMutex);
    opFuncMap.clear();
    // Swapping empties kernelMap under the lock but leaves the instances alive in the local map.
    // Their destructors, which free records and parameter blocks, then run without holding up
    // other threads.
    closing.swap(kernelMap);
  }
  // Ascending key order; a kernel still running a request goes when it ends.
  for (auto& entry : closing) entry.second.reset();
  TULO_LOGI_AT(160, "-\n");
  return 0;
}

int DspCustomOpCpuExecuter::checkDspCustomOpSupported(const std::string& name) {
  size_t found;
  {
    MutexLock lock(mMutex);
    found = opFuncMap.count(name);
  }
  if (found == 1) return 0;
  TULO_LOGE_AT(425, "No kernel exists.(%s)\n", name.c_str());
  return 1;
}

int DspCustomOpCpuExecuter::generateCustomKernelInfo(uint32_t modelId, int32_t opId,
                                                     TuloOperation* op,
                                                     _dsp_custom_kernel_info* info) {
  if (op == nullptr || info == nullptr) {
    TULO_LOG(ANDROID_LOG_ERROR, "Null operation or record\n");
    return 1;
  }
  // A std::string cannot be built from a null pointer, so a null name is turned into an empty one
  // before the lookup.
  const std::string name = op->name != nullptr ? op->name : "";
  const _dsp_custom_op_function_info* row = nullptr;
  {
    MutexLock lock(mMutex);
    auto it = opFuncMap.find(name);
    // Only the row pointer leaves the locked block. It refers to static storage, so the parser can
    // run without the mutex even if deinit() clears the map in between.
    if (it != opFuncMap.end()) row = it->second;
  }
  if (row == nullptr) {
    TULO_LOGE_AT(438, "No kernel exists. (%s)\n", name.c_str());
    return 1;
  }
  if (row->parseFunc(op, info) != 0) {
    TULO_LOGE_AT(446, "Fail to parse kernel(%s)\n", name.c_str());
    return 1;
  }
  TULO_LOGI_AT(450, "Generate info for %s\n", name.c_str());
  // The ids and the name are written only after the parser succeeds. openKernel() depends on all
  // three: the ids form the kernel key, and the name finds the table row again.
  info->modelId = modelId;
  info->opId = opId;
  info->op = op->name;
  return 0;
}

_dsp_custom_kernel_info* DspCustomOpCpuExecuter::openKernelWithOp(uint32_t modelId, int32_t opId,
                                                                  TuloOperation* op) {
  TULO_LOGI_AT(166, "+\n");
  // The value-initialised record starts with null arrays and numParams at 0. The release after a
  // failed parse therefore works however far the parser got, since it frees only what was
  // attached.
  auto* info = new _dsp_custom_kernel_info();
  if (generateCustomKernelInfo(modelId, opId, op, info) != 0) {
    TULO_LOGE_AT(171, "OpenKernel Fail.(%d,%d)\n", opId, static_cast<int>(modelId));
    releaseCustomKernelInfo(info);
    return nullptr;
  }
  if (openKernel(info) != 0) {
    TULO_LOGE_AT(177, "OpenKernel Fail..(%d,%d)\n", opId, static_cast<int>(modelId));
    // A failed openKernel() has not taken the record, so it is still this function's to release.
    // After success the kernel owns it, and the pointer returned below is only borrowed.
    releaseCustomKernelInfo(info);
    return nullptr;
  }
  return info;
}

int DspCustomOpCpuExecuter::openKernel(_dsp_custom_kernel_info* info) {
  TULO_LOGI_AT(186, "+\n");
  if (info == nullptr) {
    TULO_LOGE_AT(189, "OpenKernel Fail.\n");
    return 1;
  }
  dumpKernelInfo(info);
  // The operation id fills the upper half of the key: model 5 with operation 2 gives 0x200000005.
  // Map order is therefore by operation id first, then by model id.
  const uint64_t key = dspCustomKernelKey(info->modelId, info->opId);
  // The result is only noted under the lock, so that the messages are logged after the mutex is
  // released.
  enum { kOpened, kKeyExists, kNoKernel } outcome;
  {
    MutexLock lock(mMutex);
    // The null test comes first because find() would otherwise build a std::string key from a null
    // pointer.
    auto row = info->op != nullptr ? opFuncMap.find(info->op) : opFuncMap.end();
    // The key must be tested before an instance is built. DspCustomKernelInfo frees its record
    // when destroyed, so an instance discarded by a refused emplace would free a record that the
    // caller still owns and will release itself.
    if (kernelMap.count(key) != 0) {
      outcome = kKeyExists;
    } else if (row == opFuncMap.end()) {
      outcome = kNoKernel;
    } else {
      kernelMap.emplace(key, std::make_shared<DspCustomKernelInfo>(info, row->second->kernelFunc));
      outcome = kOpened;
    }
  }
  if (outcome == kKeyExists) {
    TULO_LOGE_AT(198, "OpenKernel Fail : Key Already exists.\n");
    return 1;
  }
  if (outcome == kNoKernel) {
    TULO_LOGE_AT(205, "No kernel exists.\n");
    return 1;
  }
  TULO_LOGI_AT(212, "-\n");
  return 0;
}

_dsp_custom_kernel_info* DspCustomOpCpuExecuter::getKernel(uint32_t modelId, int32_t opId) {
  const uint64_t key = dspCustomKernelKey(modelId, opId);
  {
    MutexLock lock(mMutex);
    auto it = kernelMap.find(key);
    if (it != kernelMap.end()) return it->second->info;
  }
  TULO_LOGE_AT(221, "No kernel exists. 0x%lx\n", key);
  return nullptr;
}

int DspCustomOpCpuExecuter::closeKernel(uint32_t modelId, uint32_t opId) {
  TULO_LOGI_AT(291, "+\n");
  // The cast keeps the 32-bit pattern, so an operation opened with id -1 is found when 0xFFFFFFFF
  // is passed here.
  const uint64_t key = dspCustomKernelKey(modelId, static_cast<int32_t>(opId));
  std::shared_ptr<DspCustomKernelInfo> closing;
  {
    MutexLock lock(mMutex);
    auto it = kernelMap.find(key);
    if (it != kernelMap.end()) {
      // Moving the share out before the erase keeps the instance alive past the locked block, so
      // erasing the entry frees nothing while the mutex is held.
      closing = std::move(it->second);
      kernelMap.erase(it);
    }
  }
  if (!closing) {
    TULO_LOGE_AT(295, "No kernel exists. 0x%lx\n", key);
    return 1;
  }
  // Released here, or by the last request still running on it.
  closing.reset();
  TULO_LOGI_AT(300, "-\n");
  return 0;
}

int DspCustomOpCpuExecuter::addRequest(uint64_t reqId, _dsp_custom_kernel_req* req) {
  if (req == nullptr) {
    TULO_LOG(ANDROID_LOG_ERROR, "Null request for ReqId(%lx)\n", reqId);
    return 1;
  }
  bool existed;
  {
    MutexLock lock(mMutex);
    auto it = reqMap.find(reqId);
    existed = it != reqMap.end();
    if (existed) {
      it->second.push_back(req);
    } else {
      // The first request for an id creates the list with that one entry; later ones are appended,
      // so a list keeps the order in which its requests were added.
      reqMap.emplace(reqId, std::vector<_dsp_custom_kernel_req*>{req});
    }
  }
  if (existed) {
    TULO_LOGD_AT(244, "Map Already exist for ReqId(%lx). kernelReq(%p) mId(%u) opId(%d)\n", reqId,
                 static_cast<void*>(req), req->modelId, req->opId);
  } else {
    TULO_LOGD_AT(250, "New map for ReqId(%lx). kernelReq(%p) mId(%u) opId(%d)\n", reqId,
                 static_cast<void*>(req), req->modelId, req->opId);
  }
  return 0;
}

int DspCustomOpCpuExecuter::getRequestVector(uint64_t reqId,
                                             std::vector<_dsp_custom_kernel_req*>& list) {
  bool found;
  {
    MutexLock lock(mMutex);
    auto it = reqMap.find(reqId);
    found = it != reqMap.end();
    // Copies the pointers, not the requests, so the caller can walk its list without the mutex
    // while other threads add to or drop the stored one.
    if (found) list = it->second;
  }
  if (found) {
    TULO_LOGD_AT(234, "mapVector for reqId(%lx)", reqId);
  } else {
    TULO_LOGD_AT(230, "There is no mapVector for reqId(%lx)", reqId);
  }
  return 0;
}

int DspCustomOpCpuExecuter::removeRequestVector(uint64_t reqId) {
  size_t removed;
  {
    MutexLock lock(mMutex);
    removed = reqMap.erase(reqId);
  }
  // A missing list is logged as an error, yet the result stays 0, so callers cannot tell the two
  // cases apart from the return value.
  if (removed == 0) TULO_LOGE_AT(257, "There is no mapVector for reqId(%lx)", reqId);
  return 0;
}

int DspCustomOpCpuExecuter::executeReq(_dsp_custom_kernel_req* req) {
  TULO_LOGD_AT(265, "+\n");
  if (req == nullptr) {
    TULO_LOG(ANDROID_LOG_ERROR, "Null request\n");
    return 1;
  }
  const uint64_t key = dspCustomKernelKey(req->modelId, req->opId);
  // The request holds its own share of the kernel, so closing the kernel
  // meanwhile cannot free what it runs on.
  std::shared_ptr<DspCustomKernelInfo> kernel;
  {
    MutexLock lock(mMutex);
    auto it = kernelMap.find(key);
    if (it != kernelMap.end()) kernel = it->second;
  }
  if (!kernel) {
    TULO_LOGE_AT(271, "No kernel exists. 0x%lx\n", key);
    return 1;
  }
  dumpKernelReq(kernel->info, req);
  // Runs without the mutex, so a long kernel does not block opens, closes or other requests. The
  // local share keeps the record and its parameter blocks alive for the whole call.
  const int result = kernel->runKernelFunction(kernel->info, req);
  // The kernel's own result code appears only in the log; callers get 1 for every non-zero value.
  if (result != 0) {
    TULO_LOGE_AT(283, "Kernel execution is not successful(%d)\n", result);
    return 1;
  }
  TULO_LOGD_AT(286, "-\n");
  return 0;
}

void DspCustomOpCpuExecuter::dumpKernelInfo(_dsp_custom_kernel_info* info) {
  if (info == nullptr) return;
  TULO_LOGI_AT(312,
               "---------------------------dsp_custom_kernel_info_t------------------------\n");
  TULO_LOGI_AT(314, "modelId(%d) opId(%d) op(%s)\n", static_cast<int>(info->modelId), info->opId,
               info->op != nullptr ? info->op : "(null)");
  TULO_LOGI_AT(315, "numIn(%d) numOut(%d)\n", info->numIn, info->numOut);
  // A record can be dumped before its sizes are known to exist, so a null array is skipped. A
  // non-null one must hold as many entries as its count says.
  if (info->inSize != nullptr) {
    for (int i = 0; i < info->numIn; ++i)
      TULO_LOGI_AT(317, "in[%d] size(%d)\n", i, info->inSize[i]);
  }
  if (info->outSize != nullptr) {
    for (int i = 0; i < info->numOut; ++i)
      TULO_LOGI_AT(320, "out[%d] size(%d)\n", i, info->outSize[i]);
  }
  TULO_LOGI_AT(339,
               "---------------------------------------------------------------------------\n");
}

namespace {
// The two readings of the record's fd/heapVa field, whichever was stored.
int32_t fdOf(const _tulo_memory& mem) {
  int32_t fd;
  // Copying the bytes reads the field whichever member was stored last, where reading the other
  // member directly could be undefined in C++.
  memcpy(&fd, reinterpret_cast<const unsigned char*>(&mem) + offsetof(_tulo_memory, fd),
         sizeof(fd));
  return fd;
}
void* heapVaOf(const _tulo_memory& mem) {
  void* va;
  memcpy(&va, reinterpret_cast<const unsigned char*>(&mem) + offsetof(_tulo_memory, heapVa),
         sizeof(va));
  return va;
}
}  // namespace

// A request carries no counts of its own, so the loops take them from the record. Both must
// therefore describe the same kernel, or the loops would read past the request's arrays.
void DspCustomOpCpuExecuter::dumpKernelReq(_dsp_custom_kernel_info* info,
                                           _dsp_custom_kernel_req* req) {
  if (info == nullptr || req == nullptr) return;
  TULO_LOGD_AT(386,
               "-----------------------------dsp_custom_kernel_req_t------------------------\n");
  TULO_LOGD_AT(390, "0x%x, 0x%x, %s\n", req->modelId, static_cast<unsigned>(req->opId),
               req->op != nullptr ? req->op : "(null)");
  if (req->in != nullptr) {
    for (int i = 0; i < info->numIn; ++i) {
      const _tulo_memory& m = req->in[i];
      TULO_LOGD_AT(399, "in[%d] type(%d) size(%zu,%zu) heapVa(%p) fd(%d) buf(%p)\n", i,
                   static_cast<int>(m.type), static_cast<size_t>(m.size),
                   static_cast<size_t>(m.size2), heapVaOf(m), fdOf(m), m.buf);
    }
  }
  if (req->out != nullptr) {
    for (int j = 0; j < info->numOut; ++j) {
      const _tulo_memory& m = req->out[j];
      TULO_LOGD_AT(413, "out[%d] type(%d) size(%zu,%zu) heapVa(%p), fd(%d) buf(%p)\n", j,
                   static_cast<int>(m.type), static_cast<size_t>(m.size),
                   static_cast<size_t>(m.size2), heapVaOf(m), fdOf(m), m.buf);
    }
  }
  TULO_LOGD_AT(418,
               "---------------------------------------------------------------------------\n");
}

int DspCustomOpCpuExecuter::forTest_setKernelFunc(uint32_t modelId, int32_t opId,
                                                  dsp_custom_kernel_func_t func) {
  MutexLock lock(mMutex);
  auto it = kernelMap.find(dspCustomKernelKey(modelId, opId));
  if (it == kernelMap.end()) return 1;
  // Changes only this open instance. The static table keeps its entry point, so closing and
  // reopening the kernel brings the original function back.
  it->second->kernelFunc = func;
  return 0;
}

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
