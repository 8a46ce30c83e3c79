#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/host/dsp_sim_fixture.h"

namespace {

using dsp_sim::Call;
using dsp_sim::GraphBuilder;
using tulo::test::ExecRecord;
using tulo::test::LoadRecord;
using tulo::test::SimModel;

class DspSimTest : public ::testing::Test {
 protected:
  void SetUp() override { dsp_sim::reset(); }
  void TearDown() override { dsp_sim::reset(); }

  // Loads `model` on a freshly created device.
  void loadOrFail(SimModel& model) {
    ASSERT_EQ(dal::CreateDevice(), 0);
    LoadRecord r = model.load();
    ASSERT_EQ(dal::LoadGraph(model.kernels, *r, 0, 0, nullptr), 0) << dsp_sim::lastError();
  }
};

TEST_F(DspSimTest, GraphMovesInputBytesIntoTheOutputBuffer) {
  // in + 5 -> scratch, scratch -> out: two steps through a scratch parameter.
  SimModel m(GraphBuilder().addConst(0, 3, 5).copy(3, 2).build());
  loadOrFail(m);
  ExecRecord e = m.execute();
  ASSERT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0) << dsp_sim::lastError();
  for (uint32_t i = 0; i < SimModel::kBytes; ++i) {
    ASSERT_EQ(m.out.bytes()[i], static_cast<uint8_t>(i + 5)) << "byte " << i;
  }
}

TEST_F(DspSimTest, GraphReadsConstantsAndFills) {
  SimModel m(GraphBuilder().fill(2, 0xEE).copy(1, 2).build());
  loadOrFail(m);
  ExecRecord e = m.execute();
  ASSERT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0) << dsp_sim::lastError();
  EXPECT_EQ(std::memcmp(m.out.bytes(), m.weight.bytes(), SimModel::kBytes), 0);
  SimModel f(GraphBuilder().fill(2, 0xEE).build());
  dsp_sim::reset();
  loadOrFail(f);
  ExecRecord e2 = f.execute();
  ASSERT_EQ(dal::ExecuteMsg(*e2, 0, 0, nullptr), 0);
  EXPECT_EQ(f.out.bytes()[0], 0xEE);
  EXPECT_EQ(f.out.bytes()[SimModel::kBytes - 1], 0xEE);
}

TEST_F(DspSimTest, RefusesLoadRecordsADspWouldRefuse) {
  SimModel m(GraphBuilder().copy(0, 2).build());
  struct Case {
    const char* what;
    std::function<void(ivo_v3_load_graph_info&, std::vector<dal::KernelBinInfo>&)> change;
    int code;
  } cases[] = {
      {"fd that does not exist", [](auto& r, auto&) { r.param[2].fd = 9999; },
       dsp_sim::E_BAD_FD},
      {"size beyond the memory behind the fd",
       [&](auto& r, auto&) { r.param[2].size = static_cast<uint32_t>(m.weight.mem.size + 1); }, dsp_sim::E_RANGE},
      {"graph size beyond its memory", [&](auto& r, auto&) { r.param[0].size = static_cast<uint32_t>(m.graph.mem.size + 1); },
       dsp_sim::E_RANGE},
      {"graph ID kind 0xC", [](auto& r, auto&) { r.graph_id = 0x1C; }, dsp_sim::E_INVALID},
      {"graph ID slot 0", [](auto& r, auto&) { r.graph_id = 0xA; }, dsp_sim::E_INVALID},
      {"graph ID with high bits", [](auto& r, auto&) { r.graph_id = 0x1001A; },
       dsp_sim::E_INVALID},
      {"n_tsgd 2", [](auto& r, auto&) { r.n_tsgd = 2; }, dsp_sim::E_INVALID},
      {"n_kernel differs from the list", [](auto& r, auto&) { r.n_kernel = 1; },
       dsp_sim::E_INVALID},
      {"empty kernel path",
       [](auto& r, auto& k) {
         k.resize(1);
         r.n_kernel = 1;
       },
       dsp_sim::E_INVALID},
      {"slot idx out of order", [](auto& r, auto&) { r.param[2].idx = 5; },
       dsp_sim::E_INVALID},
      {"bound buffer type at load", [](auto& r, auto&) { r.param[2].type = 2; },
       dsp_sim::E_INVALID},
      {"input placeholder with an fd", [](auto& r, auto&) { r.param[1].fd = 3; },
       dsp_sim::E_INVALID},
      {"memory fields not 2/2/0/1", [](auto& r, auto&) { r.param[4].mem_attr = 1; },
       dsp_sim::E_INVALID},
      {"slot 0 is not a graph", [](auto& r, auto&) { r.param[0].type = 1; },
       dsp_sim::E_INVALID},
      {"slot 0 holds no graph", [](auto& r, auto&) { r.param[0].fd = r.param[2].fd; },
       dsp_sim::E_INVALID},
      {"graph names a parameter the record lacks", [](auto& r, auto&) { r.n_param = 2; },
       dsp_sim::E_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dsp_sim::reset();
    ASSERT_EQ(dal::CreateDevice(), 0);
    LoadRecord r = m.load();
    std::vector<dal::KernelBinInfo> kernels;
    c.change(*r, kernels);
    EXPECT_EQ(dal::LoadGraph(kernels, *r, 0, 0, nullptr), c.code) << dsp_sim::lastError();
    EXPECT_FALSE(dsp_sim::isLoaded(r->graph_id));
  }
}

TEST_F(DspSimTest, LoadNeedsADeviceAndAFreeGraphId) {
  SimModel m(GraphBuilder().copy(0, 2).build());
  LoadRecord r = m.load();
  EXPECT_EQ(dal::LoadGraph(m.kernels, *r, 0, 0, nullptr), dsp_sim::E_NO_DEVICE);
  ASSERT_EQ(dal::CreateDevice(), 0);
  EXPECT_EQ(dal::LoadGraph(m.kernels, *r, 1, 0, nullptr), dsp_sim::E_INVALID);
  ASSERT_EQ(dal::LoadGraph(m.kernels, *r, 0, 0, nullptr), 0);
  EXPECT_EQ(dal::LoadGraph(m.kernels, *r, 0, 0, nullptr), dsp_sim::E_EXISTS);
  EXPECT_TRUE(dsp_sim::isLoaded(SimModel::kGid));
  EXPECT_EQ(dsp_sim::loadedCount(), 1u);
}

TEST_F(DspSimTest, RefusesExecuteRecordsADspWouldRefuse) {
  SimModel m(GraphBuilder().copy(0, 2).build());
  loadOrFail(m);
  struct Case {
    const char* what;
    std::function<void(ivo_v3_execute_msg_info&)> change;
    int code;
  } cases[] = {
      {"graph not loaded", [](auto& e) { e.MSG_ID = 0x2A; }, dsp_sim::E_NO_GRAPH},
      {"slot count differs", [](auto& e) { e.n_update_param = 3; }, dsp_sim::E_INVALID},
      {"input left unbound", [](auto& e) { e.param[0] = dsp_sim::notUpdatedSlot(); },
       dsp_sim::E_INVALID},
      {"constant slot bound",
       [&](auto& e) { e.param[1] = dsp_sim::memorySlot(2, 1, 64, m.in.mem.fd); },
       dsp_sim::E_INVALID},
      {"buffer fd that does not exist", [](auto& e) { e.param[2].fd = 9999; },
       dsp_sim::E_BAD_FD},
      {"buffer size beyond its memory", [&](auto& e) { e.param[0].size = static_cast<uint32_t>(m.in.mem.size + 1); },
       dsp_sim::E_RANGE},
      {"bound slot with the wrong idx", [](auto& e) { e.param[2].idx = 0; },
       dsp_sim::E_INVALID},
      {"slot not updated with idx 0", [](auto& e) { e.param[1].idx = 0; },
       dsp_sim::E_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExecRecord e = m.execute();
    c.change(*e);
    EXPECT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), c.code) << dsp_sim::lastError();
  }
  std::memset(m.out.bytes(), 0, SimModel::kBytes);
  ExecRecord ok = m.execute();
  EXPECT_EQ(dal::ExecuteMsg(*ok, 0, 0, nullptr), 0) << "refusals left the graph usable";
  EXPECT_EQ(m.out.bytes()[9], 9);
}

TEST_F(DspSimTest, ExecuteNoticesMemoryReleasedBeforeUnload) {
  SimModel m(GraphBuilder().copy(1, 2).build());
  loadOrFail(m);
  m.weight.release();
  ExecRecord e = m.execute();
  EXPECT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), dsp_sim::E_BAD_FD);
}

TEST_F(DspSimTest, UnloadAndReleaseRefuseWhatIsNotThere) {
  SimModel m(GraphBuilder().copy(0, 2).build());
  loadOrFail(m);
  EXPECT_EQ(dal::UnloadGraph(SimModel::kGid), 0);
  EXPECT_EQ(dal::UnloadGraph(SimModel::kGid), dsp_sim::E_NO_GRAPH);
  ExecRecord e = m.execute();
  EXPECT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), dsp_sim::E_NO_GRAPH);
  EXPECT_EQ(dsp_sim::deviceRefs(), 1);
  EXPECT_EQ(dal::ReleaseDevice(), 0);
  EXPECT_EQ(dal::ReleaseDevice(), dsp_sim::E_NO_DEVICE);
  EXPECT_EQ(dsp_sim::deviceRefs(), 0);
}

TEST_F(DspSimTest, InjectedFaultHitsTheChosenCallAndIsJournaled) {
  SimModel m(GraphBuilder().copy(0, 2).build());
  loadOrFail(m);
  dsp_sim::failCall(Call::ExecuteMsg, 77, 2);
  ExecRecord e = m.execute();
  EXPECT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0);
  EXPECT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 77);
  EXPECT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0);

  dsp_sim::failCall(Call::UnloadGraph, 5);
  EXPECT_EQ(dal::UnloadGraph(SimModel::kGid), 5);
  EXPECT_TRUE(dsp_sim::isLoaded(SimModel::kGid)) << "a failed call has no effect";

  const auto j = dsp_sim::journal();
  ASSERT_EQ(j.size(), 6u);
  EXPECT_EQ(j[0].call, Call::CreateDevice);
  EXPECT_EQ(j[1].call, Call::LoadGraph);
  EXPECT_EQ(j[1].graphId, SimModel::kGid);
  EXPECT_EQ(j[3].result, 77);
  EXPECT_EQ(j[5].call, Call::UnloadGraph);
  EXPECT_EQ(j[5].result, 5);
  EXPECT_EQ(dsp_sim::countCalls(Call::ExecuteMsg), 3u);
}

TEST_F(DspSimTest, BoostFollowsTheLastSwitch) {
  EXPECT_FALSE(dsp_sim::boostOn());
  EXPECT_EQ(dal::EnableBoost(), 0);
  EXPECT_TRUE(dsp_sim::boostOn());
  dsp_sim::failCall(Call::DisableBoost, 3);
  EXPECT_EQ(dal::DisableBoost(), 3);
  EXPECT_TRUE(dsp_sim::boostOn());
  EXPECT_EQ(dal::DisableBoost(), 0);
  EXPECT_FALSE(dsp_sim::boostOn());
}

TEST_F(DspSimTest, ArchitectureComesFromTheEnvironment) {
  unsetenv("IVO_DSP_ARCH");
  EXPECT_NE(ivo_get_arch_from_env(), 0);
  setenv("IVO_DSP_ARCH", "v3", 1);
  EXPECT_EQ(ivo_get_arch_from_env(), 0);
  unsetenv("IVO_DSP_ARCH");
}

}  // namespace
