/*
 * Drives a simulated DSP through its dal:: calls and checks what comes back: result codes, output
 * bytes, the journal of calls, log lines and simulated timing. The usual path creates a device,
 * loads a small graph built with GraphBuilder and held by a SimModel, binds memory by fd in an
 * execute record, and executes it. The simulator's state is global to the process, so the fixture
 * resets it around each test, and table-driven tests reset it again between cases where a loaded
 * graph or a setting would carry over. Memfd supplies memory whose fd can be closed, or its number
 * reused, while the test still sees the bytes. Later tests turn on simulated execution time and
 * check it with threads and a steady clock.
 */
#include <android/log.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/dsp_sim_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/watchdog.h"

namespace {

using dsp_sim::Call;
using dsp_sim::GraphBuilder;
using tulo::test::DeviceBuffer;
using tulo::test::ExecRecord;
using tulo::test::LoadRecord;
using tulo::test::LogCapture;
using tulo::test::SimModel;

// Memory behind an fd of a chosen number, with a view of its own that
// outlives the fd, so a test can see what became of memory after its fd is
// closed.
class Memfd {
 public:
  // `at` >= 0 puts the memory at that fd number (which must be free).
  explicit Memfd(uint64_t size, int at = -1) : mSize(size) {
    // Setup failures abort because gtest's fatal assertions cannot be used in a constructor, which
    // has no return value to leave by.
    fd = memfd_create("dal_sim_test", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
    // The kernel hands out the lowest free number, so fd may already equal `at`. Then dup2 would
    // change nothing and the close below would shut the only fd, hence the second condition. dup2
    // also silently closes whatever holds the target number, which is why that number must be
    // free.
    if (at >= 0 && at != fd) {
      if (dup2(fd, at) != at) std::abort();
      close(fd);
      fd = at;
    }
    // MAP_SHARED makes this view and any other mapping of the fd show the same bytes. The mapping
    // also keeps the memory alive after the fd is closed.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) std::abort();
    mBytes = static_cast<uint8_t*>(p);
  }
  ~Memfd() {
    closeFd();
    munmap(mBytes, mSize);
  }
  // A copy would close the same fd and unmap the same view a second time.
  Memfd(const Memfd&) = delete;
  Memfd& operator=(const Memfd&) = delete;
  void closeFd() {
    if (fd >= 0) close(fd);
    // Forgetting the number makes a second call do nothing. Otherwise the destructor would close a
    // number that may by then belong to other memory, as happens on purpose in the test that
    // reuses fds.
    fd = -1;
  }
  uint8_t* bytes() const { return mBytes; }

  // Tests put this number straight into record slots; it is -1 once closed.
  int fd = -1;

 private:
  // Length of the view, fixed at construction. Growing the memory with ftruncate does not extend
  // it, so a test that does so has to map the new part itself.
  uint64_t mSize;
  uint8_t* mBytes = nullptr;
};

class DspSimTest : public ::testing::Test {
 protected:
  // Resetting before as well as after keeps a test independent of anything done outside this
  // fixture. A reset drops loaded graphs, device references, kept mappings and journal entries,
  // and takes the execution time from the environment again.
  void SetUp() override { dsp_sim::reset(); }
  void TearDown() override { dsp_sim::reset(); }

  // Loads `model` on a freshly created device.
  void loadOrFail(SimModel& model) {
    // Leaves one device reference and two journal entries, CreateDevice and LoadGraph, which later
    // counts and indexes build on. A failed ASSERT here returns from this helper only, so the
    // calling test goes on and fails at its next step.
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
    // The model's input holds i at byte i, so byte 0 must come out as 5 and byte 9 as 14.
    ASSERT_EQ(m.out.bytes()[i], static_cast<uint8_t>(i + 5)) << "byte " << i;
  }
}

TEST_F(DspSimTest, GraphReadsConstantsAndFills) {
  // Both steps write parameter 2, so their order shows: the constant has to replace the fill. Were
  // they run the other way round, 0xEE would be left in the output.
  SimModel m(GraphBuilder().fill(2, 0xEE).copy(1, 2).build());
  loadOrFail(m);
  ExecRecord e = m.execute();
  ASSERT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0) << dsp_sim::lastError();
  EXPECT_EQ(std::memcmp(m.out.bytes(), m.weight.bytes(), SimModel::kBytes), 0);
  SimModel f(GraphBuilder().fill(2, 0xEE).build());
  // Both models load under the same graph ID, so without this reset the second load would be
  // refused with E_EXISTS.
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
    // Each change spoils one thing in a good record. In a load record slot 0 is the graph itself,
    // so graph parameter n sits in param[n + 1]: the input in param[1], the constant in param[2].
    // With n_param = 2 only the graph and the input remain, and the copy into parameter 2 names a
    // slot that is gone.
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
         // One default entry with a matching n_kernel gets past the count check, leaving the empty
         // path as the reason for refusal.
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
    // Starting each case afresh keeps a load that wrongly succeeded from turning the next case's
    // result into E_EXISTS.
    dsp_sim::reset();
    ASSERT_EQ(dal::CreateDevice(), 0);
    LoadRecord r = m.load();
    std::vector<dal::KernelBinInfo> kernels;
    c.change(*r, kernels);
    EXPECT_EQ(dal::LoadGraph(kernels, *r, 0, 0, nullptr), c.code) << dsp_sim::lastError();
    // A refusal must leave nothing behind. The ID is read from the record because some cases
    // change it.
    EXPECT_FALSE(dsp_sim::isLoaded(r->graph_id));
  }
}

TEST_F(DspSimTest, LoadNeedsADeviceAndAFreeGraphId) {
  SimModel m(GraphBuilder().copy(0, 2).build());
  LoadRecord r = m.load();
  EXPECT_EQ(dal::LoadGraph(m.kernels, *r, 0, 0, nullptr), dsp_sim::E_NO_DEVICE);
  ASSERT_EQ(dal::CreateDevice(), 0);
  // The same record with a nonzero third argument is refused. The load that follows succeeds,
  // which shows that neither refusal so far has taken the graph ID.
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
    // Execute records have no graph slot, so here param[0] is the input, param[1] the constant and
    // param[2] the output, one lower than in the load record.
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
    // The graph stays loaded across the cases while the record is built anew, so one case's change
    // cannot leak into the next.
    ExecRecord e = m.execute();
    c.change(*e);
    EXPECT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), c.code) << dsp_sim::lastError();
  }
  // Cleared so that the 9 found below can only come from the execution that follows, not from an
  // earlier one that should have been refused.
  std::memset(m.out.bytes(), 0, SimModel::kBytes);
  ExecRecord ok = m.execute();
  EXPECT_EQ(dal::ExecuteMsg(*ok, 0, 0, nullptr), 0) << "refusals left the graph usable";
  EXPECT_EQ(m.out.bytes()[9], 9);
}

TEST_F(DspSimTest, ExecuteNoticesMemoryReleasedBeforeUnload) {
  SimModel m(GraphBuilder().copy(1, 2).build());
  loadOrFail(m);
  // The execute record leaves the constant's slot marked as not updated, so its fd is the one
  // given at load. The refusal shows that this fd is still looked at on execution and that the
  // constant was not simply copied when the graph was loaded.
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
  // Unloading the graph does not give up the device: the reference taken by loadOrFail is still
  // held and needs its own release.
  EXPECT_EQ(dsp_sim::deviceRefs(), 1);
  EXPECT_EQ(dal::ReleaseDevice(), 0);
  EXPECT_EQ(dal::ReleaseDevice(), dsp_sim::E_NO_DEVICE);
  EXPECT_EQ(dsp_sim::deviceRefs(), 0);
}

TEST_F(DspSimTest, InjectedFaultHitsTheChosenCallAndIsJournaled) {
  SimModel m(GraphBuilder().copy(0, 2).build());
  loadOrFail(m);
  // The last argument picks which coming call fails, counted from here. With 2 the first execution
  // passes, the second returns 77 and the third passes again, since a fault is used up once it has
  // hit. Left out, it means the next call.
  dsp_sim::failCall(Call::ExecuteMsg, 77, 2);
  ExecRecord e = m.execute();
  EXPECT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0);
  EXPECT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 77);
  EXPECT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0);

  dsp_sim::failCall(Call::UnloadGraph, 5);
  EXPECT_EQ(dal::UnloadGraph(SimModel::kGid), 5);
  EXPECT_TRUE(dsp_sim::isLoaded(SimModel::kGid)) << "a failed call has no effect";

  const auto j = dsp_sim::journal();
  // Six entries: CreateDevice, LoadGraph, three ExecuteMsg and UnloadGraph. That puts the failed
  // second execution at index 3 and shows that injected failures are journaled like other calls.
  ASSERT_EQ(j.size(), 6u);
  EXPECT_EQ(j[0].call, Call::CreateDevice);
  EXPECT_EQ(j[1].call, Call::LoadGraph);
  EXPECT_EQ(j[1].graphId, SimModel::kGid);
  EXPECT_EQ(j[3].result, 77);
  EXPECT_EQ(j[5].call, Call::UnloadGraph);
  EXPECT_EQ(j[5].result, 5);
  EXPECT_EQ(dsp_sim::countCalls(Call::ExecuteMsg), 3u);
}

TEST_F(DspSimTest, FdClosedAndReusedForOtherMemoryIsSeenAsNew) {
  // out = in + 1. The execution before the swap leaves both memories mapped
  // in the simulator; the one after must reach the memory the fd names now.
  struct Case {
    const char* what;
    bool swapInput;  // else the output's fd is swapped
    // The sizes are 64 and 12288 bytes, so the swap is tried with memory that stays the same size,
    // grows and shrinks. With equal sizes, comparing sizes alone could not reveal the change.
    uint64_t oldSize;
    uint64_t newSize;
  } cases[] = {
      {"input, same size", true, SimModel::kBytes, SimModel::kBytes},
      {"input, larger memory", true, SimModel::kBytes, 3 * 4096},
      {"input, smaller memory", true, 3 * 4096, SimModel::kBytes},
      {"output, same size", false, SimModel::kBytes, SimModel::kBytes},
      {"output, larger memory", false, SimModel::kBytes, 3 * 4096},
      {"output, smaller memory", false, 3 * 4096, SimModel::kBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dsp_sim::reset();
    SimModel m(GraphBuilder().addConst(0, 2, 1).build());
    loadOrFail(m);
    ExecRecord e = m.execute();
    // Slot numbers of the execute record: 0 is the input, 2 the output.
    const int slot = c.swapInput ? 0 : 2;

    Memfd old(c.oldSize);
    const int fd = old.fd;
    // Serves as input when the input is swapped. In the output cases the execution simply writes
    // over it.
    for (uint32_t i = 0; i < SimModel::kBytes; ++i) old.bytes()[i] = static_cast<uint8_t>(50 + i);
    e->param[slot].fd = fd;
    ASSERT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0) << dsp_sim::lastError();
    const uint8_t* firstOut = c.swapInput ? m.out.bytes() : old.bytes();
    // Byte 7 of the first result is 50 + 7 + 1 = 58 when `old` is the input, and 0 + 7 + 1 = 8
    // when the model's own input is used.
    const uint8_t firstIn = c.swapInput ? 50 : 0;
    ASSERT_EQ(firstOut[7], static_cast<uint8_t>(firstIn + 7 + 1));
    // Input and output must both be mapped by now. Without a kept mapping of the old memory, the
    // rest of the case would prove nothing.
    ASSERT_GE(dsp_sim::cachedMappings(), 2u);

    old.closeFd();
    // Zeroed through the view that outlives the fd, so use of the stale mapping becomes visible: a
    // stale input would give 1 in each output byte instead of 101 + i, and a stale output would
    // leave nonzero bytes here.
    std::memset(old.bytes(), 0, SimModel::kBytes);
    // Different memory under the same fd number. The record `e` is deliberately left as it was, so
    // nothing in it tells the simulator that the memory has changed.
    Memfd fresh(c.newSize, fd);
    ASSERT_EQ(fresh.fd, fd);
    for (uint32_t i = 0; i < SimModel::kBytes; ++i) {
      fresh.bytes()[i] = static_cast<uint8_t>(c.swapInput ? 100 + i : 0);
    }
    std::memset(m.out.bytes(), 0, SimModel::kBytes);
    ASSERT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0) << dsp_sim::lastError();
    const uint8_t* out = c.swapInput ? m.out.bytes() : fresh.bytes();
    const uint8_t in = c.swapInput ? 100 : 0;
    for (uint32_t i = 0; i < SimModel::kBytes; ++i) {
      ASSERT_EQ(out[i], static_cast<uint8_t>(in + i + 1)) << "byte " << i;
    }
    // Catches a write that went to the old output even if the new one was filled correctly too.
    for (uint32_t i = 0; i < SimModel::kBytes; ++i) {
      ASSERT_EQ(old.bytes()[i], 0) << "the old memory was touched, byte " << i;
    }
  }
}

TEST_F(DspSimTest, MemoryGrownUnderTheSameFdIsMappedAgain) {
  SimModel m(GraphBuilder().fill(2, 0xEE).build());
  loadOrFail(m);
  ExecRecord e = m.execute();
  Memfd out(SimModel::kBytes);
  e->param[2].fd = out.fd;
  ASSERT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0) << dsp_sim::lastError();
  constexpr uint32_t kGrown = 3 * 4096;
  // The fd and the memory behind it stay the same and only the size changes, so a mapping kept
  // from the first execution covers too little for the second.
  ASSERT_EQ(ftruncate(out.fd, kGrown), 0);
  e->param[2].size = kGrown;
  ASSERT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0) << dsp_sim::lastError();
  // The view inside `out` still spans only the original 64 bytes, so the grown part needs a
  // mapping of its own.
  void* p = mmap(nullptr, kGrown, PROT_READ, MAP_SHARED, out.fd, 0);  // at its new size
  ASSERT_NE(p, MAP_FAILED);
  // The last byte, at offset 12287, shows that the fill reached the end of the newly bound size.
  EXPECT_EQ(static_cast<uint8_t*>(p)[kGrown - 1], 0xEE);
  munmap(p, kGrown);
}

TEST_F(DspSimTest, ClosedFdIsRefusedAfterItsMemoryWasMapped) {
  SimModel m(GraphBuilder().copy(0, 2).build());
  loadOrFail(m);
  ExecRecord e = m.execute();
  Memfd out(SimModel::kBytes);
  e->param[2].fd = out.fd;
  ASSERT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0) << dsp_sim::lastError();
  out.closeFd();
  EXPECT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), dsp_sim::E_BAD_FD);
  // Asked twice, so that the refusal is seen to hold after the first failed call has been dealt
  // with.
  EXPECT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), dsp_sim::E_BAD_FD);
}

TEST_F(DspSimTest, KeptMappingsStayWithinTheirBounds) {
  SimModel m(GraphBuilder().addConst(0, 2, 3).build());
  loadOrFail(m);
  ExecRecord e = m.execute();

  // More memories, all open at once, than the cache keeps.
  std::vector<std::unique_ptr<Memfd>> outs;
  // Eight more outputs than the cache has entries, with the input needing a place as well, so
  // mappings have to be dropped along the way.
  for (size_t n = 0; n < dsp_sim::kMappingCacheEntries + 8; ++n) {
    outs.push_back(std::make_unique<Memfd>(SimModel::kBytes));
    e->param[2].fd = outs.back()->fd;
    ASSERT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0) << dsp_sim::lastError();
    // Input byte 9 holds 9, and the graph adds 3.
    ASSERT_EQ(outs.back()->bytes()[9], 12);
    ASSERT_LE(dsp_sim::cachedMappings(), dsp_sim::kMappingCacheEntries);
  }
  EXPECT_EQ(dsp_sim::cachedMappings(), dsp_sim::kMappingCacheEntries);
  // The earliest were dropped and are mapped again when used.
  std::memset(outs.front()->bytes(), 0, SimModel::kBytes);
  // Its bytes were cleared just above, so the 12 checked next has to be written by this execution
  // through a mapping that reaches the right memory.
  e->param[2].fd = outs.front()->fd;
  ASSERT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0) << dsp_sim::lastError();
  EXPECT_EQ(outs.front()->bytes()[9], 12);

  // Memory larger than the cache's byte bound works but is not kept (the
  // memfd is sparse: only the bytes written take memory).
  dsp_sim::reset();
  // The reset also unloaded the graph, so it is loaded again. The record `e` stays usable because
  // the graph ID is the same.
  loadOrFail(m);
  Memfd big(dsp_sim::kMappingCacheBytes + 4096);
  e->param[2].fd = big.fd;
  ASSERT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0) << dsp_sim::lastError();
  EXPECT_EQ(big.bytes()[9], 12);
  EXPECT_EQ(dsp_sim::cachedMappings(), 1u) << "only the input is kept";

  dsp_sim::reset();
  EXPECT_EQ(dsp_sim::cachedMappings(), 0u);
}

TEST_F(DspSimTest, ConcurrentExecutionsOnFdsReusedAcrossThreads) {
  // Every thread frees its output after each execution, so fd numbers move
  // between threads' memories all the time.
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  SimModel m(GraphBuilder().addConst(0, 2, 7).build());
  loadOrFail(m);
  // One int per thread. Each thread writes only its own element, so no lock is needed, and the
  // main thread reads them after joining. Counting also keeps gtest assertions out of the workers.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      DeviceBuffer in(SimModel::kBytes);
      for (uint32_t i = 0; i < SimModel::kBytes; ++i) {
        in.bytes()[i] = static_cast<uint8_t>(t * 40 + i);
      }
      ExecRecord e = m.execute();
      e->param[0].fd = in.mem.fd;
      for (int r = 0; r < kRounds; ++r) {
        // Made and destroyed in each round, which frees the fd number for any thread to receive
        // next.
        DeviceBuffer out(SimModel::kBytes);
        e->param[2].fd = out.mem.fd;
        // The expected byte differs by thread: 12, 52, 92 and 132 for threads 0 to 3. A mapping
        // that belongs to another thread's memory therefore shows up as a wrong value.
        if (dal::ExecuteMsg(*e, 0, 0, nullptr) != 0 ||
            out.bytes()[5] != static_cast<uint8_t>(t * 40 + 5 + 7)) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_EQ(dsp_sim::countCalls(Call::ExecuteMsg), static_cast<size_t>(kThreads * kRounds));
}

TEST_F(DspSimTest, JournalKeepsTheLatestCallsAndCountsThemAll) {
  // Ten more than the journal holds, so the oldest entries must be pushed out. The checks on
  // switches / 2 further down rely on this number being even.
  const size_t switches = dsp_sim::kJournalCapacity + 10;
  for (size_t i = 0; i < switches; ++i) {
    ASSERT_EQ(i % 2 == 0 ? dal::EnableBoost() : dal::DisableBoost(), 0);
  }
  // No device was created here, so this is one refused call at the end, bringing the total to
  // switches + 1.
  EXPECT_EQ(dal::ReleaseDevice(), dsp_sim::E_NO_DEVICE);

  const auto j = dsp_sim::journal();
  ASSERT_EQ(j.size(), dsp_sim::kJournalCapacity);
  // Numbering starts at 0, so the last call has seq `switches` and the oldest kept one has
  // switches + 1 - capacity = 11. The ten switches and the release together pushed out entries 0
  // to 10.
  EXPECT_EQ(j.front().seq, switches + 1 - dsp_sim::kJournalCapacity);
  for (size_t i = 1; i < j.size(); ++i) ASSERT_EQ(j[i].seq, j[i - 1].seq + 1) << i;
  EXPECT_EQ(j.front().call, Call::DisableBoost);  // seq 11 is odd
  EXPECT_EQ(j.back().call, Call::ReleaseDevice);
  EXPECT_EQ(j.back().result, dsp_sim::E_NO_DEVICE);
  EXPECT_EQ(j.back().reason, "no device reference is held");
  // The entry before the last is a switch that succeeded, and an accepted call carries no reason.
  EXPECT_EQ(j[j.size() - 2].reason, "");
  EXPECT_EQ(dsp_sim::countCalls(Call::EnableBoost), switches / 2);
  EXPECT_EQ(dsp_sim::countCalls(Call::DisableBoost), switches / 2);
  EXPECT_EQ(dsp_sim::countCalls(Call::ReleaseDevice), 1u);
  EXPECT_EQ(dsp_sim::totalCalls(), switches + 1);

  dsp_sim::reset();
  EXPECT_TRUE(dsp_sim::journal().empty());
  EXPECT_EQ(dsp_sim::totalCalls(), 0u);
  EXPECT_EQ(dsp_sim::countCalls(Call::EnableBoost), 0u);
  EXPECT_EQ(dal::CreateDevice(), 0);
  ASSERT_EQ(dsp_sim::journal().size(), 1u);
  // Numbering starts over after a reset instead of continuing.
  EXPECT_EQ(dsp_sim::journal()[0].seq, 0u);
}

TEST_F(DspSimTest, RefusalReasonIsJournaledAndLoggedAtDebugNotOnStderr) {
  SimModel m(GraphBuilder().copy(0, 2).build());
  LogCapture log;
  testing::internal::CaptureStderr();
  // The graph was never loaded, so this well-formed record is refused for that reason alone.
  ExecRecord e = m.execute();
  const int refused = dal::ExecuteMsg(*e, 0, 0, nullptr);
  dsp_sim::failCall(Call::CreateDevice, -3);
  const int injected = dal::CreateDevice();
  // The capture ends before any check, so only what the two failing calls wrote can be in it.
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(refused, dsp_sim::E_NO_GRAPH);
  EXPECT_EQ(injected, -3);
  EXPECT_EQ(err, "");
  const auto j = dsp_sim::journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].reason, "graph is not loaded");
  EXPECT_EQ(j[1].reason, "injected fault -3");
  // lastError() puts the call's name in front, while the journal keeps the bare reason because the
  // entry already names the call.
  EXPECT_EQ(dsp_sim::lastError(), "CreateDevice: injected fault -3");
  // Comparing the whole list, not searching it, also proves that each failure logs exactly one
  // line.
  EXPECT_EQ(log.messages("dsp_sim"), (std::vector<std::string>{
                                         "ExecuteMsg: graph is not loaded",
                                         "CreateDevice: injected fault -3",
                                     }));
  for (const auto& l : log.lines()) EXPECT_EQ(l.priority, ANDROID_LOG_DEBUG) << l.message;
}

TEST_F(DspSimTest, BoostFollowsTheLastSwitch) {
  EXPECT_FALSE(dsp_sim::boostOn());
  EXPECT_EQ(dal::EnableBoost(), 0);
  EXPECT_TRUE(dsp_sim::boostOn());
  dsp_sim::failCall(Call::DisableBoost, 3);
  EXPECT_EQ(dal::DisableBoost(), 3);
  // The failed switch changed nothing, so boost is still on until the next DisableBoost succeeds.
  EXPECT_TRUE(dsp_sim::boostOn());
  EXPECT_EQ(dal::DisableBoost(), 0);
  EXPECT_FALSE(dsp_sim::boostOn());
}

TEST_F(DspSimTest, ArchitectureComesFromTheEnvironment) {
  unsetenv("IVO_DSP_ARCH");
  // An unset variable gives a nonzero result, so a missing setting cannot be mistaken for v3,
  // which gives 0.
  EXPECT_NE(ivo_get_arch_from_env(), 0);
  setenv("IVO_DSP_ARCH", "v3", 1);
  EXPECT_EQ(ivo_get_arch_from_env(), 0);
  unsetenv("IVO_DSP_ARCH");
}

// ---- simulated execution time ----

using Clock = std::chrono::steady_clock;


// Picks the ExecuteMsg entries out of the journal in journal order. Refused and injected failures
// are among them, so callers that want successes must look at `result`. Calls the journal has
// already dropped are not returned.
std::vector<dsp_sim::JournalEntry> executions() {
  std::vector<dsp_sim::JournalEntry> out;
  for (const auto& e : dsp_sim::journal()) {
    if (e.call == Call::ExecuteMsg) out.push_back(e);
  }
  return out;
}

TEST_F(DspSimTest, SimulatedTimeFollowsTheSettingAndTheBoundBytes) {
  // The record binds the 64-byte input and a 16 KiB output: 16448 bytes.
  constexpr uint32_t kOut = 16384;
  struct Case {
    const char* what;
    uint32_t us, nsPerKiB;
    // Expected length: us * 1000 plus the bound KiB times nsPerKiB. For "both", 16448 / 1024 =
    // 16.0625 KiB, times 8000 is 128500, and with 1000000 for the fixed part that makes 1128500.
    int64_t ns;
  } cases[] = {
      {"off", 0, 0, 0},
      {"per execution", 3000, 0, 3000000},
      {"per KiB", 0, 100000, 1606250},  // 16 KiB + 64 bytes at 100 us per KiB
      {"both", 1000, 8000, 1128500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dsp_sim::reset();
    // Must follow the reset, which would otherwise put the environment's setting back.
    ASSERT_EQ(dsp_sim::setExecuteTime(c.us, c.nsPerKiB), 0);
    SimModel m(GraphBuilder().addConst(0, 2, 1).build());
    loadOrFail(m);
    ExecRecord e = m.execute();
    Memfd out(kOut);
    // The whole slot is replaced, not just its fd, because the bound size is what the time per KiB
    // is reckoned from.
    e->param[2] = dsp_sim::memorySlot(IVO_PARAM_TYPE_BUFFER, 2, kOut, out.fd);

    const Clock::time_point before = Clock::now();
    ASSERT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0) << dsp_sim::lastError();
    const Clock::time_point after = Clock::now();
    EXPECT_EQ(out.bytes()[9], 10);
    const auto j = executions();
    ASSERT_EQ(j.size(), 1u);
    // With no time set, both ends stay at the clock's zero value, and the remaining checks on
    // length and bounds do not apply.
    if (c.ns == 0) {
      EXPECT_EQ(j[0].dspStart, Clock::time_point{});
      EXPECT_EQ(j[0].dspEnd, Clock::time_point{});
      continue;
    }
    EXPECT_EQ((j[0].dspEnd - j[0].dspStart).count(), std::chrono::nanoseconds(c.ns).count());
    // Together with the next check this places the simulated interval inside the real call.
    EXPECT_GE(j[0].dspStart, before);
    EXPECT_LE(j[0].dspEnd, after) << "the call returned before its execution ended";

    // What is refused, or fails by injection, takes no time.
    ExecRecord missing = m.execute();
    missing->MSG_ID = 0x2A;
    EXPECT_EQ(dal::ExecuteMsg(*missing, 0, 0, nullptr), dsp_sim::E_NO_GRAPH);
    dsp_sim::failCall(Call::ExecuteMsg, 9);
    EXPECT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 9);
    // The first, successful execution is in this list too; the result check leaves the two
    // failures.
    for (const auto& x : executions()) {
      if (x.result != 0) {
        EXPECT_EQ(x.dspEnd, Clock::time_point{}) << "result " << x.result;
      }
    }
  }
}

TEST_F(DspSimTest, ExecutionsFromTwoThreadsHoldTheDspOneAtATime) {
  constexpr int kThreads = 2, kCalls = 4;
  constexpr auto kTime = std::chrono::milliseconds(2);
  // 2000 us has to agree with kTime above.
  ASSERT_EQ(dsp_sim::setExecuteTime(2000), 0);
  SimModel m(GraphBuilder().addConst(0, 2, 7).build());
  loadOrFail(m);
  // Hides the dsp_sim::Call enum for the rest of this test. executions() is defined outside and
  // still uses the enum.
  struct Call {
    Clock::time_point entry, exit;
  };
  std::vector<std::vector<Call>> calls(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      DeviceBuffer in(SimModel::kBytes), out(SimModel::kBytes);
      std::memset(in.bytes(), t * 50, SimModel::kBytes);
      ExecRecord e = m.execute();
      e->param[0].fd = in.mem.fd;
      e->param[2].fd = out.mem.fd;
      // A starting gate: each thread reports that its buffers are ready and then spins until the
      // others have too, so that their calls really compete for the DSP.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int r = 0; r < kCalls; ++r) {
        const Clock::time_point entry = Clock::now();
        wrong[t] += dal::ExecuteMsg(*e, 0, 0, nullptr) != 0;
        // The exit time is taken before the output is checked, so the check does not lengthen the
        // recorded call.
        calls[t].push_back(Call{entry, Clock::now()});
        // Thread 0 expects 7 and thread 1 expects 57, so results written to the wrong thread's
        // buffer are noticed.
        wrong[t] += out.bytes()[3] != static_cast<uint8_t>(t * 50 + 7);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;

  Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
  for (const auto& perThread : calls) {
    for (const Call& c : perThread) {
      EXPECT_GE(c.exit - c.entry, kTime) << "a call returned before its simulated time";
      first = std::min(first, c.entry);
      last = std::max(last, c.exit);
    }
  }
  // Side by side the two threads would be done in half this.
  EXPECT_GE(last - first, kThreads * kCalls * kTime);

  auto j = executions();
  ASSERT_EQ(j.size(), static_cast<size_t>(kThreads * kCalls));
  // Sorted by start so that neighbours can be compared without relying on the order in which the
  // two threads' calls were journaled.
  std::sort(j.begin(), j.end(),
            [](const auto& a, const auto& b) { return a.dspStart < b.dspStart; });
  for (size_t i = 0; i < j.size(); ++i) {
    EXPECT_EQ(j[i].dspEnd - j[i].dspStart, kTime) << "execution " << i;
    if (i > 0) {
      // Equal times are allowed: one execution may begin at the very moment the previous one ends.
      EXPECT_GE(j[i].dspStart, j[i - 1].dspEnd) << "executions " << i - 1 << " and " << i;
    }
  }
  EXPECT_GE(j.front().dspStart, first);
  EXPECT_LE(j.back().dspEnd, last);
}

TEST_F(DspSimTest, OtherCallsGoOnWhileAnExecutionSleeps) {
  // Long enough for the calls below on a loaded or emulated machine.
  constexpr auto kTime = std::chrono::milliseconds(500);
  ASSERT_EQ(dsp_sim::setExecuteTime(500000), 0);
  SimModel m(GraphBuilder().copy(0, 2).build());
  SimModel other(GraphBuilder().fill(2, 1).build());
  loadOrFail(m);
  // The names are in the order of the indexes given to at(): 0 for the executing thread, 1 for
  // this one.
  tulo::test::Watchdog watch({"executing thread", "test thread"}, std::chrono::seconds(60));
  // Atomic because it is read while the other thread runs. `result` and `took` can be plain
  // variables, as they are read only after the join.
  std::atomic<bool> returned{false};
  int result = -1;
  Clock::duration took{};
  // From here to the join only EXPECT is used. A fatal assertion would return early and destroy a
  // thread that is still joinable, which ends the whole process.
  std::thread executing([&] {
    ExecRecord e = m.execute();
    watch.at(0, "ExecuteMsg");
    const Clock::time_point entry = Clock::now();
    result = dal::ExecuteMsg(*e, 0, 0, nullptr);
    took = Clock::now() - entry;
    returned.store(true);
    watch.at(0, "returned");
  });
  watch.at(1, "waiting for the execution to be accepted");
  // An execution is counted when it is accepted, not when it returns. Waiting for that makes sure
  // the calls below fall within its sleep.
  while (dsp_sim::countCalls(Call::ExecuteMsg) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  watch.at(1, "CreateDevice");
  // Takes a second reference, so the ReleaseDevice further down gives back this one and the
  // running graph's device stays held.
  EXPECT_EQ(dal::CreateDevice(), 0);
  watch.at(1, "LoadGraph");
  LoadRecord r = other.load();
  // Moved to another ID because the default one is in use by the executing graph.
  r->graph_id = 0x2A;
  EXPECT_EQ(dal::LoadGraph(other.kernels, *r, 0, 0, nullptr), 0) << dsp_sim::lastError();
  watch.at(1, "EnableBoost");
  EXPECT_EQ(dal::EnableBoost(), 0);
  watch.at(1, "UnloadGraph of another graph");
  EXPECT_EQ(dal::UnloadGraph(0x2A), 0);
  watch.at(1, "UnloadGraph of the executing graph");
  // A graph cannot be unloaded while it executes. The refusal leaves it loaded, which the final
  // unload depends on.
  EXPECT_EQ(dal::UnloadGraph(SimModel::kGid), dsp_sim::E_BUSY);
  watch.at(1, "DisableBoost");
  EXPECT_EQ(dal::DisableBoost(), 0);
  watch.at(1, "ReleaseDevice");
  EXPECT_EQ(dal::ReleaseDevice(), 0);
  watch.at(1, "journal");
  EXPECT_EQ(dsp_sim::journal().back().call, Call::ReleaseDevice);
  // All the calls above must have finished within the 500 ms sleep; had one waited for the
  // execution, the flag would be set by now.
  EXPECT_FALSE(returned.load()) << "the calls above waited for the execution";

  watch.at(1, "joining the executing thread");
  executing.join();
  EXPECT_EQ(result, 0) << dsp_sim::lastError();
  EXPECT_GE(took, kTime);
  watch.at(1, "UnloadGraph after the execution");
  EXPECT_EQ(dal::UnloadGraph(SimModel::kGid), 0) << "the execution still counts as running";
}

TEST_F(DspSimTest, SettingsOutOfFormOrBoundAreRefusedLoudlyAndTakenAsZero) {
  struct Case {
    const char* variable;
    // The rows cover both sides of each bound, such as 10000000 accepted and 10000001 refused, a
    // number too long for any integer type, and signs, spaces, exponents, hex and fractions, none
    // of which count as a whole number here.
    const char* value;  // null: unset
    uint32_t us, nsPerKiB;
    bool refused;
  } cases[] = {
      {"TULO_DSP_SIM_EXECUTE_US", nullptr, 0, 0, false},
      {"TULO_DSP_SIM_EXECUTE_US", "", 0, 0, false},
      {"TULO_DSP_SIM_EXECUTE_US", "0", 0, 0, false},
      {"TULO_DSP_SIM_EXECUTE_US", "250", 250, 0, false},
      {"TULO_DSP_SIM_EXECUTE_US", "10000000", 10000000, 0, false},
      {"TULO_DSP_SIM_EXECUTE_US", "10000001", 0, 0, true},
      {"TULO_DSP_SIM_EXECUTE_US", "99999999999999999999999", 0, 0, true},
      {"TULO_DSP_SIM_EXECUTE_US", "abc", 0, 0, true},
      {"TULO_DSP_SIM_EXECUTE_US", "-5", 0, 0, true},
      {"TULO_DSP_SIM_EXECUTE_US", "+5", 0, 0, true},
      {"TULO_DSP_SIM_EXECUTE_US", " 100", 0, 0, true},
      {"TULO_DSP_SIM_EXECUTE_US", "100 ", 0, 0, true},
      {"TULO_DSP_SIM_EXECUTE_US", "1e3", 0, 0, true},
      {"TULO_DSP_SIM_EXECUTE_US", "0x10", 0, 0, true},
      {"TULO_DSP_SIM_EXECUTE_NS_PER_KIB", "1000000", 0, 1000000, false},
      {"TULO_DSP_SIM_EXECUTE_NS_PER_KIB", "1000001", 0, 0, true},
      {"TULO_DSP_SIM_EXECUTE_NS_PER_KIB", "1.5", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
    // Both variables are cleared first, so that a row is judged by its own setting and not by one
    // left from the row before.
    unsetenv("TULO_DSP_SIM_EXECUTE_US");
    unsetenv("TULO_DSP_SIM_EXECUTE_NS_PER_KIB");
    if (c.value != nullptr) setenv(c.variable, c.value, 1);
    // Has to be in place before the reset, since that is when the environment is read and a
    // refusal logged.
    LogCapture log;
    dsp_sim::reset();
    const dsp_sim::ExecuteTime t = dsp_sim::executeTime();
    EXPECT_EQ(t.us, c.us);
    EXPECT_EQ(t.nsPerKiB, c.nsPerKiB);
    const uint32_t bound = std::string(c.variable) == "TULO_DSP_SIM_EXECUTE_US"
                               ? dsp_sim::kMaxExecuteUs
                               : dsp_sim::kMaxExecuteNsPerKiB;
    std::vector<std::string> expected;
    if (c.refused) {
      expected.push_back(std::string(c.variable) + "=\"" + c.value +
                         "\" refused: not a whole number from 0 to " + std::to_string(bound) +
                         "; taken as 0");
      EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "dsp_sim", expected.back()));
    }
    // For accepted rows the expected list is empty, so this also checks that a good or missing
    // setting logs nothing.
    EXPECT_EQ(log.messages("dsp_sim"), expected);
  }
  unsetenv("TULO_DSP_SIM_EXECUTE_US");
  unsetenv("TULO_DSP_SIM_EXECUTE_NS_PER_KIB");
  // Clearing the variables has no effect on the setting in force until a reset reads them again.
  dsp_sim::reset();

  // The same bounds from code; a refused setting leaves the one in force.
  ASSERT_EQ(dsp_sim::setExecuteTime(5, 6), 0);
  {
    LogCapture log;
    // One past the bound in either argument is refused. Unlike a bad variable, which counts as 0,
    // this leaves the 5 and 6 set above in place.
    EXPECT_EQ(dsp_sim::setExecuteTime(dsp_sim::kMaxExecuteUs + 1, 0), dsp_sim::E_INVALID);
    EXPECT_EQ(dsp_sim::setExecuteTime(0, dsp_sim::kMaxExecuteNsPerKiB + 1), dsp_sim::E_INVALID);
    EXPECT_EQ(log.messages("dsp_sim"),
              (std::vector<std::string>{
                  "setExecuteTime(10000001, 0) refused: bounds are 10000000 us and 1000000 ns "
                  "per KiB",
                  "setExecuteTime(0, 1000001) refused: bounds are 10000000 us and 1000000 ns "
                  "per KiB"}));
  }
  EXPECT_EQ(dsp_sim::executeTime().us, 5u);
  EXPECT_EQ(dsp_sim::executeTime().nsPerKiB, 6u);
  dsp_sim::reset();
  EXPECT_FALSE(dsp_sim::executeTime().on()) << "reset() puts back what the environment says";
}

TEST_F(DspSimTest, LastAcceptedExecuteRecordIsKeptUntilReset) {
  SimModel m(GraphBuilder().copy(0, 2).build());
  loadOrFail(m);
  dsp_sim::ExecuteRecordCopy copy;
  // Before any execution there is no record to hand out; loading a graph does not provide one.
  EXPECT_FALSE(dsp_sim::lastExecuteRecord(&copy));
  ExecRecord e = m.execute();
  ASSERT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0) << dsp_sim::lastError();
  ExecRecord refused = m.execute();
  // This record fails on its output fd and must not replace the accepted one before it.
  refused->param[2].fd = 9999;
  ASSERT_EQ(dal::ExecuteMsg(*refused, 0, 0, nullptr), dsp_sim::E_BAD_FD);
  ASSERT_TRUE(dsp_sim::lastExecuteRecord(&copy));
  EXPECT_EQ(copy.graphId, SimModel::kGid);
  // One slot for each graph parameter, including those the execution did not update.
  ASSERT_EQ(copy.params.size(), 4u);
  // A byte comparison over all four slots, so a change to any field of the kept record would show,
  // bound or not.
  EXPECT_EQ(std::memcmp(copy.params.data(), e->param, 4 * sizeof(ivo_v3_param)), 0);
  dsp_sim::reset();
  EXPECT_FALSE(dsp_sim::lastExecuteRecord(&copy));
}

}  // namespace
