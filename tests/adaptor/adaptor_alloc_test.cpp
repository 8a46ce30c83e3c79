// Heap allocations of the execute path, counted over the whole program
// (tests/support/alloc_counter.h, so only in builds without a sanitizer): in
// steady state an execution through the adaptor allocates exactly what the
// bare DSP call on the same record allocates.
#include "tests/adaptor/adaptor_fixture.h"
#include "tests/support/alloc_counter.h"

namespace tulo {
namespace test {
namespace {

using AdaptorAllocations = AdaptorTest;

// DEBUG lines are not loggable while it lives (INFO lines still are).
class DebugOff {
 public:
  DebugOff() { __android_log_set_minimum_priority(ANDROID_LOG_INFO); }
  ~DebugOff() { __android_log_set_minimum_priority(ANDROID_LOG_DEBUG); }
};

TEST_F(AdaptorAllocations, ExecutionsAllocateOnlyWhatTheDspCallDoes) {
  if (!allocationCounting()) GTEST_SKIP() << "allocations are counted only without a sanitizer";
  const uint64_t before = allocationCount();
  void* volatile block = std::malloc(8);
  std::free(block);
  ASSERT_EQ(before + 1, allocationCount()) << "the counter does not see malloc";
  DebugOff debugOff;
  // The simulator's journal is a ring that grows up to its capacity; another
  // model fills it first, so the simulator allocates alike on every call.
  std::vector<uint8_t> pb = copyPackage(kIoBytes);
  auto b = modelRecord(pb, 8);
  ASSERT_EQ(0, adaptor.dspOpenModel(b.get()));
  Request rb(b.get(), 0);
  for (uint64_t i = 0; i < dsp_sim::kJournalCapacity; ++i) {
    rb.req.reqId = i;
    ASSERT_EQ(0, adaptor.dspExecuteReq(&rb.req)) << i;
  }

  // IN (dsp 0), WEIGHT (dsp 1), OUT (dsp 2), TEMP (dsp 3); graph ID 0x2A.
  std::vector<uint8_t> pa = addPackage(2);
  auto a = modelRecord(pa, 7);
  ASSERT_EQ(0, adaptor.dspOpenModel(a.get()));
  Request ra(a.get(), 0);
  const size_t bytes = sizeof(ivo_v3_execute_msg_info) + 4 * sizeof(ivo_v3_param);
  std::unique_ptr<ivo_v3_execute_msg_info, decltype(&std::free)> msg(
      static_cast<ivo_v3_execute_msg_info*>(std::calloc(1, bytes)), &std::free);
  ASSERT_NE(nullptr, msg);
  msg->MSG_ID = 0x2A;
  msg->n_update_param = 4;
  msg->param[0] = dsp_sim::memorySlot(IVO_PARAM_TYPE_BUFFER, 0, kIoBytes, ra.in.mem.fd);
  msg->param[1] = dsp_sim::notUpdatedSlot();
  msg->param[2] = dsp_sim::memorySlot(IVO_PARAM_TYPE_BUFFER, 2, kIoBytes, ra.out.mem.fd);
  msg->param[3] = dsp_sim::notUpdatedSlot();
  // The simulator maps the memory of a graph and its buffers on first use.
  ASSERT_EQ(0, dal::ExecuteMsg(*msg, 0, 0, nullptr)) << dsp_sim::lastError();

  constexpr int kCalls = 100;
  uint64_t start = allocationCount();
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(0, dal::ExecuteMsg(*msg, 0, 0, nullptr));
  const uint64_t bare = allocationCount() - start;
  // From the model's first request on.
  start = allocationCount();
  for (int i = 0; i < kCalls; ++i) {
    ra.req.reqId = static_cast<uint64_t>(i);
    ASSERT_EQ(0, adaptor.dspExecuteReq(&ra.req)) << i;
  }
  const uint64_t throughAdaptor = allocationCount() - start;
  EXPECT_EQ(bare, throughAdaptor) << "allocations in " << kCalls << " executions";
  EXPECT_TRUE(ra.outputIsInputPlus(2));

  EXPECT_EQ(0, adaptor.dspCloseModel(7, 0));
  EXPECT_EQ(0, adaptor.dspCloseModel(8, 0));
  expectNothingHeld(4);
}

}  // namespace
}  // namespace test
}  // namespace tulo
