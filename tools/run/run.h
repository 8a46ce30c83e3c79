// The driver as tulo_run uses it: a session that starts it and opens the
// model (and on every way out closes the model and shuts the driver down),
// the buffers of the requests, and the timed run.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/run/inputs.h"
#include "tools/run/model.h"
#include "tools/run/outputs.h"
#include "ud/user_driver.h"

namespace tulo {
namespace run {

// How long a request or the open may take before the run gives up on it.
constexpr int kWatchdogSeconds = 10;
// All request buffers together.
constexpr uint64_t kMaxBufferBytes = 2ull << 30;

class DriverSession {
 public:
  DriverSession();
  // Closes the model when it is open, shuts the driver down when started.
  ~DriverSession();
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  // The driver's Init; false with the reason in `why`.
  bool init(double* us, std::string* why);
  // OpenModel and its completion; `us` is the time from the call to the
  // completion, `deviceBytes` the device memory allocated meanwhile. False
  // with the reason in `why` when the driver or the DSP refuses the model.
  bool open(host::BuiltModel& model, int32_t mode, double* us, uint64_t* deviceBytes,
            std::string* why);
  // After a request that never completed: the model is left to Shutdown,
  // since a close would wait for that request.
  void abandonModel() { mModelOpen = false; }
  // CloseModel and Shutdown, each when needed; false with the reason.
  bool finish(std::string* why);

  ud::UserDriver* driver() const { return mDriver; }
  uint32_t modelId() const { return mModelId; }

 private:
  ud::UserDriver* const mDriver;
  bool mStarted = false;
  bool mModelOpen = false;
  uint32_t mModelId = 0;
};

// Every request slot's buffers: a copy of the model's buffer map in which
// each operand of the description has device memory of its own.
class BufferSets {
 public:
  // `count` sets for `model`; false with the reason when memory runs out.
  bool make(host::BuiltModel& model, const ModelSpec& spec, size_t count, std::string* why);
  std::map<int, __TuloBuffer*>& set(size_t i) { return *mSets[i]; }

 private:
  std::vector<std::unique_ptr<std::map<int, __TuloBuffer*>>> mSets;
  std::vector<std::unique_ptr<__TuloBuffer>> mBuffers;
};

struct RunSettings {
  bool blocking = false;
  int inFlight = 1;  // per thread, queued
  int threads = 1;
  uint64_t warmup = 0;
  uint64_t requests = 0;  // measured requests; 0: run for `duration`
  double duration = 0;    // seconds
  uint64_t keep = 0;      // measured requests whose outputs are kept
};

struct RunFigures {
  double firstUs = 0;              // the first request of the run
  std::vector<double> warmupUs;    // every warm-up request
  std::vector<double> steadyUs;    // every measured request
  double steadySeconds = 0;        // from the first measured request to the last completion
  double cpuUs = 0;                // process CPU time over the measured requests
  uint64_t failures = 0;
  std::vector<std::string> failureLines;  // the first few
  bool stuck = false;              // a request never completed
  std::vector<RequestOutputs> kept;  // outputs of measured requests 0 .. keep - 1
  // Which of them completed with success: one byte each (not vector<bool>'s
  // shared words), since the host threads set their own requests' at once.
  std::vector<uint8_t> keptOk;
};

// Warm-up on the first thread, then the measured requests on every thread.
// Thread t uses sets t * slots .. t * slots + slots - 1, slots = inFlight
// (1 when blocking). A request's inputs are `inputs.data(n, ...)`, n counted
// from 0 in each phase.
void runRequests(DriverSession& session, host::BuiltModel& model, const ModelSpec& spec,
                 BufferSets& sets, const Inputs& inputs, const RunSettings& settings,
                 RunFigures* figures);

}  // namespace run
}  // namespace tulo
