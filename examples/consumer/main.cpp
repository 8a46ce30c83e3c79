// A host program against the installed library: opens the sample model
// through the driver, runs one queued request and checks the output against
// what the sample's DSP graph computes (every input byte plus a constant), and
// against the sample's own reference of the whole chain (BGR->BGRX on the CPU,
// the DSP graph, de-quantisation with softmax on the CPU). Exit status 0 when
// the output is right. Its log shows warnings and errors only, unless
// ANDROID_LOG_TAGS asks for more (ANDROID_LOG_TAGS='*:i', say).
#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

// The host stand-ins' (tulo_host_standins): the host log and the sample model.
#include "host/log/include/tulo_host_log.h"
#include "tests/support/sample_model.h"
// Every public header, so that a strict host build compiles all of them.
#include "platform/capabilities.h"
#include "profiler/halvec_nn_profiler.h"
#include "profiler/profile_c_api.h"
#include "profiler/tulo_profiler.h"
#include "ud/dsp/dsp_pipeline.h"
#include "ud/dsp/dsp_records.h"
#include "ud/dsp_user_driver.h"
#include "ud/user_driver.h"

namespace {

struct Reports {
  std::mutex mutex;
  std::condition_variable cv;
  bool opened = false;
  int openResult = -1;
  bool done = false;
  uintptr_t doneId = 0;
  int doneResult = -1;
} gReports;

unsigned onOpen(void*, int result, int) {
  std::lock_guard<std::mutex> lock(gReports.mutex);
  gReports.opened = true;
  gReports.openResult = result;
  gReports.cv.notify_all();
  return 0;
}

unsigned onRequest(void* requestId, int, int result) {
  std::lock_guard<std::mutex> lock(gReports.mutex);
  gReports.done = true;
  gReports.doneId = reinterpret_cast<uintptr_t>(requestId);
  gReports.doneResult = result;
  gReports.cv.notify_all();
  return 0;
}

template <typename Pred>
bool waitFor(Pred pred) {
  std::unique_lock<std::mutex> lock(gReports.mutex);
  return gReports.cv.wait_for(lock, std::chrono::seconds(10), pred);
}

int fail(tulo::ud::UserDriver* driver, const std::string& what) {
  std::fprintf(stderr, "tulo_consumer: %s\n", what.c_str());
  driver->Shutdown();
  return 1;
}

}  // namespace

int main() {
  // On a Linux host: warnings and errors unless ANDROID_LOG_TAGS says
  // otherwise, each line written once to stderr.
  tulo::host::setDefaultLogPriority(ANDROID_LOG_WARN);
  tulo::host::useLineLogger();

  // The host DSP simulator reads its architecture from the environment, as a
  // device's DSP access layer does.
  const char* arch = getenv("IVO_DSP_ARCH");
  if (arch == nullptr || *arch == '\0') setenv("IVO_DSP_ARCH", "host-simulator", 1);

  constexpr uint32_t kModelId = 1;
  constexpr uint64_t kRequestId = 42;
  tulo::test::SampleConfig config;
  config.modelId = kModelId;
  config.pixels = 64;
  config.addConst = 7;
  tulo::test::SampleModel plain(config);  // the DSP graph alone
  config.modelId = kModelId + 1;
  config.pre = config.post = true;
  tulo::test::SampleModel full(config);  // with the CPU kernels before and after

  tulo::ud::UserDriver* driver = tulo::ud::DspUserDriver::getInstanceDSP();
  if (driver == nullptr) {
    std::fprintf(stderr, "tulo_consumer: no driver\n");
    return 1;
  }
  if (int rc = driver->Init(); rc != 0) return fail(driver, "Init: " + std::to_string(rc));

  for (tulo::test::SampleModel* sample : {&plain, &full}) {
    const uint32_t id = sample->config().modelId;
    {
      std::lock_guard<std::mutex> lock(gReports.mutex);
      gReports.opened = gReports.done = false;
    }
    if (int rc = driver->OpenModel(sample->model(), &onOpen, TuloModelOptions{},
                                   sample->subTask());
        rc != 0) {
      return fail(driver, "OpenModel: " + std::to_string(rc));
    }
    if (!waitFor([] { return gReports.opened; }) || gReports.openResult != 0) {
      return fail(driver, "the model did not open: " + std::to_string(gReports.openResult));
    }

    sample->fillInput(1234);
    if (int rc = driver->ExecuteTask(sample->subTask(), id, kRequestId, sample->buffers(),
                                     &onRequest, __TuloRequestOptions{0}, {});
        rc != 0) {
      return fail(driver, "ExecuteTask: " + std::to_string(rc));
    }
    if (!waitFor([] { return gReports.done; }) || gReports.doneResult != 0 ||
        gReports.doneId != kRequestId) {
      return fail(driver, "the request did not complete: " + std::to_string(gReports.doneResult));
    }

    if (sample == &plain) {
      const uint8_t* in = plain.built().data(plain.inputOperand());
      const uint8_t* out = plain.built().data(plain.resultOperand());
      for (uint32_t i = 0; i < 4 * config.pixels; ++i) {
        if (out[i] != static_cast<uint8_t>(in[i] + config.addConst)) {
          return fail(driver, "output byte " + std::to_string(i) + " is " +
                                  std::to_string(out[i]) + ", expected " +
                                  std::to_string(static_cast<uint8_t>(in[i] + config.addConst)));
        }
      }
    }
    std::string why;
    if (!sample->checkResult(&why)) return fail(driver, "wrong output: " + why);
    if (int rc = driver->CloseModel(id); rc != 0) {
      return fail(driver, "CloseModel: " + std::to_string(rc));
    }
    std::printf("tulo_consumer: model %u (%s): one request, output right\n", id,
                sample == &plain ? "DSP graph" : "CPU kernels, DSP graph, CPU kernels");
  }
  if (int rc = driver->Shutdown(); rc != 0) {
    std::fprintf(stderr, "tulo_consumer: Shutdown: %d\n", rc);
    return 1;
  }
  // The profiler library is reached too: its level (0: profiling off) and the
  // latency stopwatch's printer.
  if (*profileLevelIs() != 0) {
    std::fprintf(stderr, "tulo_consumer: profiling is on without being asked for\n");
    return 1;
  }
  printTime(1234, "tulo_consumer");
  return 0;
}
