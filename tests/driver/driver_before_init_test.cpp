// The driver before anything has started it: these cases run in a program of
// their own, because the adaptor, once a pipeline start has made it, stays for
// the rest of the process, and the order in which a program's test files
// register their cases is the linker's.
#include <android/log.h>

#include "tests/driver/driver_fixture.h"

namespace tulo {
namespace test {
namespace {

const char kPipe[] = "UD::DSP";

TEST(DriverBeforeInit, ShutdownAndPipelineStopDoNothing) {
  const size_t threads = forTest_os_thread_live_count();
  EXPECT_EQ(dsp_shutdown(), 0u);
  EXPECT_EQ(driver()->Shutdown(), 0);
  __TuloState state{7};
  EXPECT_EQ(driver()->GetState(&state), 0);
  EXPECT_EQ(state.state, 0);
  EXPECT_EQ(forTest_os_thread_live_count(), threads);
}

TEST(DriverBeforeInit, BoostSwitchesWithoutAdaptorRefuse) {
  // Before the first pipeline start there is no adaptor to forward to.
  LogCapture log;
  EXPECT_EQ(ud::DspUserDriver::getInstanceDSP()->ApplyDynamicBoostON(1), 1);
  EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_ERROR, kPipe, "apply_dynamic_boost_on",
                                       "DspAdaptor not initialized.\n"));
}

TEST(DriverPipeline, RefusesWorkBeforeInit) {
  LogCapture log;
  ud::dsp::dsp_model_info_t model;
  ud::dsp::dsp_req_info_t req;
  __TuloRequestOptions blocking{1};
  EXPECT_EQ(open_model(&model, &Completions::onOpen, nullptr), 6u);
  EXPECT_EQ(execute_req(&req, &Completions::onRequest, &blocking), 6u);
  EXPECT_EQ(close_model(3), 1u);
  EXPECT_TRUE(
      loggedIgnoringLineNumber(log, ANDROID_LOG_ERROR, kPipe, "open_model", "UD Status : 0\n"));
  EXPECT_TRUE(
      loggedIgnoringLineNumber(log, ANDROID_LOG_ERROR, kPipe, "execute_req", "UD Status : 0\n"));
  EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_ERROR, kPipe, "close_model",
                                       "DSP not initialized\n"));
}

}  // namespace
}  // namespace test
}  // namespace tulo
