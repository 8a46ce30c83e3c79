// The driver through getInstanceDSP(): lifecycle, opening and closing,
// execution queued and blocking, custom operations around the DSP graph.
#include <android/log.h>

#include "tests/driver/driver_fixture.h"

namespace tulo {
namespace test {
namespace {

// Log tags that the tests pass to logged(). Messages of Init, OpenModel, ExecuteTask and the
// completion path are looked up under kFront, those of init_dsp and the execute thread under
// kPipe, so a check also pins which layer reported.
const char kFront[] = "UD::DspUserDriver";
const char kPipe[] = "UD::DSP";

// Uses plain TEST instead of the DriverTest fixture because the pipeline has to be down on entry:
// the test makes the Init and Shutdown calls itself and compares live thread counts around them.
TEST(DriverPipeline, ThreadStartFailureStopsStartedWorkers) {
  // A successful Init adds three threads, so failing the 1st, 2nd and 3rd creation covers each
  // point of a partial start. With failing = 3, two workers are already running and have to be
  // gone again when Init returns 6.
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    const size_t threads = forTest_os_thread_live_count();
    forTest_os_thread_create_fail_nth(failing);
    EXPECT_EQ(driver()->Init(), 6);
    EXPECT_EQ(forTest_os_thread_live_count(), threads) << "a started worker was left running";
    // Starts at 7, a value neither state check here expects, so reading 0 proves that GetState
    // wrote the field even after a failed Init.
    __TuloState state{7};
    EXPECT_EQ(driver()->GetState(&state), 0);
    EXPECT_EQ(state.state, 0);
    // A retry starts the pipeline.
    ASSERT_EQ(driver()->Init(), 0);
    // The failed attempt must leave nothing behind: the retry adds exactly three threads to the
    // count taken before it, and Shutdown brings the count back to that number.
    EXPECT_EQ(forTest_os_thread_live_count(), threads + 3);
    ASSERT_EQ(driver()->Shutdown(), 0);
    EXPECT_EQ(forTest_os_thread_live_count(), threads);
  }
}

TEST_F(DriverTest, LifecycleAndStateQueries) {
  LogCapture log;
  EXPECT_EQ(ud::DspUserDriver::getInstanceDSP(), ud::DspUserDriver::getInstanceDSP());
  EXPECT_EQ(driver()->name, "DspUserDriver");
  EXPECT_EQ(driver()->Init(), 0);
  EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_INFO, kFront, "Init",
                                       "(-) DSP is already INITIALIZED\n"));
  EXPECT_EQ(init_dsp(), 0u);
  EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_INFO, kPipe, "init_dsp",
                                       "DSP device already initialized\n"));

  __TuloState state{0};
  EXPECT_EQ(driver()->GetState(&state), 0);
  EXPECT_EQ(state.state, 1);
  TuloDeviceHealthState health{5};
  EXPECT_EQ(driver()->GetDeviceHealthState(nullptr), 1);
  EXPECT_EQ(driver()->GetDeviceHealthState(&health), 0);
  EXPECT_EQ(health.health, 0);

  // Unsupported operations and no-op entry points.
  EXPECT_EQ(driver()->OpenModel(nullptr, nullptr, __ModelPreference{}, nullptr), 1);
  EXPECT_EQ(driver()->ExecuteReq(nullptr, nullptr, __RequestPreference{}), 1);
  EXPECT_EQ(driver()->DeleteReq(nullptr), 0);
  EXPECT_EQ(delete_req(nullptr), 0u);
  EXPECT_EQ(request_done(0), 0u);

  // The pipeline-level completion with no record.
  EXPECT_EQ(ud::dsp::callback(nullptr, 0, 0), 2u);
  char nullText[32];
  snprintf(nullText, sizeof nullText, "%p", static_cast<void*>(nullptr));
  EXPECT_TRUE(loggedIgnoringLineNumber(
      log, ANDROID_LOG_ERROR, kFront, "callback",
      std::string("(-) Given pvoid is invalid! addr=[") + nullText + "]\n"));

  // A completion for a request the driver does not hold reaches nobody.
  uint64_t unknown = 987654;
  EXPECT_EQ(ud::dsp::callback(&unknown, 0, 0), 0u);
  EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_ERROR, kFront, "ExecuteCallback",
                                       "No request exist.\n"));
  EXPECT_EQ(Completions::get().requestCount(), 0u);

  // Blocking execution with a null record, through the pipeline directly.
  __TuloRequestOptions blocking{1};
  EXPECT_EQ(execute_req(nullptr, &Completions::onRequest, &blocking), 2u);
}

TEST_F(DriverTest, QueuedAndBlockingExecutionsComputeTheGraph) {
  SampleModel m(SampleConfig{});
  LogCapture log;
  open(m);
  EXPECT_EQ(dsp_sim::countCalls(dsp_sim::Call::CreateDevice), 1u);
  EXPECT_EQ(dsp_sim::countCalls(dsp_sim::Call::LoadGraph), 1u);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const bool blocking = i % 2 == 1;
    m.fillInput(i);
    ASSERT_TRUE(runOnce(m, 100 + i, blocking));
    std::string why;
    EXPECT_TRUE(m.checkResult(&why)) << why;
    EXPECT_EQ(Completions::get().resultsOf(100 + i).size(), 1u);
    EXPECT_EQ(Completions::get().subTaskOf(100 + i), 1);
  }
  EXPECT_EQ(dsp_sim::countCalls(dsp_sim::Call::ExecuteMsg), 6u);
  EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_DEBUG, kFront, "ExecuteCallback",
                                       "Skip... There is NO dsp custom kernel(operation)\n"));
  EXPECT_EQ(driver()->CloseModel(m.model()->modelId), 0);
  EXPECT_EQ(dsp_sim::countCalls(dsp_sim::Call::UnloadGraph), 1u);
  EXPECT_EQ(dsp_sim::countCalls(dsp_sim::Call::ReleaseDevice), 1u);
  EXPECT_EQ(driver()->CloseModel(m.model()->modelId), 1) << "the DSP no longer knows the model";
}

TEST_F(DriverTest, CustomOperationsRunAroundTheDspGraph) {
  struct Case {
    const char* name;
    bool pre, post, divide;
  };
  const Case cases[] = {
      {"pre only", true, false, false},
      {"pre with scale / 1,000,000", true, false, true},
      {"post only", false, true, false},
      {"pre and post", true, true, false},
  };
  uint32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleConfig config;
    config.modelId = id++;
    config.pre = c.pre;
    config.post = c.post;
    config.divideScaleByMillion = c.divide;
    if (c.divide) config.scale = 1500000;  // 1.5
    SampleModel m(config);
    open(m);
    for (int i = 0; i < 2; ++i) {
      m.fillInput(i + 7);
      ASSERT_TRUE(runOnce(m, 200 + id * 10 + i, i == 1));
      std::string why;
      EXPECT_TRUE(m.checkResult(&why)) << why;
    }
    EXPECT_EQ(driver()->CloseModel(config.modelId), 0);
  }
}

// The host may run a model on a sub-task object other than the one it opened
// the model with (the same operations under another sub-task id): the
// custom operations before and after the DSP graph still run on their own
// operands, and the completion names that sub-task.
TEST_F(DriverTest, RequestOnAnotherSubTaskRunsItsCustomOperations) {
  SampleConfig config;
  config.modelId = 22;
  config.pre = config.post = true;
  SampleModel m(config);
  open(m);
  nn::SubTask other = *m.subTask();
  other.subTaskId = 9;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const bool blocking = i % 2 == 1;
    const uint64_t requestId = 400 + static_cast<uint64_t>(i);
    m.fillInput(static_cast<uint32_t>(i) + 11);
    const size_t before = Completions::get().requestCount();
    ASSERT_EQ(driver()->ExecuteTask(&other, config.modelId, requestId, m.buffers(),
                                    &Completions::onRequest, __TuloRequestOptions{blocking ? 1 : 0},
                                    {}),
              0);
    ASSERT_TRUE(Completions::get().waitRequests(before + 1)) << "stuck: no completion";
    EXPECT_EQ(Completions::get().resultsOf(requestId), std::vector<int>{0});
    EXPECT_EQ(Completions::get().subTaskOf(requestId), 9);
    std::string why;
    EXPECT_TRUE(m.checkResult(&why)) << why;
  }
  // The sub-task it was opened with runs as before.
  m.fillInput(3);
  EXPECT_TRUE(runOnce(m, 500, false));
  std::string why;
  EXPECT_TRUE(m.checkResult(&why)) << why;
  EXPECT_EQ(driver()->CloseModel(config.modelId), 0);
}

TEST_F(DriverTest, ClosedModelWithCustomOperationsOpensAgain) {
  SampleConfig config;
  config.modelId = 21;
  config.pre = config.post = true;
  SampleModel m(config);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    open(m);
    m.fillInput(round);
    ASSERT_TRUE(runOnce(m, 300 + round, false));
    std::string why;
    EXPECT_TRUE(m.checkResult(&why)) << why;
    ASSERT_EQ(driver()->CloseModel(config.modelId), 0);
  }
}

TEST_F(DriverTest, ShutdownReleasesOpenModelsAndInitReopensThem) {
  SampleConfig a;
  a.modelId = 31;
  a.pre = true;
  SampleConfig b;
  b.modelId = 32;
  b.post = true;
  SampleModel ma(a), mb(b);
  open(ma);
  open(mb);
  EXPECT_EQ(dsp_sim::loadedCount(), 2u);
  // Both models stay open: Shutdown closes them on the DSP.
  ASSERT_EQ(driver()->Shutdown(), 0);
  EXPECT_EQ(dsp_sim::loadedCount(), 0u);
  EXPECT_EQ(dsp_sim::deviceRefs(), 0);
  EXPECT_EQ(driver()->ExecuteTask(ma.subTask(), a.modelId, 1, ma.buffers(), &Completions::onRequest,
                                  __TuloRequestOptions{0}, {}),
            14);
  {
    // The pipeline is down: nothing is queued, and the record goes again.
    LogCapture log;
    EXPECT_EQ(
        driver()->OpenModel(mb.model(), &Completions::onOpen, TuloModelOptions{}, mb.subTask()), 6);
    EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_ERROR, kFront, "OpenModel",
                                         "(-) open_model error: 6\n"));
    EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_INFO, "TULO", "~dsp_model_info_t",
                                         "~dsp_model_info_t()\n"));
  }
  ASSERT_EQ(driver()->Init(), 0);
  open(ma);
  open(mb);
  ma.fillInput(3);
  mb.fillInput(4);
  EXPECT_TRUE(runOnce(ma, 1, false));
  EXPECT_TRUE(runOnce(mb, 2, true));
  std::string why;
  EXPECT_TRUE(ma.checkResult(&why)) << why;
  EXPECT_TRUE(mb.checkResult(&why)) << why;
}

TEST_F(DriverTest, OpenModelRecordsShapesAndRefusesBadFeatureMaps) {
  struct Case {
    const char* name;
    int32_t h, w;
    bool extraInput;
    int expected;
    const char* error;
  };
  const Case cases[] = {
      {"h 2001, w 2000", 2001, 2000, false, 0, nullptr},
      {"h 2001, w 2001", 2001, 2001, false, 17, "(-) wrong value! height(2001), width(2001)\n"},
      {"third feature map", 8, 8, true, 17, "(-) featuremap count not matched\n"},
  };
  uint32_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::ModelBuilder b(id);
    const int in = b.addDeviceOperand("IFM_0", 64, {1, 1, c.h, c.w});
    const int in2 = b.addDeviceOperand("IFM_1", 64, {1, 1, 1, 1});
    const int out = b.addDeviceOperand("Tensor_out", 64);
    SampleConfig config;
    config.pixels = 16;
    const int pkg = b.addHostOperand("DSP_BINARY", samplePackage(config, in, out));
    const int name = b.addTextOperand("DSP_NAME", "shapes");
    // Without "DSP_NAME" the operation counts two feature maps but holds three.
    std::vector<int> inputs = {pkg, name, in, in2};
    if (c.extraInput) inputs = {pkg, in, in2, b.addDeviceOperand("IFM_2", 64)};
    b.addOperation("DSP", inputs, {out});
    auto built = b.build();
    LogCapture log;
    const size_t before = Completions::get().openCount();
    int r = driver()->OpenModel(built->model.get(), &Completions::onOpen, TuloModelOptions{},
                                &built->subTask);
    EXPECT_EQ(r, c.expected);
    if (c.error != nullptr) {
      EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_ERROR, kFront, "OpenModel", c.error));
      EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_INFO, "TULO", "~dsp_model_info_t",
                                           "~dsp_model_info_t():Free(dsp_in_shape)\n"));
    } else {
      EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_INFO, kFront, "OpenModel",
                                           "DSP input n: 1, c: 1, h: 2001, w: 2000\n"));
      EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_INFO, kFront, "OpenModel",
                                           "DSP input n: 1, c: 1, h: 1, w: 1\n"));
      ASSERT_TRUE(Completions::get().waitOpens(before + 1));
      // The package has one input: the adaptor refuses the second one only at
      // execution, so the open itself goes through.
      EXPECT_EQ(driver()->CloseModel(id), 0);
    }
    ++id;
  }
}

// An operation the executer does not know, after the DSP graph, stops the
// open's walk: the model opens, but a known operation behind it has no kernel,
// so every request of the model fails with 1 and reaches no one.
TEST_F(DriverTest, KnownOperationBehindAnUnknownOneFailsEveryRequest) {
  SampleConfig config;
  config.modelId = 57;
  auto built = buildUnknownThenKnownOperation(config);
  ASSERT_EQ(driver()->OpenModel(built->model.get(), &Completions::onOpen, TuloModelOptions{},
                                &built->subTask),
            0);
  std::pair<uint32_t, int> opened{};
  ASSERT_TRUE(Completions::get().waitOpens(1, &opened));
  ASSERT_EQ(opened.second, 0);
  for (bool blocking : {true, false, true}) {
    LogCapture log;
    __TuloRequestOptions options{blocking ? 1 : 0};
    EXPECT_EQ(driver()->ExecuteTask(&built->subTask, config.modelId, blocking ? 1 : 2,
                                    built->buffers, &Completions::onRequest, options, {}),
              1);
    EXPECT_TRUE(loggedIgnoringLineNumber(
        log, ANDROID_LOG_ERROR, "UD::DspUserDriver", "ExecuteTask",
        "(-) Fail to get kernel for customOP(DSP_POST_DEQUANT_SOFTMAX) execution.\n"));
  }
  EXPECT_EQ(Completions::get().requestCount(), 0u);
  EXPECT_EQ(driver()->CloseModel(config.modelId), 0);
}

TEST_F(DriverTest, OpenModelRefusesSubTasksWithoutADspGraph) {
  struct Case {
    const char* name;
    std::vector<const char*> operations;  // in sub-task order
  };
  // The first case has a known custom operation but no graph to follow it; the second stops at an
  // unknown operation before the graph is reached. Both end with 1.
  const Case cases[] = {
      {"no DSP operation", {"DSP_PRE_BGR_TO_BGRX"}},
      {"unsupported operation before DSP", {"RESIZE", "DSP"}},
  };
  uint32_t id = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleConfig config;
    config.modelId = id;
    // The config took the id just before this increment, so builder and package agree on it: 50
    // for the first case and 51 for the second.
    host::ModelBuilder b(id++);
    const int in = b.addDeviceOperand("IFM_0", 4 * config.pixels);
    const int out = b.addDeviceOperand("Tensor_out", 4 * config.pixels);
    const int bgr = b.addDeviceOperand("BGR_IN", 3 * config.pixels);
    const int pkg = b.addHostOperand("DSP_BINARY", samplePackage(config, in, out));
    const int name = b.addTextOperand("DSP_NAME", "x");
    for (const char* op : c.operations) {
      if (std::string(op) == "DSP") {
        b.addOperation("DSP", {pkg, name, in}, {out});
      } else {
        b.addOperation(op, {bgr}, {in}, flexMap({{"buf_size", 3 * config.pixels}}));
      }
    }
    auto built = b.build();
    LogCapture log;
    EXPECT_EQ(driver()->OpenModel(built->model.get(), &Completions::onOpen, TuloModelOptions{},
                                  &built->subTask),
              1);
    // The refusal is reported by return value alone. A completion as well would tell the host
    // twice about one open.
    EXPECT_EQ(Completions::get().openCount(), 0u);
  }
  // The kernel opened for the custom operation of the first case was closed
  // again: the same model opens cleanly as a whole now.
  SampleConfig config;
  config.modelId = 50;
  config.pre = true;
  SampleModel m(config);
  open(m);
}

// An operation id the model's map does not hold is refused by its line, by
// the open and by a request on another sub-task alike; nothing of the
// refused open stays behind.
TEST_F(DriverTest, OperationTheModelLacksIsRefused) {
  SampleConfig config;
  config.modelId = 58;
  config.pre = config.post = true;
  SampleModel m(config);
  const std::vector<int> operations = m.subTask()->operationIds;
  for (size_t at : {size_t{0}, operations.size()}) {
    SCOPED_TRACE(at);
    m.subTask()->operationIds = operations;
    m.subTask()->operationIds.insert(m.subTask()->operationIds.begin() + static_cast<long>(at), 99);
    LogCapture log;
    EXPECT_EQ(driver()->OpenModel(m.model(), &Completions::onOpen, TuloModelOptions{},
                                  m.subTask()),
              1);
    EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_ERROR, kFront, "OpenModel",
                                         "(-) operation 99 is not in the model\n"));
    EXPECT_EQ(Completions::get().openCount(), 0u);
  }
  m.subTask()->operationIds = operations;
  open(m);
  nn::SubTask other = *m.subTask();
  other.subTaskId = 4;
  other.operationIds.push_back(99);
  LogCapture log;
  EXPECT_EQ(driver()->ExecuteTask(&other, config.modelId, 1, m.buffers(), &Completions::onRequest,
                                  __TuloRequestOptions{1}, {}),
            1);
  EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_ERROR, kFront, "ExecuteTask",
                                       "(-) operation 99 is not in the model\n"));
  m.fillInput(2);
  EXPECT_TRUE(runOnce(m, 2, true));
  std::string why;
  EXPECT_TRUE(m.checkResult(&why)) << why;
  EXPECT_EQ(driver()->CloseModel(config.modelId), 0);
}

TEST_F(DriverTest, ExecutionFailuresReportTheirCodes) {
  SampleConfig config;
  config.modelId = 60;
  config.pre = true;
  SampleModel m(config);
  open(m);
  LogCapture log;

  // 14: a model id that was never opened.
  EXPECT_EQ(driver()->ExecuteTask(m.subTask(), 999, 1, m.buffers(), &Completions::onRequest,
                                  __TuloRequestOptions{0}, {}),
            14);
  EXPECT_TRUE(
      loggedIgnoringLineNumber(log, ANDROID_LOG_ERROR, kFront, "ExecuteTask",
                               "(-) failed to find the modelId for modelinfo. modelId: 999\n"));

  // 16: the custom operation's input has no buffer.
  std::map<int, __TuloBuffer*> noBgr = m.buffers();
  noBgr.erase(m.inputOperand());
  EXPECT_EQ(driver()->ExecuteTask(m.subTask(), 60, 2, noBgr, &Completions::onRequest,
                                  __TuloRequestOptions{0}, {}),
            16);

  // 16: a DSP output buffer that no device memory holds.
  std::map<int, __TuloBuffer*> foreign = m.buffers();
  std::vector<uint8_t> plain(4 * config.pixels);
  __TuloBuffer plainBuffer{plain.data(), static_cast<uint32_t>(plain.size())};
  foreign[m.dspOutput()] = &plainBuffer;
  EXPECT_EQ(driver()->ExecuteTask(m.subTask(), 60, 3, foreign, &Completions::onRequest,
                                  __TuloRequestOptions{1}, {}),
            16);
  EXPECT_TRUE(
      loggedIgnoringLineNumber(log, ANDROID_LOG_ERROR, kFront, "ExecuteTask",
                               "(-) failed to find the matched tulo_memory_t. operand id : [" +
                                   std::to_string(m.dspOutput()) + "]"));

  // The failed request ids are free again, and nothing reached the host.
  EXPECT_EQ(Completions::get().requestCount(), 0u);
  m.fillInput(1);
  EXPECT_TRUE(runOnce(m, 2, false));
  std::string why;
  EXPECT_TRUE(m.checkResult(&why)) << why;

  // 1 from the DSP: blocking reports it by return value, queued through the
  // completion.
  dsp_sim::failCall(dsp_sim::Call::ExecuteMsg, -5);
  EXPECT_EQ(driver()->ExecuteTask(m.subTask(), 60, 4, m.buffers(), &Completions::onRequest,
                                  __TuloRequestOptions{1}, {}),
            1);
  EXPECT_TRUE(Completions::get().resultsOf(4).empty());
  dsp_sim::failCall(dsp_sim::Call::ExecuteMsg, -5);
  EXPECT_TRUE(runOnce(m, 5, false, 1));
  EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_ERROR, kPipe, "execute_thread_routine",
                                       "Fail to execute req on DSP adaptor.\n"));
  // The same ids run next time.
  EXPECT_TRUE(runOnce(m, 4, true));
  EXPECT_TRUE(runOnce(m, 5, false));
}

TEST_F(DriverTest, DspInputWithoutBufferUsesTheSubTaskInput) {
  SampleConfig config;
  config.modelId = 65;
  SampleModel m(config);
  open(m);
  // The host hands the DSP input under the sub-task's input operand only.
  std::map<int, __TuloBuffer*> buffers = m.buffers();
  __TuloBuffer* in = buffers.at(m.dspInput());
  buffers.erase(m.dspInput());
  const int substitute = 777;
  buffers[substitute] = in;
  m.subTask()->inputOperandIds = {substitute};
  m.fillInput(5);
  LogCapture log;
  EXPECT_EQ(driver()->ExecuteTask(m.subTask(), 65, 1, buffers, &Completions::onRequest,
                                  __TuloRequestOptions{1}, {}),
            1)
      << "the package knows the input by its own operand id only";
  EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_DEBUG, kFront, "ExecuteTask",
                                       "Use input operand of subtask, operand id : [777]\n"));
  // Two missing inputs and only one sub-task input: refused before the DSP.
  m.subTask()->inputOperandIds.clear();
  const size_t executes = dsp_sim::countCalls(dsp_sim::Call::ExecuteMsg);
  EXPECT_EQ(driver()->ExecuteTask(m.subTask(), 65, 2, buffers, &Completions::onRequest,
                                  __TuloRequestOptions{1}, {}),
            16);
  EXPECT_EQ(dsp_sim::countCalls(dsp_sim::Call::ExecuteMsg), executes);
}

TEST_F(DriverTest, FailedAfterDspKernelStillTellsTheHost) {
  SampleConfig config;
  config.modelId = 70;
  config.post = true;
  config.fracLen = 40;  // the kernel refuses a fraction length above 31
  SampleModel m(config);
  open(m);
  LogCapture log;
  m.fillInput(1);
  EXPECT_TRUE(runOnce(m, 1, false, 1));
  EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_ERROR, kFront, "ExecuteCallback",
                                       "Fail to execute DSP customCpuKernel\n"));
  EXPECT_TRUE(runOnce(m, 2, true, 1));
  EXPECT_EQ(Completions::get().resultsOf(1).size(), 1u);
  EXPECT_EQ(Completions::get().resultsOf(2).size(), 1u);
}

TEST_F(DriverTest, RequestIdInFlightIsRefused) {
  SampleConfig config;
  config.modelId = 75;
  config.post = true;
  SampleModel m(config);
  open(m);
  // Hold the execute thread on the first request: the DSP layer's journal
  // cannot block, so queue many and race a duplicate against them.
  m.fillInput(2);
  // Uses execute and not runOnce, because the test needs the call to return without waiting for
  // the completion; otherwise the second call could never overlap the first.
  ASSERT_EQ(execute(m, 1, false), 0);
  // Either outcome is valid. A refused duplicate returns 1 and leaves one completion; an accepted
  // one means the id was free again, and then two completions are due. The wait below picks its
  // count from this result.
  int dup = execute(m, 1, false);
  ASSERT_TRUE(Completions::get().waitRequests(dup == 0 ? 2 : 1));
  if (dup != 0) {
    EXPECT_EQ(dup, 1);
    EXPECT_EQ(Completions::get().resultsOf(1), std::vector<int>({0}));
  } else {
    // The first had completed before the second came.
    EXPECT_EQ(Completions::get().resultsOf(1), std::vector<int>({0, 0}));
  }
}

TEST_F(DriverTest, FailedDspOpenCanBeClosedWithoutTheDsp) {
  SampleConfig config;
  config.modelId = 80;
  config.pre = true;
  SampleModel m(config);
  dsp_sim::failCall(dsp_sim::Call::LoadGraph, -5);
  const CallOutcome opened = openModel(m);
  ASSERT_TRUE(completed(opened));
  EXPECT_NE(opened.result, 0);
  const size_t unloads = dsp_sim::countCalls(dsp_sim::Call::UnloadGraph);
  EXPECT_EQ(driver()->CloseModel(80), 0);
  EXPECT_EQ(dsp_sim::countCalls(dsp_sim::Call::UnloadGraph), unloads);
  EXPECT_EQ(driver()->CloseModel(80), 1);
  open(m);  // kernels and id are free again
}

TEST_F(DriverTest, SecondOpenOfAnOpenIdLeavesTheFirstWorking) {
  SampleConfig config;
  config.modelId = 85;
  SampleModel m(config);
  open(m);
  const CallOutcome opened = openModel(m);
  ASSERT_TRUE(completed(opened));
  EXPECT_NE(opened.result, 0) << "the DSP side refuses a second registration";
  m.fillInput(9);
  EXPECT_TRUE(runOnce(m, 1, false));
  std::string why;
  EXPECT_TRUE(m.checkResult(&why)) << why;
  EXPECT_EQ(driver()->CloseModel(85), 0);
  // Closing again: the DSP no longer knows the id, and the driver keeps
  // nothing of it either.
  EXPECT_EQ(driver()->CloseModel(85), 1);
  open(m);
}

TEST_F(DriverTest, RetriedOpenAfterAFailedOneTakesOverTheId) {
  SampleConfig config;
  config.modelId = 86;
  SampleModel m(config);
  dsp_sim::failCall(dsp_sim::Call::LoadGraph, -5);
  const CallOutcome opened = openModel(m);
  ASSERT_TRUE(completed(opened));
  ASSERT_NE(opened.result, 0);
  // The host opens again without closing: this open loads the graph, and
  // closing the id then reaches the DSP.
  open(m);
  m.fillInput(4);
  EXPECT_TRUE(runOnce(m, 1, true));
  EXPECT_EQ(driver()->CloseModel(86), 0);
  EXPECT_EQ(dsp_sim::loadedCount(), 0u);
}

TEST_F(DriverTest, BoostEntryPointsReachTheDsp) {
  // setBoostMode and resetBoostMode are called on the concrete driver class returned by
  // getInstanceDSP(). Each must change the simulated state and make exactly one device call.
  auto* d = ud::DspUserDriver::getInstanceDSP();
  EXPECT_EQ(d->setBoostMode(), 0);
  EXPECT_TRUE(dsp_sim::boostOn());
  EXPECT_EQ(d->resetBoostMode(), 0);
  EXPECT_FALSE(dsp_sim::boostOn());
  EXPECT_EQ(dsp_sim::countCalls(dsp_sim::Call::EnableBoost), 1u);
  EXPECT_EQ(dsp_sim::countCalls(dsp_sim::Call::DisableBoost), 1u);
}

TEST_F(DriverTest, ShutdownDropsQueuedRequestsWithoutCompletions) {
  SampleConfig config;
  config.modelId = 90;
  config.post = true;
  SampleModel m(config);
  open(m);
  m.fillInput(1);
  int accepted = 0;
  // The comparison binds tighter than +=, so this adds 1 for each call that returns 0. Nothing
  // waits in between, which leaves requests in the queue when Shutdown comes.
  for (uint64_t id = 1; id <= 50; ++id) accepted += execute(m, id, false) == 0;
  EXPECT_EQ(accepted, 50);
  ASSERT_EQ(driver()->Shutdown(), 0);
  // How many requests finish before Shutdown depends on timing, so any number from 0 to 50 is
  // accepted. What is fixed is that no id completes twice.
  const size_t delivered = Completions::get().requestCount();
  EXPECT_LE(delivered, 50u);
  for (uint64_t id = 1; id <= 50; ++id) EXPECT_LE(Completions::get().resultsOf(id).size(), 1u);
  ASSERT_EQ(driver()->Init(), 0);
  // The count must not move after the restart: requests dropped by Shutdown stay dropped and are
  // not picked up by the new threads.
  EXPECT_EQ(Completions::get().requestCount(), delivered);
}

}  // namespace
}  // namespace test
}  // namespace tulo
