// Every result that ud/user_driver.h, ud/dsp_user_driver.h, ud/dsp/dsp_pipeline.h
// and docs/driver.md give for an entry point, one row each: the entry point,
// the situation the comment names, the value it documents. Each row drives the
// public entry point into that situation and compares what it returns.
//
// The rows run in table order, in a program of their own: the first ones need
// a process in which nothing has started the pipeline yet (the DSP adaptor,
// once made, stays for the rest of the process).
//
// Documented results no situation can produce today, and so without a row:
// Init's and init_dsp's 1 (the adaptor's init always succeeds), Shutdown's
// and dsp_shutdown's 1 from the adaptor's deinit (likewise), GetState's 1
// (get_state always reads the state), and ExecuteCallback's own results (its
// one caller, dsp::callback, does not pass them on).
#include <limits.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/driver/driver_fixture.h"
#include "tests/support/watchdog.h"
#include "ud/dsp/dsp_model_package.h"

namespace tulo {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
using ud::UdCallback;

// A row whose situation could not be set up returns this; the failure that
// says why has been reported already.
constexpr int kNotReached = INT_MIN;

ud::DspUserDriver* dspDriver() { return ud::DspUserDriver::getInstanceDSP(); }

// ---- getting into a situation ----

// OpenModel's result; on 0, the open completion's result goes to `*completion`.
int openModel(SampleModel& m, int* completion = nullptr, nn::SubTask* subTask = nullptr) {
  const size_t before = Completions::get().openCount();
  TuloModelOptions options{static_cast<ModePreference>(m.config().mode)};
  const int r = driver()->OpenModel(m.model(), &Completions::onOpen, options,
                                    subTask != nullptr ? subTask : m.subTask());
  if (r != 0 || completion == nullptr) return r;
  std::pair<uint32_t, int> done{};
  if (!Completions::get().waitOpens(before + 1, &done)) {
    ADD_FAILURE() << "OpenModel(" << m.model()->modelId << ") returned 0 but its open "
                  << "completion did not come within 20 s";
    *completion = kNotReached;
  } else {
    *completion = done.second;
  }
  return 0;
}

// The open completion's result of an OpenModel that must be accepted.
int openCompletion(SampleModel& m) {
  int completion = kNotReached;
  const int r = openModel(m, &completion);
  if (r != 0) ADD_FAILURE() << "OpenModel(" << m.model()->modelId << ") returned " << r;
  return completion;
}

bool opened(SampleModel& m) {
  const int r = openCompletion(m);
  if (r == 0) return true;
  ADD_FAILURE() << "the open completion of model " << m.model()->modelId << " reported " << r;
  return false;
}

bool closed(uint32_t modelId) {
  const int r = driver()->CloseModel(modelId);
  if (r == 0) return true;
  ADD_FAILURE() << "CloseModel(" << modelId << ") returned " << r;
  return false;
}

int execute(SampleModel& m, uint64_t requestId, bool blocking,
            UdCallback callback = &Completions::onRequest,
            std::map<int, __TuloBuffer*>* buffers = nullptr) {
  __TuloRequestOptions options{blocking ? 1 : 0};
  return driver()->ExecuteTask(m.subTask(), m.model()->modelId, requestId,
                               buffers != nullptr ? *buffers : m.buffers(), callback, options,
                               {});
}

// Waits (at most 20 s) until request `id` has been reported; its result.
int reportOf(uint64_t requestId) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::vector<int> results = Completions::get().resultsOf(requestId);
    if (!results.empty()) return results.back();
    if (Clock::now() > deadline) break;
    std::this_thread::yield();
  }
  ADD_FAILURE() << "request " << requestId << " was accepted but not reported within 20 s";
  return kNotReached;
}

// The request completion's result of an ExecuteTask that must be accepted.
int requestCompletion(SampleModel& m, uint64_t requestId, bool blocking) {
  const int r = execute(m, requestId, blocking);
  if (r != 0) {
    ADD_FAILURE() << "ExecuteTask(request " << requestId << ") returned " << r;
    return kNotReached;
  }
  return reportOf(requestId);
}

// Completions that call back into the driver.
std::atomic<int> gNestedResult{kNotReached};
std::atomic<uint32_t> gNestedCloseId{0};
unsigned shutdownFromCompletion(void* requestId, int subTaskId, int result) {
  gNestedResult = driver()->Shutdown();
  return Completions::onRequest(requestId, subTaskId, result);
}
unsigned closeFromCompletion(void* requestId, int subTaskId, int result) {
  gNestedResult = driver()->CloseModel(gNestedCloseId.load());
  return Completions::onRequest(requestId, subTaskId, result);
}

// Repeats `call` (at most 20 s) until it returns `wanted`; false if it never
// did.
bool until(int wanted, const std::function<int()>& call) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (call() == wanted) return true;
    std::this_thread::yield();
  }
  return false;
}

// A model built by hand: its DSP operation's feature-map inputs of `shape`,
// `extraInputs` more of them than the operation's input count allows.
std::unique_ptr<host::BuiltModel> featureMapModel(uint32_t id, TuloShape shape, bool extraInput) {
  host::ModelBuilder b(id);
  const int in = b.addDeviceOperand("IFM_0", 64, shape);
  const int in2 = b.addDeviceOperand("IFM_1", 64);
  const int out = b.addDeviceOperand("Tensor_out", 64);
  SampleConfig config;
  config.pixels = 16;
  const int pkg = b.addHostOperand("DSP_BINARY", samplePackage(config, in, out));
  const int name = b.addTextOperand("DSP_NAME", "shapes");
  // Without "DSP_NAME" the operation counts two feature maps but holds three.
  std::vector<int> inputs = {pkg, name, in};
  if (extraInput) inputs = {pkg, in, in2, b.addDeviceOperand("IFM_2", 64)};
  b.addOperation("DSP", inputs, {out});
  return b.build();
}

int openBuilt(host::BuiltModel& built) {
  return driver()->OpenModel(built.model.get(), &Completions::onOpen, TuloModelOptions{},
                             &built.subTask);
}

SampleConfig sample(uint32_t id) {
  SampleConfig c;
  c.modelId = id;
  return c;
}

struct Row {
  const char* entry;
  const char* situation;
  int documented;
  std::function<int()> drive;
};

TEST(DocumentedResults, EveryEntryPointReturnsWhatItsCommentSays) {
  dsp_sim::reset();
  Watchdog watch({"test", "second host thread"}, std::chrono::seconds(600));

  SampleModel never(sample(1));  // never opened
  SampleModel main(sample(2));
  SampleConfig c = sample(3);
  c.pre = true;
  SampleModel withKernel(c);
  c = sample(4);
  c.pre = true;
  c.fraction = 17;  // the kernel refuses a fraction above 16
  SampleModel preFails(c);
  c = sample(5);
  c.post = true;
  c.fracLen = 40;  // the kernel refuses a length above 31
  SampleModel postFails(c);
  SampleModel loadFails(sample(6));
  c = sample(7);
  c.mode = ud::dsp::kMaxModelMode + 1;
  SampleModel modeTooHigh(c);
  SampleModel noSharedMemory(sample(8));
  noSharedMemory.model()->sharedBufferIndex = 5;  // the memory manager holds no such buffer
  SampleModel closing(sample(9));
  SampleModel nested(sample(10));
  SampleModel shutdownNested(sample(11));
  SampleModel shutdownHeld(sample(12));
  SampleModel lateOpen(sample(13));
  const size_t memoryBefore = forTest_tulo_mem_live_count();
  size_t opensBefore = 0;

  // A model the DSP holds and the driver does not: opened through the
  // pipeline directly.
  const std::vector<uint8_t> directPackage = samplePackage(sample(14), 1, 2);
  auto directRecord = std::make_unique<ud::dsp::dsp_model_info_t>();

  // One close waits for a held request of `closing` while a second host
  // thread's calls run into it.
  struct {
    bool ran = false;
    int executeWhileClosing = kNotReached, secondClose = kNotReached, firstClose = kNotReached;
  } closeUnderWay;
  auto runCloseUnderWay = [&] {
    if (closeUnderWay.ran) return;
    closeUnderWay.ran = true;
    if (!opened(closing)) return;
    HeldCompletions::get().hold();
    if (execute(closing, 900, false, &HeldCompletions::onRequest) != 0 ||
        !HeldCompletions::get().waitEntered(1)) {
      ADD_FAILURE() << "the request to hold was not reported";
      HeldCompletions::get().release();
      return;
    }
    std::thread closer([&] {
      watch.at(1, "CloseModel waiting for the held request");
      closeUnderWay.firstClose = driver()->CloseModel(9);
      watch.at(1, "done");
    });
    uint64_t probe = 901;
    if (until(14, [&] { return execute(closing, probe++, false); })) {
      closeUnderWay.executeWhileClosing = 14;
      closeUnderWay.secondClose = driver()->CloseModel(9);
    } else {
      ADD_FAILURE() << "ExecuteTask never saw the close of model 9";
    }
    HeldCompletions::get().release();
    closer.join();
  };

  // Shutdown waits for a blocking request held in its completion while the
  // test's calls run into it.
  struct {
    bool ran = false;
    int open = kNotReached, execute = kNotReached, close = kNotReached, shutdown = kNotReached;
  } shutdownUnderWay;
  auto runShutdownUnderWay = [&] {
    if (shutdownUnderWay.ran) return;
    shutdownUnderWay.ran = true;
    if (!opened(shutdownHeld)) return;
    HeldCompletions::get().hold();
    std::thread requester([&] {
      watch.at(1, "blocking ExecuteTask held in its completion");
      if (execute(shutdownHeld, 950, true, &HeldCompletions::onRequest) != 0) {
        ADD_FAILURE() << "the blocking request to hold was refused";
      }
      watch.at(1, "done");
    });
    if (!HeldCompletions::get().waitEntered(1)) {
      ADD_FAILURE() << "the blocking request to hold was not reported";
    }
    std::thread shutter([&] { shutdownUnderWay.shutdown = driver()->Shutdown(); });
    // Before the door closes an unknown id is refused by the DSP (1).
    if (until(6, [] { return driver()->CloseModel(4242); })) {
      shutdownUnderWay.close = 6;
      shutdownUnderWay.open = openModel(lateOpen);
      shutdownUnderWay.execute = execute(shutdownHeld, 951, false);
    } else {
      ADD_FAILURE() << "CloseModel never saw the Shutdown under way";
    }
    HeldCompletions::get().release();
    requester.join();
    shutter.join();
  };

  const std::vector<Row> rows = {
      // ---- before any Init of the process ----
      {"setBoostMode", "before any Init", 1, [] { return dspDriver()->setBoostMode(); }},
      {"resetBoostMode", "before any Init", 1, [] { return dspDriver()->resetBoostMode(); }},
      {"ApplyDynamicBoostON", "before any Init", 1,
       [] { return dspDriver()->ApplyDynamicBoostON(2); }},
      {"ApplyDynamicBoostOFF", "before any Init", 1,
       [] { return dspDriver()->ApplyDynamicBoostOFF(2); }},
      {"set_boost_mode", "before any init_dsp", 1, [] { return int(set_boost_mode()); }},
      {"apply_dynamic_boost_off", "before any init_dsp", 1,
       [] { return int(apply_dynamic_boost_off(2)); }},
      {"GetState", "before Init", 0,
       [] {
         __TuloState s{7};
         return driver()->GetState(&s);
       }},
      {"GetState: state->state", "before Init", 0,
       [] {
         __TuloState s{7};
         driver()->GetState(&s);
         return int(s.state);
       }},
      {"OpenModel", "before Init", 6, [&] { return openModel(main); }},
      {"CloseModel", "before Init (the DSP close refuses)", 1,
       [] { return driver()->CloseModel(2); }},
      {"ExecuteTask", "before Init: no model is open", 14,
       [&] { return execute(main, 1, false); }},
      {"Shutdown", "before any Init", 0, [] { return driver()->Shutdown(); }},
      {"open_model", "not initialised", 6,
       [&] {
         ud::dsp::dsp_model_info_t record;
         return int(open_model(&record, &Completions::onOpen, nullptr));
       }},
      {"execute_req", "queued, not initialised", 6,
       [] {
         ud::dsp::dsp_req_info_t record;
         __TuloRequestOptions queued{0};
         return int(execute_req(&record, &Completions::onRequest, &queued));
       }},
      {"execute_req", "blocking, not initialised", 6,
       [] {
         ud::dsp::dsp_req_info_t record;
         __TuloRequestOptions blocking{1};
         return int(execute_req(&record, &Completions::onRequest, &blocking));
       }},
      {"close_model", "not initialised", 1, [] { return int(close_model(2)); }},
      {"dsp_shutdown", "not initialised", 0, [] { return int(dsp_shutdown()); }},
      {"get_state", "not initialised", 0,
       [] {
         _dev_state s{7};
         return int(get_state(&s));
       }},

      // ---- Init ----
      {"Init", "a worker thread does not start", 6,
       [] {
         forTest_os_thread_create_fail_nth(2);
         const int r = driver()->Init();
         forTest_os_thread_create_fail_nth(0);
         return r;
       }},
      {"Init", "retried after a worker did not start", 0, [] { return driver()->Init(); }},
      {"Init", "already initialised", 0, [] { return driver()->Init(); }},
      // The kernel executer's second init found its table filled and emptied
      // it: custom operations come back with a Shutdown and an Init.
      {"Shutdown", "initialised, nothing open", 0, [] { return driver()->Shutdown(); }},
      {"Init", "after Shutdown", 0, [] { return driver()->Init(); }},
      {"init_dsp", "already initialised", 0, [] { return int(init_dsp()); }},

      // ---- the initialised driver's queries and unsupported calls ----
      {"GetState", "initialised", 0,
       [] {
         __TuloState s{7};
         return driver()->GetState(&s);
       }},
      {"GetState: state->state", "initialised", 1,
       [] {
         __TuloState s{7};
         driver()->GetState(&s);
         return int(s.state);
       }},
      {"GetState", "null record", 2, [] { return driver()->GetState(nullptr); }},
      {"get_state: state->state", "initialised", 1,
       [] {
         _dev_state s{7};
         get_state(&s);
         return int(s.state);
       }},
      {"GetDeviceHealthState", "null record", 1,
       [] { return driver()->GetDeviceHealthState(nullptr); }},
      {"GetDeviceHealthState", "a record", 0,
       [] {
         TuloDeviceHealthState h{5};
         return driver()->GetDeviceHealthState(&h);
       }},
      {"GetDeviceHealthState: state->health", "a record", 0,
       [] {
         TuloDeviceHealthState h{5};
         driver()->GetDeviceHealthState(&h);
         return int(h.health);
       }},
      {"OpenModel(__ModelPreference)", "always: not supported", 1,
       [&] {
         return driver()->OpenModel(main.model(), &Completions::onOpen, __ModelPreference{},
                                    main.subTask());
       }},
      {"ExecuteReq", "always: not supported", 1,
       [] { return driver()->ExecuteReq(nullptr, nullptr, __RequestPreference{}); }},
      {"DeleteReq", "always", 0, [] { return driver()->DeleteReq(nullptr); }},
      {"delete_req", "always", 0, [] { return int(delete_req(nullptr)); }},
      {"request_done", "always", 0, [] { return int(request_done(0)); }},
      {"dsp::callback", "null pointer", 2, [] { return int(ud::dsp::callback(nullptr, 0, 0)); }},
      {"dsp::callback", "a request id the driver does not hold", 0,
       [] {
         unsigned long unknown = 987654;
         return int(ud::dsp::callback(&unknown, 0, 0));
       }},
      {"execute_req", "blocking, null record", 2,
       [] {
         __TuloRequestOptions blocking{1};
         return int(execute_req(nullptr, &Completions::onRequest, &blocking));
       }},
      {"setBoostMode", "initialised", 0, [] { return dspDriver()->setBoostMode(); }},
      {"resetBoostMode", "initialised", 0, [] { return dspDriver()->resetBoostMode(); }},
      {"ApplyDynamicBoostON", "initialised", 0,
       [] { return dspDriver()->ApplyDynamicBoostON(2); }},
      {"ApplyDynamicBoostOFF", "initialised", 0,
       [] { return dspDriver()->ApplyDynamicBoostOFF(2); }},

      // ---- OpenModel and its completion ----
      {"OpenModel", "null model", 2,
       [&] {
         return driver()->OpenModel(nullptr, &Completions::onOpen, TuloModelOptions{},
                                    main.subTask());
       }},
      {"OpenModel", "null sub-task", 2,
       [&] {
         return driver()->OpenModel(main.model(), &Completions::onOpen, TuloModelOptions{},
                                    nullptr);
       }},
      {"OpenModel", "queued for the open thread", 0,
       [&] {
         opensBefore = Completions::get().openCount();
         return openModel(main);
       }},
      {"open completion", "the graph is loaded", 0,
       [&] {
         std::pair<uint32_t, int> done{};
         if (!Completions::get().waitOpens(opensBefore + 1, &done)) return kNotReached;
         return done.second;
       }},
      {"OpenModel", "an operation id the model does not hold", 1,
       [&] {
         nn::SubTask other = *never.subTask();
         other.operationIds.push_back(99);
         return openModel(never, nullptr, &other);
       }},
      {"OpenModel", "no \"DSP\" operation with a package", 1,
       [&] {
         nn::SubTask other = *never.subTask();
         other.operationIds.clear();
         return openModel(never, nullptr, &other);
       }},
      {"OpenModel", "a custom operation's kernel does not open (already open under the id)", 1,
       [&] {
         if (!opened(withKernel)) return kNotReached;
         const int r = openModel(withKernel);
         return closed(3) ? r : kNotReached;
       }},
      {"OpenModel", "the model's shared memory is not found", 1,
       [&] { return openModel(noSharedMemory); }},
      {"OpenModel", "more feature-map inputs than the inputs less two", 17,
       [] { return openBuilt(*featureMapModel(20, {1, 1, 8, 8}, true)); }},
      {"OpenModel", "a feature map whose height and width both exceed 2000", 17,
       [] { return openBuilt(*featureMapModel(21, {1, 1, 2001, 2001}, false)); }},
      {"open completion", "the DSP refused the load", 1,
       [&] {
         dsp_sim::failCall(dsp_sim::Call::LoadGraph, -5);
         return openCompletion(loadFails);
       }},
      {"open completion", "a mode above the highest", 1,
       [&] { return openCompletion(modeTooHigh); }},

      // ---- ExecuteTask and the request completion ----
      {"ExecuteTask", "queued", 0, [&] { return execute(main, 10, false); }},
      {"request completion", "the queued request ran", 0, [] { return reportOf(10); }},
      {"ExecuteTask", "blocking, executed and reported", 0,
       [&] { return execute(main, 11, true); }},
      {"request completion", "the blocking request ran", 0,
       [] {
         const std::vector<int> r = Completions::get().resultsOf(11);
         return r.empty() ? kNotReached : r.back();
       }},
      {"ExecuteTask", "null sub-task", 2,
       [] {
         std::map<int, __TuloBuffer*> none;
         return driver()->ExecuteTask(nullptr, 2, 12, none, &Completions::onRequest,
                                      __TuloRequestOptions{0}, {});
       }},
      {"ExecuteTask", "a model id never opened", 14,
       [&] {
         return driver()->ExecuteTask(main.subTask(), 999, 13, main.buffers(),
                                      &Completions::onRequest, __TuloRequestOptions{0}, {});
       }},
      {"ExecuteTask", "the request id is still in flight", 1,
       [&] {
         // The done thread is held in request 140's completion, so request 14
         // stays filed behind it.
         HeldCompletions::get().hold();
         if (execute(main, 140, false, &HeldCompletions::onRequest) != 0 ||
             !HeldCompletions::get().waitEntered(1) || execute(main, 14, false) != 0) {
           ADD_FAILURE() << "the requests to hold were not accepted and reported";
           HeldCompletions::get().release();
           return kNotReached;
         }
         const int r = execute(main, 14, false);
         HeldCompletions::get().release();
         return reportOf(140) == 0 && reportOf(14) == 0 ? r : kNotReached;
       }},
      {"ExecuteTask", "an operation id the model does not hold", 1,
       [&] {
         nn::SubTask other = *main.subTask();
         other.operationIds.push_back(99);
         return driver()->ExecuteTask(&other, 2, 15, main.buffers(), &Completions::onRequest,
                                      __TuloRequestOptions{1}, {});
       }},
      {"ExecuteTask", "a custom operation whose kernel is not open", 1,
       [] {
         // An operation the executer does not know stops the open's walk: the
         // known one behind it gets no kernel.
         auto built = buildUnknownThenKnownOperation(sample(22));
         const size_t before = Completions::get().openCount();
         if (openBuilt(*built) != 0 || !Completions::get().waitOpens(before + 1)) {
           return kNotReached;
         }
         const int r = driver()->ExecuteTask(&built->subTask, 22, 16, built->buffers,
                                             &Completions::onRequest, __TuloRequestOptions{1},
                                             {});
         return closed(22) ? r : kNotReached;
       }},
      {"ExecuteTask", "a custom operation before the DSP graph failed", 1,
       [&] {
         if (!opened(preFails)) return kNotReached;
         preFails.fillInput(1);
         return execute(preFails, 17, false);
       }},
      {"ExecuteTask", "blocking: the DSP execution failed", 1,
       [&] {
         dsp_sim::failCall(dsp_sim::Call::ExecuteMsg, -5);
         return execute(main, 18, true);
       }},
      {"request completion", "the queued request's DSP execution failed", 1,
       [&] {
         dsp_sim::failCall(dsp_sim::Call::ExecuteMsg, -5);
         return requestCompletion(main, 19, false);
       }},
      {"request completion", "an after-DSP custom operation failed", 1,
       [&] {
         if (!opened(postFails)) return kNotReached;
         postFails.fillInput(1);
         return requestCompletion(postFails, 20, false);
       }},
      {"ExecuteTask", "an output of the DSP operation has no buffer", 16,
       [&] {
         std::map<int, __TuloBuffer*> buffers = main.buffers();
         buffers.erase(main.dspOutput());
         return execute(main, 21, true, &Completions::onRequest, &buffers);
       }},
      {"ExecuteTask", "no device memory behind a buffer", 16,
       [&] {
         std::map<int, __TuloBuffer*> buffers = main.buffers();
         static std::vector<uint8_t> plain(4 * 64);
         static __TuloBuffer plainBuffer{plain.data(), static_cast<uint32_t>(plain.size())};
         buffers[main.dspOutput()] = &plainBuffer;
         return execute(main, 22, true, &Completions::onRequest, &buffers);
       }},
      {"ExecuteTask", "its model's close is under way", 14,
       [&] {
         runCloseUnderWay();
         return closeUnderWay.executeWhileClosing;
       }},

      // ---- CloseModel ----
      {"CloseModel", "another close of the id is under way", 14,
       [&] {
         runCloseUnderWay();
         return closeUnderWay.secondClose;
       }},
      {"CloseModel", "closed once the model's request in flight was reported", 0,
       [&] {
         runCloseUnderWay();
         return closeUnderWay.firstClose;
       }},
      {"CloseModel", "closed", 0, [&] { return driver()->CloseModel(2); }},
      {"ExecuteTask", "a closed model", 14, [&] { return execute(main, 30, false); }},
      {"CloseModel", "an id the driver has no model for (the DSP close refuses)", 1,
       [] { return driver()->CloseModel(2); }},
      {"CloseModel", "a model whose DSP open failed", 0, [] { return driver()->CloseModel(6); }},
      {"CloseModel", "the DSP closed an id the driver had no model for", 14,
       [&] {
         ud::dsp::dsp_model_info_t& record = *directRecord;
         record.id = 14;
         record.subTaskId = 1;
         record.model_addr = const_cast<uint8_t*>(directPackage.data());
         record.model_size = static_cast<uint32_t>(directPackage.size());
         record.input_count = 1;
         record.output_count = 1;
         const size_t before = Completions::get().openCount();
         std::pair<uint32_t, int> done{};
         if (open_model(&record, &Completions::onOpen, nullptr) != 0 ||
             !Completions::get().waitOpens(before + 1, &done) || done.second != 0) {
           ADD_FAILURE() << "the pipeline did not open model 14";
           return kNotReached;
         }
         return driver()->CloseModel(14);
       }},
      {"CloseModel", "from a completion while the model's request is in flight", 0,
       [&] {
         if (!opened(nested)) return kNotReached;
         gNestedCloseId = 10;
         gNestedResult = kNotReached;
         if (execute(nested, 40, false, &closeFromCompletion) != 0 || reportOf(40) != 0) {
           return kNotReached;
         }
         // The model's last request closes it once reported.
         if (!until(14, [&] { return execute(nested, 41, false); })) {
           ADD_FAILURE() << "model 10 stayed open after its deferred close";
         }
         return gNestedResult.load();
       }},

      // ---- Shutdown ----
      {"Shutdown", "called from a completion function", 1,
       [&] {
         if (!opened(shutdownNested)) return kNotReached;
         gNestedResult = kNotReached;
         if (execute(shutdownNested, 50, false, &shutdownFromCompletion) != 0 ||
             reportOf(50) != 0) {
           return kNotReached;
         }
         return gNestedResult.load();
       }},
      {"OpenModel", "while Shutdown runs", 6,
       [&] {
         runShutdownUnderWay();
         return shutdownUnderWay.open;
       }},
      {"ExecuteTask", "Shutdown is under way", 6,
       [&] {
         runShutdownUnderWay();
         return shutdownUnderWay.execute;
       }},
      {"CloseModel", "Shutdown is under way", 6,
       [&] {
         runShutdownUnderWay();
         return shutdownUnderWay.close;
       }},
      {"Shutdown", "stopped and released", 0,
       [&] {
         runShutdownUnderWay();
         return shutdownUnderWay.shutdown;
       }},

      // ---- after Shutdown ----
      {"Shutdown", "a second time", 0, [] { return driver()->Shutdown(); }},
      {"OpenModel", "after Shutdown", 6, [&] { return openModel(main); }},
      {"ExecuteTask", "after Shutdown: no model is open", 14,
       [&] { return execute(postFails, 60, false); }},
      {"CloseModel", "after Shutdown (the DSP close refuses)", 1,
       [] { return driver()->CloseModel(5); }},
      {"GetState: state->state", "after Shutdown", 0,
       [] {
         __TuloState s{7};
         driver()->GetState(&s);
         return int(s.state);
       }},
      {"setBoostMode", "after Shutdown (the adaptor stays)", 0,
       [] { return dspDriver()->setBoostMode(); }},
      {"resetBoostMode", "after Shutdown (the adaptor stays)", 0,
       [] { return dspDriver()->resetBoostMode(); }},
      {"reset_boost_mode", "after Shutdown (the adaptor stays)", 0,
       [] { return int(reset_boost_mode()); }},
  };

  for (const Row& row : rows) {
    watch.at(0, row.situation);
    const int got = row.drive();
    if (got == kNotReached) {
      ADD_FAILURE() << row.entry << ", " << row.situation
                    << ": the situation could not be set up (see above)";
      continue;
    }
    EXPECT_EQ(got, row.documented) << row.entry << ", " << row.situation << ": documented "
                                   << row.documented << ", returned " << got;
  }
  watch.at(0, "after the table");

  EXPECT_EQ(dsp_sim::loadedCount(), 0u) << "a graph is still loaded";
  EXPECT_EQ(dsp_sim::deviceRefs(), 0) << "a device reference is still held";
  EXPECT_EQ(forTest_tulo_mem_live_count(), memoryBefore) << "device memory was not given back";
}

}  // namespace
}  // namespace test
}  // namespace tulo
