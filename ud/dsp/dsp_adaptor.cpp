#define TULO_LOG_MODULE "UD::DspAdaptor"

#include "ud/dsp/dsp_adaptor.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

#include "common/tulo_log.h"
#include "interfaces/dsp_dal.h"
#include "platform/capabilities.h"
#include "ud/dsp/dsp_adaptor_log.h"
#include "ud/dsp/dsp_execute_path.h"
#include "ud/dsp/dsp_model_reg_info.h"

namespace tulo {
namespace ud {
namespace dsp {
namespace {

// The kind fills the low four bits of a graph ID and the slot number sits above it: slot 2 gives
// 0x2A for an ordinary model and 0x2B for a bypass one.
constexpr unsigned int kGidKindOrdinary = 0xA;
constexpr unsigned int kGidKindBypass = 0xB;
// This mode is also in the boost mask below, so a bypass model takes part in the boost decision
// too.
constexpr int32_t kBypassMode = 4;
// Bit m stands for mode m: 0x56 is binary 1010110, with bits 1, 2, 4 and 6 set.
constexpr uint32_t kBoostModeMask = 0x56;  // modes 1, 2, 4 and 6

// Undoes one step of a multi-step operation when the operation returns
// early; dismissed once the step's result has a long-lived owner.
template <class F>
class Undo {
 public:
  // Guards run in reverse order of declaration. Anything a callable captures by reference must
  // therefore be declared before its guard and must still be valid when the guard fires.
  explicit Undo(F f) : mF(std::move(f)) {}
  ~Undo() {
    if (mArmed) mF();
  }
  // A copy would run the same undo step twice.
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  void dismiss() { mArmed = false; }

 private:
  F mF;
  bool mArmed = true;
};

unsigned long keyOf(uint32_t modelId) { return static_cast<unsigned long>(modelId); }

// Turns the request ID into a pointer for `%p` log output only; the result is never dereferenced.
void* reqKey(uint64_t reqId) { return reinterpret_cast<void*>(static_cast<uintptr_t>(reqId)); }

// Output 0 was written by the DSP with one byte per element; each byte
// becomes a 32-bit element, from the top down so no byte is overwritten
// before it is read.
void widenBytesToWords(const _tulo_memory& out) {
  // The element count comes from the widened size: 16 bytes hold 4 elements, so byte 3 moves to
  // offsets 12..15 and byte 0, handled last, to 0..3. A size below 4 gives no elements and leaves
  // the buffer untouched.
  const int32_t n = static_cast<int32_t>(out.size / 4);
  uint8_t* bytes = static_cast<uint8_t*>(out.buf);
  if (n < 1 || bytes == nullptr) return;
  for (int32_t i = n - 1; i >= 0; --i) {
    const uint32_t v = bytes[i];
    // Copying through `memcpy` avoids any alignment demand on the buffer; the word is stored in
    // the host's byte order.
    memcpy(bytes + 4 * static_cast<size_t>(i), &v, sizeof(v));
  }
}

}  // namespace

DspAdaptor* DspAdaptor::getInstanceAdaptor() {
  // Never destroyed: pipeline threads may still reach it while the process
  // exits. What open models hold is released by the exit handler instead.
  static DspAdaptor* const instance = [] {
    DspAdaptor* a = new DspAdaptor();
    // Registered inside the static's initializer, so the handler is installed exactly once,
    // however many threads ask for the instance.
    atexit(&DspAdaptor::releaseAtExit);
    return a;
  }();
  return instance;
}

DspAdaptor::DspAdaptor() = default;

DspAdaptor::~DspAdaptor() { releaseAll(); }

void DspAdaptor::releaseAtExit() { getInstanceAdaptor()->releaseAll(); }

// Forgets every registered model and gives back its device memory. No DSP
// call: the access layer may already be gone. A record still used by an
// execution goes when that execution ends.
void DspAdaptor::releaseAll() {
  // Declared before the lock, so it is destroyed after the lock is released: the records'
  // destructors run without `mMutex` held.
  std::map<uint64_t, std::shared_ptr<DspModelRegInfo>> gone;
  MutexLock lock(mMutex);
  gone.swap(modelRegInfoMap);
}

size_t DspAdaptor::registeredCount() {
  MutexLock lock(mMutex);
  return modelRegInfoMap.size();
}

int DspAdaptor::dspInit() {
  // A failure here is only logged; initialization goes on and still reports success.
  if (ivo_get_arch_from_env() != 0) TULO_LOGW_AT(49, "Fail to set arch from env\n");
  // Each open reads this switch once and passes it to its record, so a later change does not
  // affect models that are already registered.
  dspFwParser = platform::Capabilities::GetInstance()->GetDspParserConfig() != 0;
  TULO_LOGI_AT(58, "DSP fw parser: %d\n", dspFwParser.load() ? 1 : 0);
  return 0;
}

int DspAdaptor::dspDeinit() { return 0; }

// ---- graph IDs ----

int DspAdaptor::reserveGid(unsigned int* gid, bool bypass) {
  MutexLock lock(mMutex);
  return reserveGidLocked(gid, bypass);
}

int DspAdaptor::reserveGidLocked(unsigned int* gid, bool bypass) {
  // Slot 0 is skipped and never handed out, which leaves 511 usable slots. A zero entry marks a
  // free slot; a reserved one holds its full ID, which cannot be zero because the kind bits are
  // set.
  for (unsigned int k = 1; k < kGidTableSize; ++k) {
    if (gidTable[k] != 0) continue;
    const unsigned int id = (k << 4) | (bypass ? kGidKindBypass : kGidKindOrdinary);
    gidTable[k] = id;
    *gid = id;
    TULO_LOG_FN(ANDROID_LOG_INFO, "reserveGid", 320, "gid(0x%08x:0x%x) reserved.\n", id, k);
    return 0;
  }
  TULO_LOG_FN(ANDROID_LOG_ERROR, "reserveGid", 324, "No graphId is available. All id is using\n");
  return 1;
}

int DspAdaptor::releaseGid(unsigned int gid) {
  MutexLock lock(mMutex);
  return releaseGidLocked(gid);
}

int DspAdaptor::releaseGidLocked(unsigned int gid) {
  // The mask allows values up to 4095 while the table has 512 entries, so the range check must
  // come before the table is indexed. For example, 0x2B gives slot 2, and so does 0x2A.
  const unsigned int k = (gid >> 4) & 0xFFF;
  if (k >= kGidTableSize) {
    TULO_LOG_FN(ANDROID_LOG_INFO, "releaseGid", 334,
                "Something wrong. graphId is too big(%d >= %d)\n", static_cast<int>(k),
                static_cast<int>(kGidTableSize));
    return 1;
  }
  if (gidTable[k] == 0) {
    TULO_LOG_FN(ANDROID_LOG_INFO, "releaseGid", 340,
                "Something wrong. graphId is not resered(%d)\n", static_cast<int>(k));
    return 1;
  }
  TULO_LOG_FN(ANDROID_LOG_INFO, "releaseGid", 345, "gid(0x%08x:0x%x) released.\n", gidTable[k], k);
  gidTable[k] = 0;
  return 0;
}

// ---- boost ----

int DspAdaptor::dspCheckModeExist(ModePreference mode) {
  MutexLock lock(mMutex);
  return checkModeExistLocked(mode);
}

// Scans the whole registry, so a caller that wants to know about other models must ask before its
// own record is inserted or after it is erased.
int DspAdaptor::checkModeExistLocked(ModePreference mode) {
  for (const auto& kv : modelRegInfoMap) {
    if (kv.second->getModeValue() == mode) {
      TULO_LOG_FN(ANDROID_LOG_INFO, "dspCheckModeExist", 398,
                  "Model that needs mode(%d) still exists.Key(0x%lx)\n", static_cast<int>(mode),
                  static_cast<unsigned long>(kv.first));
      return 1;
    }
  }
  return 0;
}

int DspAdaptor::dspControlMode(ModePreference mode, bool enable) {
  if (dspCheckModeExist(mode) == 1) return 0;
  const uint32_t m = static_cast<uint32_t>(mode);
  if (m <= static_cast<uint32_t>(kMaxModelMode) && ((kBoostModeMask >> m) & 1) != 0) {
    TULO_LOGI_AT(415, "BOOST_MODE set(%d) for DSP.\n", enable ? 1 : 0);
    if (enable) {
      dspSetBoostMode();
    } else {
      dspResetBoostMode();
    }
  } else {
    TULO_LOGI_AT(421, "Mode(%d) for Boost is not supported for DSP.\n", static_cast<int>(mode));
  }
  return 0;
}

int DspAdaptor::dspSetBoostMode() {
  TULO_LOGI_AT(430, "DSP DAL BOOST Mode On.\n");
  (void)dal::EnableBoost();
  return 0;
}

int DspAdaptor::dspResetBoostMode() {
  TULO_LOGI_AT(437, "DSP DAL BOOST Mode Off.\n");
  (void)dal::DisableBoost();
  return 0;
}

// Makes the same access-layer call as `dspSetBoostMode` without consulting the registry; the model
// ID serves only the log line.
int DspAdaptor::dspSetDynamicBoostMode(int modelId) {
  TULO_LOGI_AT(446, "DSP BOOST_ON_EXECUTE Mode On. modelId(%d)\n", modelId);
  (void)dal::EnableBoost();
  return 0;
}

int DspAdaptor::dspResetDynamicBoostMode(int modelId) {
  TULO_LOGI_AT(454, "DSP BOOST_ON_EXECUTE Mode Off. modelId(%d)\n", modelId);
  (void)dal::DisableBoost();
  return 0;
}

// ---- model operations ----

// The map's search is inlined here (flatten), with the execute path's code (dsp_execute_path.h).
TULO_EXECUTE_PATH __attribute__((flatten)) std::shared_ptr<DspModelRegInfo> DspAdaptor::findLocked(
    uint64_t key) {
  // Returns a copy of the shared pointer, so the record outlives the lock even if a close erases
  // it from the map meanwhile.
  auto it = modelRegInfoMap.find(key);
  return it == modelRegInfoMap.end() ? nullptr : it->second;
}

int DspAdaptor::dspOpenModel(dsp_model_info_t* model) {
  if (model == nullptr) {
    TULO_LOG(ANDROID_LOG_ERROR, "dsp_model_info_t is null\n");
    return 1;
  }
  dumpDspModelInfo(model);
  const bool fwParser = dspFwParser.load();
  // The package comes from a model file: it is read and checked once, here,
  // and the graph data is built from this reading.
  const auto package = readDspModelPackage(model->model_addr, model->model_size, fwParser);
  if (DspModelRegInfo::checkPackage(package) != 0) return 1;

  // Each acquisition below is undone when the open fails after it, in
  // reverse order: loaded graph, device reference, record with its device
  // memory, graph ID.
  const bool bypass = model->mode == kBypassMode;
  unsigned int gid = 0;
  if (reserveGid(&gid, bypass) != 0) {
    TULO_LOGE_AT(81, "Fail to create Gid. ret(%d)\n", 1);
    return 1;
  }
  Undo gidBack([this, gid] { releaseGid(gid); });

  const unsigned long key = keyOf(model->id);
  TULO_LOGI_AT(85,
               "GID(0x%08x) for DspModel(0x%08x:0x%08x) key(0x%lx), bypass DSP UD execute(%d)\n",
               gid, model->subTaskId, model->id, key, bypass ? 1 : 0);
  TULO_LOGI_AT(88, "Shared Mem for DSP(fd:%d, size:%zu)\n", model->shared_mem_fd,
               static_cast<size_t>(model->shared_mem_size));

  auto record = std::make_shared<DspModelRegInfo>(gid, fwParser, model->shared_mem_fd,
                                                  static_cast<size_t>(model->shared_mem_size));
  int r = record->generateDalGraphData(package);
  if (r != 0) {
    TULO_LOGE_AT(95, "Fail to generate DalGraphInfo, ret(%d)\n", r);
    return 1;
  }
  ivo_v3_load_graph_info* info = nullptr;
  r = record->getDalGraphInfo(&info);
  if (r != 0 || info == nullptr) {
    TULO_LOGE_AT(98, "Fail to get DalGraphInfo, ret(%d)\n", r != 0 ? r : 1);
    return 1;
  }
  std::vector<dal::KernelBinInfo> kernels;
  r = record->getDalKernelListInfo(&kernels);
  if (r != 0) {
    TULO_LOGE_AT(101, "Fail to get kernelList ret(%d)\n", r);
    return 1;
  }

  r = dal::CreateDevice();
  if (r != 0) {
    TULO_LOGE_AT(105, "Fail to init DSP, ret(%d)\n", r);
    return 1;
  }
  Undo deviceBack([] { (void)dal::ReleaseDevice(); });

  r = dal::LoadGraph(kernels, *info, 0, 0, nullptr);
  if (r != 0) {
    TULO_LOGE_AT(108, "Fail to dsp dal::loadGraph. ret(%d)\n", r);
    return 1;
  }
  Undo graphBack([gid] { (void)dal::UnloadGraph(gid); });

  {
    // The registry check, the boost decision and the insertion form one step
    // against other opens and closes.
    MutexLock modeLock(mModeMutex);
    bool known;
    {
      MutexLock lock(mMutex);
      known = modelRegInfoMap.count(key) != 0;
    }
    if (known) {
      TULO_LOGE_AT(114, "Already have DspModelRegInfo. key(0x%lx)\n", key);
      return 1;
    }
    const ModePreference mode = static_cast<ModePreference>(model->mode);
    TULO_LOGI_AT(118, "Enable mode(%d) for DSP. modelId(%u)\n", static_cast<int>(mode), model->id);
    dspControlMode(mode, true);
    if (record->setModeValue(mode) != 0) {
      TULO_LOGE_AT(123, "Fail to set modeValue(%d) for dspModel. Key(lx)", static_cast<int>(mode));
      return 1;
    }
    MutexLock lock(mMutex);
    modelRegInfoMap.emplace(key, std::move(record));
  }
  graphBack.dismiss();
  deviceBack.dismiss();
  gidBack.dismiss();
  return 0;
}

TULO_EXECUTE_PATH
int DspAdaptor::dspExecuteReq(dsp_req_info_t* req) {
  if (req == nullptr) {
    TULO_LOGE_AT(190, "dsp_req_info_t is invalid. null model data(%d)\n", 0);
    return 1;
  }
  // Asked once: every DEBUG line of this request is formatted or skipped on
  // this answer.
  const bool debug = dspDebugLoggable();
  dumpDspExecuteInfo(req, debug);
  const dsp_model_info_t* model = req->modelInfo;
  if (model == nullptr) {
    TULO_LOGE_AT(190, "dsp_req_info_t is invalid. null model data(%d)\n", 0);
    return 1;
  }
  const unsigned long key = keyOf(model->id);
  std::shared_ptr<DspModelRegInfo> record;
  {
    // The lock covers only the lookup; holding it during the DSP call would make every execution
    // wait for the others.
    MutexLock lock(mMutex);
    record = findLocked(key);
  }
  // A model being closed takes no new executions.
  if (record == nullptr || !record->beginExecution()) {
    TULO_LOGE_AT(200, "No DspModelRegInfo in the map. key(0x%lx)\n", key);
    return 1;
  }
  // Declared before the request's own guard, so it runs last: the request's data is gone before a
  // waiting close may proceed.
  Undo executionDone([&record] { record->endExecution(); });

  // The request holds input_count inputs and output_count outputs; the
  // package must not ask for more.
  if (record->inCountValue() > model->input_count ||
      record->outCountValue() > model->output_count) {
    TULO_LOG(ANDROID_LOG_ERROR,
             "Model needs in(%d) out(%d) but the request holds in(%d) out(%d). key(0x%lx)\n",
             record->inCountValue(), record->outCountValue(), model->input_count,
             model->output_count, key);
    return 1;
  }

  const unsigned long reqId = static_cast<unsigned long>(req->reqId);
  int r = record->generateDalExecuteData(req->inputs, req->outputs, req->inputs_operands,
                                         req->output_operands, reqId, debug);
  if (r != 0) {
    TULO_LOGE_AT(205, "Fail to generate DalExecuteInfo, ret(%d)\n", r);
    return 1;
  }
  // A failed request leaves nothing registered, so its ID runs next time.
  Undo requestBack([&record, reqId, debug] { record->destroyDalExecuteData(reqId, debug); });

  ivo_v3_execute_msg_info* msg = nullptr;
  r = record->getDalExecuteInfo(reqId, &msg, debug);
  if (r != 0) {
    TULO_LOGE_AT(209, "Fail to get DalExecuteInfo, ret(%d)\n", r);
    return 1;
  }
  r = dal::ExecuteMsg(*msg, 0, 0, nullptr);
  if (r != 0) {
    TULO_LOGE_AT(225, "Fail to dsp dal::ExecuteMsg. ret(%d)\n", r);
    return 1;
  }
  // The output count was checked against the request's above, so at least one output here means
  // `outputs[0]` exists. The widening is done in place, after the DSP call has returned.
  if (record->postprocId() == kPostprocWidenOutput0 && record->outCountValue() >= 1) {
    widenBytesToWords(req->outputs[0]);
  }
  // The normal path destroys the data itself to check the result, so the guard is dismissed first
  // to avoid doing it twice.
  requestBack.dismiss();
  if (record->destroyDalExecuteData(reqId, debug) != 0) {
    TULO_LOGE_AT(246, "Fail to find DalExecuteInfo to release. key(%p)\n", reqKey(req->reqId));
    return 1;
  }
  return 0;
}

int DspAdaptor::dspCloseModel(unsigned int modelId, unsigned int subTaskId) {
  TULO_LOGI_AT(254, "modelId(0x%x) subtaskId(0x%x)\n", modelId, subTaskId);
  const unsigned long key = keyOf(modelId);
  std::shared_ptr<DspModelRegInfo> record;
  {
    MutexLock lock(mMutex);
    record = findLocked(key);
  }
  if (record == nullptr) {
    TULO_LOGE_AT(264, "No DspModelRegInfo in the map. key(0x%lx)\n", key);
    return 1;
  }
  // Executions already running finish first; new ones are refused.
  if (!record->beginClose()) {
    TULO_LOG(ANDROID_LOG_ERROR, "Model is already being closed. key(0x%lx)\n", key);
    return 1;
  }
  // Until the record leaves the registry, a failure lets the model accept executions again.
  Undo reopen([&record] { record->abortClose(); });

  const ModePreference mode = record->getModeValue();
  unsigned int gid = 0;
  if (record->getGid(&gid) != 0) {
    TULO_LOGE_AT(271, "Fail to get GlobalID to close model.\n");
    return 1;
  }
  // The unload must come before the graph ID is freed; otherwise a parallel open could reserve the
  // same ID while the DSP still has the old graph under it.
  int r = dal::UnloadGraph(gid);
  if (r != 0) {
    TULO_LOGE_AT(274, "Fail to dsp dal::UnloadGraph. ret(%d)\n", r);
    return 1;
  }
  {
    MutexLock modeLock(mModeMutex);
    {
      MutexLock lock(mMutex);
      if (releaseGidLocked(gid) != 0) {
        TULO_LOGE_AT(278, "Fail to release Gid. ret(%d)\n", 1);
        return 1;
      }
      // Erased before `dspControlMode` below, whose scan would otherwise find this model and leave
      // boost on.
      modelRegInfoMap.erase(key);
    }
    // Must come before `record.reset()`, because the guard reaches the record through a reference
    // to that pointer.
    reopen.dismiss();
    TULO_LOGI_AT(281, "Release DspModelRegInfo. mode(%d) key(0x%lx)\n", static_cast<int>(mode),
                 key);
    record->destroyDalGraphData();
    record.reset();
    TULO_LOGI_AT(287, "Disable mode(%d) for DSP. modelId(%u)\n", static_cast<int>(mode), modelId);
    dspControlMode(mode, false);
  }
  (void)dal::ReleaseDevice();
  return 0;
}

// ---- dumps ----

void DspAdaptor::dumpDspModelInfo(dsp_model_info_t* model) {
  TULO_LOGI_AT(352, "---------------------------dsp_model_info_t------------------------\n");
  TULO_LOGI_AT(354, "p(%p) model_addr(%p) model_size(%d)\n", static_cast<void*>(model),
               model->model_addr, static_cast<int>(model->model_size));
  TULO_LOGI_AT(355, "model_name(%s) id(0x%08x)\n",
               model->model_name != nullptr ? model->model_name : "(null)", model->id);
  TULO_LOGI_AT(357, "input_count(%d) output_count(%d) subTaskId(%d) callback(%d)\n",
               model->input_count, model->output_count, static_cast<int>(model->subTaskId),
               model->callback != nullptr ? 1 : 0);
  TULO_LOGI_AT(358, "-----------------------------------------------------------------\n");
}

void DspAdaptor::dumpDspExecuteInfo(dsp_req_info_t* req) {
  dumpDspExecuteInfo(req, dspDebugLoggable());
}

// Called before the request has been checked, so a missing model or a null array just skips its
// lines, and a missing operand list prints -1.
void DspAdaptor::dumpDspExecuteInfo(dsp_req_info_t* req, bool debugLoggable) {
  if (!debugLoggable) return;
  TULO_LOGD_AT(363, "-----------------------------dsp_req_info_t------------------------\n");
  TULO_LOGD_AT(365, "p(%p) modelInfo(%p) reqId(%p)\n", static_cast<void*>(req),
               static_cast<void*>(req->modelInfo), reqKey(req->reqId));
  TULO_LOGD_AT(366, "subTaskId(%d) ret(%d)\n", static_cast<int>(req->subTaskId), req->ret);
  if (req->modelInfo != nullptr) {
    for (int i = 0; req->inputs != nullptr && i < req->modelInfo->input_count; ++i) {
      const _tulo_memory& m = req->inputs[i];
      TULO_LOGD_AT(377, "in[%d] op(%d) type(%d) size(%zu,%zu) fd(%d) buf(%p)\n", i,
                   req->inputs_operands != nullptr ? req->inputs_operands[i] : -1,
                   static_cast<int>(m.type), static_cast<size_t>(m.size),
                   static_cast<size_t>(m.size2), m.fd, m.buf);
    }
    for (int i = 0; req->outputs != nullptr && i < req->modelInfo->output_count; ++i) {
      const _tulo_memory& m = req->outputs[i];
      TULO_LOGD_AT(387, "out[%d] op(%d) type(%d) size(%zu,%zu) fd(%d) buf(%p)\n", i,
                   req->output_operands != nullptr ? req->output_operands[i] : -1,
                   static_cast<int>(m.type), static_cast<size_t>(m.size),
                   static_cast<size_t>(m.size2), m.fd, m.buf);
    }
  }
  TULO_LOGD_AT(390, "-----------------------------------------------------------------\n");
}

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
