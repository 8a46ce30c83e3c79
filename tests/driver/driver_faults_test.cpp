// Fault injection over whole open-execute-close cycles: whatever the DSP
// layer or the device-memory allocator refuses, the host is told, nothing is
// left behind, and the next cycle works.
#include "tests/driver/driver_fixture.h"

namespace tulo {
namespace test {
namespace {

struct CycleOutcome {
  CallOutcome open;
  CallOutcome queued;    // the queued request, when the open completed
  CallOutcome blocking;  // the blocking request, when the open completed

  // -1 while no open completion came.
  int openResult() const { return open.completed ? open.result : -1; }
  // Every accepted open and request reached the host; when not, which did not.
  ::testing::AssertionResult told() const {
    for (const CallOutcome* o : {&open, &queued, &blocking}) {
      if (!o->call.empty() && !o->told()) return ::testing::AssertionFailure() << o->describe();
    }
    return ::testing::AssertionSuccess();
  }
};

class DriverFaultTest : public DriverTest {
 protected:
  // One open, a queued and a blocking request, and a close of `m`.
  CycleOutcome cycle(SampleModel& m, uint64_t firstRequest) {
    CycleOutcome o;
    o.open = openModel(m);
    if (!o.open.completed) return o;
    m.fillInput(static_cast<uint32_t>(firstRequest));
    o.queued = request(m, firstRequest, false);
    o.blocking = request(m, firstRequest + 1, true);
    if (o.openResult() != 0) {
      // A model whose open failed runs nothing, and says so.
      EXPECT_FALSE(o.queued.succeeded()) << o.queued.describe();
      EXPECT_FALSE(o.blocking.succeeded()) << o.blocking.describe();
    }
    int c = driver()->CloseModel(m.model()->modelId);
    if (c != 0) {
      // A close refused by the DSP leaves the model open: the next try
      // closes it.
      EXPECT_EQ(c, 1);
      EXPECT_EQ(driver()->CloseModel(m.model()->modelId), 0);
    }
    return o;
  }
};

TEST_F(DriverFaultTest, EveryDspCallFailingInTurn) {
  const dsp_sim::Call calls[] = {dsp_sim::Call::CreateDevice,  dsp_sim::Call::LoadGraph,
                                 dsp_sim::Call::ExecuteMsg,    dsp_sim::Call::UnloadGraph,
                                 dsp_sim::Call::ReleaseDevice, dsp_sim::Call::EnableBoost,
                                 dsp_sim::Call::DisableBoost};
  uint32_t id = 100;
  uint64_t req = 1000;
  for (dsp_sim::Call call : calls) {
    for (int nth = 1; nth <= 2; ++nth) {
      SCOPED_TRACE(::testing::Message() << "call " << static_cast<int>(call) << " nth " << nth);
      SampleConfig config;
      config.modelId = id++;
      config.pre = config.post = true;
      config.mode = 1;  // a boost mode, so the boost calls are made too
      SampleModel m(config);
      dsp_sim::failCall(call, -5, nth);
      CycleOutcome o = cycle(m, req);
      req += 2;
      EXPECT_TRUE(o.told());
      EXPECT_TRUE(completed(o.open));
      EXPECT_EQ(dsp_sim::loadedCount(), 0u);
      // A failed release is only logged, so the simulator still counts it.
      if (call != dsp_sim::Call::ReleaseDevice) {
        EXPECT_EQ(dsp_sim::deviceRefs(), 0);
      }
      dsp_sim::reset();  // drop a fault the cycle did not reach
      // A normal cycle right after works and computes the right output.
      SampleModel again(config);
      CycleOutcome ok = cycle(again, req);
      req += 2;
      EXPECT_TRUE(ok.told());
      EXPECT_TRUE(completedWith(ok.open, 0));
      EXPECT_TRUE(completedWith(ok.queued, 0));
      EXPECT_TRUE(completedWith(ok.blocking, 0));
      std::string why;
      EXPECT_TRUE(again.checkResult(&why)) << why;
    }
  }
}

TEST_F(DriverFaultTest, DeviceMemoryFailingAtEachPosition) {
  uint32_t id = 200;
  uint64_t req = 5000;
  // The sample model's open allocates a handful of buffers; go past them so
  // the last rounds see no failure at all.
  for (int nth = 1; nth <= 8; ++nth) {
    SCOPED_TRACE(nth);
    SampleConfig config;
    config.modelId = id++;
    config.pre = true;
    SampleModel m(config);  // the host's own buffers are allocated before the fault
    const size_t live = forTest_tulo_mem_live_count();
    forTest_tulo_mem_fail_nth(nth);
    CycleOutcome o = cycle(m, req);
    req += 2;
    forTest_tulo_mem_fail_nth(0);
    EXPECT_TRUE(o.told());
    if (o.openResult() == 0) {
      EXPECT_TRUE(completedWith(o.queued, 0));
      EXPECT_TRUE(completedWith(o.blocking, 0));
    }
    EXPECT_EQ(forTest_tulo_mem_live_count(), live) << "device memory of the cycle leaked";
    EXPECT_EQ(dsp_sim::loadedCount(), 0u);
    EXPECT_EQ(dsp_sim::deviceRefs(), 0);
    SampleModel again(config);
    CycleOutcome ok = cycle(again, req);
    req += 2;
    EXPECT_TRUE(completedWith(ok.open, 0));
    EXPECT_TRUE(completedWith(ok.queued, 0));
  }
}

}  // namespace
}  // namespace test
}  // namespace tulo
