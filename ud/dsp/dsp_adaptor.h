// The DSP adaptor: the one object through which the device pipeline reaches
// the DSP. It owns the graph-ID table, the registry of open models and the
// boost bookkeeping, and runs the model operations (open, execute, close).
//
// Locking: `mMutex` guards the graph-ID table and the registry, lookups
// included. Registry changes that decide the boost state (open's insertion,
// close's removal) also hold `mModeMutex`, taken first, so the boost calls
// follow the registry changes in order. No adaptor lock is held across
// dal::ExecuteMsg, dal::LoadGraph or dal::UnloadGraph: executions of different
// models, and of one model, run in parallel. Each record guards its own
// execute map. The rules are written on the members and checked by Clang.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>

#include "common/tulo_mutex.h"
#include "interfaces/tulo_model.h"
#include "ud/dsp/dsp_records.h"

namespace tulo {
namespace ud {
namespace dsp {

class DspModelRegInfo;

constexpr unsigned int kGidTableSize = 512;

class DspAdaptor {
 public:
  // The process-wide adaptor, created on first use (thread-safe). It is never
  // destroyed, so pipeline threads that outlive main() still find it; at
  // process exit the models still registered are released with their device
  // memory, without any DSP call. Never returns null.
  static DspAdaptor* getInstanceAdaptor();

  // Tests and tools may make adaptors of their own; the singleton is the one
  // the driver uses.
  DspAdaptor();
  // Releases the records still registered (device memory included) without
  // calling the DSP access layer.
  ~DspAdaptor();
  DspAdaptor(const DspAdaptor&) = delete;
  DspAdaptor& operator=(const DspAdaptor&) = delete;

  // Reads the DSP architecture from the environment and the firmware-parser
  // switch. Always 0.
  int dspInit();
  // Does nothing; 0.
  int dspDeinit();

  // Reserves the lowest free slot (1..511); kind 0xB when `bypass`, else 0xA.
  // 0, or 1 when every slot is taken (`*gid` is then not written).
  int reserveGid(unsigned int* gid, bool bypass) TULO_EXCLUDES(mMutex);
  // Frees the slot in bits 4..15 of `gid` (kind bits ignored). 0, or 1 when
  // the slot is out of range or not reserved.
  int releaseGid(unsigned int gid) TULO_EXCLUDES(mMutex);

  // 1 when a registered model has `mode`, else 0.
  int dspCheckModeExist(ModePreference mode) TULO_EXCLUDES(mMutex);
  // Boost on/off for boost modes (1, 2, 4, 6) unless another registered model
  // has the same mode. Always 0. Open and close call it under `mModeMutex`.
  int dspControlMode(ModePreference mode, bool enable) TULO_EXCLUDES(mMutex);
  // The boost calls into the DSP access layer.
  int dspSetBoostMode() TULO_EXCLUDES(mMutex);
  int dspResetBoostMode() TULO_EXCLUDES(mMutex);
  int dspSetDynamicBoostMode(int modelId) TULO_EXCLUDES(mMutex);
  int dspResetDynamicBoostMode(int modelId) TULO_EXCLUDES(mMutex);

  // Loads the model's package onto the DSP and registers it under its ID.
  // 0, or 1 on any failure; a failed open leaves nothing behind (graph ID,
  // device memory, loaded graph and device reference are all given back).
  int dspOpenModel(dsp_model_info_t* model) TULO_EXCLUDES(mMutex, mModeMutex);
  // Runs one request on a registered model. 0, or 1 on any failure; a failed
  // request leaves nothing registered, so its ID may be used again.
  int dspExecuteReq(dsp_req_info_t* req) TULO_EXCLUDES(mMutex, mModeMutex);
  // Unloads and forgets a model. Waits for executions of the model that are
  // already running. 0, or 1 on failure.
  int dspCloseModel(unsigned int modelId, unsigned int subTaskId) TULO_EXCLUDES(mMutex, mModeMutex);

  void dumpDspModelInfo(dsp_model_info_t* model);
  void dumpDspExecuteInfo(dsp_req_info_t* req);
  // The same, on the caller's answer to whether DEBUG lines are written.
  void dumpDspExecuteInfo(dsp_req_info_t* req, bool debugLoggable);

  bool fwParser() const { return dspFwParser.load(); }
  // Number of registered models.
  size_t registeredCount() TULO_EXCLUDES(mMutex);

 private:
  int reserveGidLocked(unsigned int* gid, bool bypass) TULO_REQUIRES(mMutex);
  int releaseGidLocked(unsigned int gid) TULO_REQUIRES(mMutex);
  int checkModeExistLocked(ModePreference mode) TULO_REQUIRES(mMutex);
  std::shared_ptr<DspModelRegInfo> findLocked(uint64_t key) TULO_REQUIRES(mMutex);
  void releaseAll() TULO_EXCLUDES(mMutex);
  static void releaseAtExit();

  std::atomic<bool> dspFwParser{false};  // read once by dspInit, copied into records at open
  unsigned int gidTable[kGidTableSize] TULO_GUARDED_BY(mMutex) = {};
  // Beside the registry it guards: an execution's lookup reads one place.
  // Unmeasured alone (adaptor_bench BM_ExecuteReqOverMsg holds the lookup); kept: it costs nothing.
  Mutex mMutex;
  std::map<uint64_t, std::shared_ptr<DspModelRegInfo>> modelRegInfoMap TULO_GUARDED_BY(mMutex);
  // Held across registry changes and the boost call they decide.
  Mutex mModeMutex TULO_ACQUIRED_BEFORE(mMutex);
};

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
