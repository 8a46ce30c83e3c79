// The executer shared by several threads: kernels running while others are
// closed and reopened, request lists changing meanwhile.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/kernels/kernels_fixture.h"
#include "ud/dsp/dsp_custom_op_params.h"

namespace tulo {
namespace test {
namespace {

// A kernel that stops inside its run until the test lets it go, then reads
// its parameter block: freeing the block meanwhile shows up under ASan.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  uint32_t bufSizeSeen = 0;
};
Gate* gGate = nullptr;

int gatedKernel(int, int, int, void** args) {
  {
    std::unique_lock<std::mutex> lock(gGate->mutex);
    gGate->entered = true;
    gGate->cv.notify_all();
    gGate->cv.wait(lock, [] { return gGate->released; });
  }
  ud::dsp::DspPreIv3Param block;
  memcpy(&block, args[2], sizeof block);
  gGate->bufSizeSeen = block.buf_size;
  return 0;
}

class ExecuterThreads : public ExecuterTest {
 protected:
  _dsp_custom_kernel_info* openPre(uint32_t modelId, int32_t opId, uint64_t bufSize) {
    CustomOp op("DSP_PRE_BGR_TO_BGRX", uintMap({{"buf_size", bufSize}, {"scale", 1}}));
    return exec->openKernelWithOp(modelId, opId, op.get());
  }
};

// closeKernel and deinit while a request runs: the kernel keeps its record
// and parameter block until the request ends.
TEST_F(ExecuterThreads, ClosingDuringARunningRequestKeepsItsKernelAlive) {
  for (bool viaDeinit : {false, true}) {
    SCOPED_TRACE(viaDeinit ? "deinit" : "closeKernel");
    ASSERT_NE(openPre(1, 2, 3), nullptr);
    ASSERT_EQ(exec->forTest_setKernelFunc(1, 2, gatedKernel), 0);
    Gate gate;
    gGate = &gate;
    uint8_t in[3] = {}, out[4] = {};
    _tulo_memory mi = heapMemory(in, 3), mo = heapMemory(out, 4);
    _dsp_custom_kernel_req req{1, 2, "DSP_PRE_BGR_TO_BGRX", &mi, &mo};
    int result = -1;
    std::thread runner([&] { result = exec->executeReq(&req); });
    {
      std::unique_lock<std::mutex> lock(gate.mutex);
      gate.cv.wait(lock, [&] { return gate.entered; });
    }
    if (viaDeinit) {
      EXPECT_EQ(exec->deinit(), 0);
    } else {
      EXPECT_EQ(exec->closeKernel(1, 2), 0);
    }
    EXPECT_EQ(exec->getKernel(1, 2), nullptr);
    {
      std::lock_guard<std::mutex> lock(gate.mutex);
      gate.released = true;
    }
    gate.cv.notify_all();
    runner.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(gate.bufSizeSeen, 3u);
    gGate = nullptr;
  }
}

// Two threads run requests of three kernels, a third adds, fetches and
// removes request lists, a fourth closes and reopens one of the kernels.
// Bounded by time and by count so it stays short under an emulator.
TEST_F(ExecuterThreads, RequestsListsAndReopeningRunTogether) {
  // Keep the capture small: only errors are logged meanwhile.
  __android_log_set_minimum_priority(ANDROID_LOG_ERROR);
  ASSERT_NE(openPre(1, 1, 3), nullptr);
  ASSERT_NE(openPre(1, 2, 6), nullptr);
  ASSERT_NE(openPre(2, 1, 9), nullptr);  // closed and reopened meanwhile

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  auto running = [&] { return std::chrono::steady_clock::now() < deadline; };
  std::atomic<int> failures{0};
  std::atomic<int> reopenedRuns{0};

  auto runner = [&](int seed) {
    struct Kernel {
      uint32_t modelId;
      int32_t opId;
      size_t bytes;
    } kernels[] = {{1, 1, 3}, {1, 2, 6}, {2, 1, 9}};
    std::vector<uint8_t> in(9);
    std::vector<int8_t> out(12);
    for (int i = 0; i < 20000 && running(); ++i) {
      const Kernel& k = kernels[(i + seed) % 3];
      for (size_t b = 0; b < k.bytes; ++b) in[b] = static_cast<uint8_t>((i + b) & 0x3F);
      _tulo_memory mi = heapMemory(in.data(), k.bytes);
      _tulo_memory mo = heapMemory(out.data(), k.bytes / 3 * 4);
      _dsp_custom_kernel_req req{k.modelId, k.opId, "DSP_PRE_BGR_TO_BGRX", &mi, &mo};
      const int r = exec->executeReq(&req);
      if (k.modelId == 2) {
        if (r == 0) ++reopenedRuns;  // the reopened kernel may be closed just now
        continue;
      }
      bool ok = r == 0;
      for (size_t p = 0; ok && p < k.bytes / 3; ++p) {
        ok = out[4 * p] == static_cast<int8_t>(in[3 * p]) && out[4 * p + 3] == 0;
      }
      if (!ok) ++failures;
    }
  };
  auto lists = [&] {
    std::vector<_dsp_custom_kernel_req> reqs(4);
    for (uint64_t id = 1000; id < 21000 && running(); ++id) {
      for (auto& r : reqs) exec->addRequest(id, &r);
      std::vector<_dsp_custom_kernel_req*> got;
      exec->getRequestVector(id, got);
      if (got.size() != reqs.size() || got[0] != &reqs[0] || got[3] != &reqs[3]) ++failures;
      exec->removeRequestVector(id);
    }
  };
  auto reopener = [&] {
    for (int i = 0; i < 5000 && running(); ++i) {
      if (exec->closeKernel(2, 1) != 0) ++failures;
      if (openPre(2, 1, 9) == nullptr) ++failures;
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(runner, 0);
  threads.emplace_back(runner, 1);
  threads.emplace_back(lists);
  threads.emplace_back(reopener);
  for (auto& t : threads) t.join();
  __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reopenedRuns.load(), 0);
  std::vector<_dsp_custom_kernel_req*> none;
  exec->getRequestVector(1000, none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace test
}  // namespace tulo
