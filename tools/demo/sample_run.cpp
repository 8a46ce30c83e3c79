/*
 * Takes one sample model from Init to Shutdown and turns the outcome into an exit status. The
 * order matters: profiling is enabled before the driver is obtained, started before the open, and
 * finished between CloseModel and Shutdown. Setup errors return at once, whereas later ones only
 * set exitCode, so the driver is still shut down and the table printed.
 */
#include "tools/demo/sample_run.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/sample_model.h"
#include "tools/common/tool_profile.h"
#include "tools/common/tool_support.h"
#include "tools/demo/requests.h"
#include "ud/dsp_user_driver.h"

namespace tulo {
namespace demo {

namespace {

constexpr uint32_t kModelId = 1;

void printSummary(uint32_t pixels, const std::vector<ModeResult>& results) {
  std::printf(
      "tulo_demo: sample model, %u pixels: BGR->BGRX (CPU), DSP graph (simulator), "
      "dequantise+softmax (CPU)\n",
      pixels);
  std::printf("%-9s %9s %9s %11s %11s %11s %13s\n", "mode", "requests", "failures", "mismatches",
              "p50 (us)", "p99 (us)", "requests/s");
  for (const ModeResult& r : results) {
    // percentile takes a pointer to the vector, so it works on a copy and the recorded latencies
    // stay untouched.
    std::vector<double> latency = r.latencyUs;
    const double p50 = tools::percentile(&latency, 0.50);
    const double p99 = tools::percentile(&latency, 0.99);
    // 300 requests in 1.5 s print as 200 requests/s; a zero duration prints 0 instead of dividing.
    std::printf("%-9s %9d %9d %11d %11.1f %11.1f %13.0f\n", r.name, r.requests, r.failures,
                r.mismatches, p50, p99,
                r.seconds > 0 ? r.requests / r.seconds : 0.0);
  }
}

}  // namespace

int sampleRun(const Options& o) {
  const bool profiling = !o.profileDir.empty();
  tools::ProfileSession profile("tulo_demo");
  if (profiling) {
    std::string why;
    if (!profile.enable(o.profileDir, &why)) {
      std::fprintf(stderr, "tulo_demo: %s\n", why.c_str());
      return 2;
    }
  }

  test::SampleConfig config;
  config.modelId = kModelId;
  config.pixels = o.pixels;
  config.pre = config.post = true;
  test::SampleModel model(config);

  ud::UserDriver* d = ud::DspUserDriver::getInstanceDSP();
  if (int rc = d->Init(); rc != 0) {
    std::fprintf(stderr, "tulo_demo: Init failed: %d\n", rc);
    return 1;
  }
  int exitCode = 0;
  if (profiling) profile.start(kModelId);
  if (int rc = d->OpenModel(model.model(), &onOpen, TuloModelOptions{}, model.subTask()); rc != 0) {
    std::fprintf(stderr, "tulo_demo: OpenModel failed: %d\n", rc);
    d->Shutdown();
    return 1;
  }
  {
    Reports& reported = reports();
    std::unique_lock<std::mutex> lock(reported.mutex);
    // A zero return from OpenModel is not the final word: the outcome arrives through onOpen. If
    // the wait times out, the number printed below is just the initial openResult.
    if (!reported.cv.wait_for(lock, std::chrono::seconds(10), [&] { return reported.opened; }) ||
        reported.openResult != 0) {
      std::fprintf(stderr, "tulo_demo: the model did not open on the DSP (%d)\n",
                   reported.openResult);
      // The completion functions lock this same mutex, so holding it across Shutdown could block a
      // thread that is still reporting.
      lock.unlock();
      d->Shutdown();
      return 1;
    }
  }

  std::vector<ModeResult> results;
  // The id ranges stay apart, 1 to 300 and 1000000000 to 1000000299 by default, so a message's id
  // also tells the mode.
  if (o.queued) results.push_back(runQueued(d, model, o.requests, 1));
  if (o.blocking) results.push_back(runBlocking(d, model, o.requests, 1000000000ull));

  if (int rc = d->CloseModel(kModelId); rc != 0) {
    std::fprintf(stderr, "tulo_demo: CloseModel failed: %d\n", rc);
    exitCode = 1;
  }
  if (profiling) profile.finish(kModelId, "the sample model");
  if (int rc = d->Shutdown(); rc != 0) {
    std::fprintf(stderr, "tulo_demo: Shutdown failed: %d\n", rc);
    exitCode = 1;
  }

  printSummary(o.pixels, results);
  int requests = 0, bad = 0;
  for (const ModeResult& r : results) {
    requests += r.requests;
    bad += r.failures + r.mismatches;
  }
  // A failed close, shutdown or timeline also fails the run, so the last line can say 0 failed or
  // mismatched and still end in FAILED.
  if (bad != 0) exitCode = 1;
  if (profiling && !profile.reportTimeline(kModelId)) exitCode = 1;
  std::printf("tulo_demo: %d requests, %d failed or mismatched: %s\n", requests, bad,
              exitCode == 0 ? "ok" : "FAILED");
  return exitCode;
}

}  // namespace demo
}  // namespace tulo
