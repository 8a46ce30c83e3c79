// Shared pieces of the adaptor tests: packages that run on the DSP
// simulator, model and request records built in one line, and a fixture
// with a fresh adaptor, a log capture and the simulator's starting state.
#pragma once

#include <android/log.h>
#include <cutils/properties.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/dal/include/dsp_sim.h"
#include "host/osal/include/tulo_osal_test.h"
#include "interfaces/tulo_osal.h"
#include "tests/host/dsp_sim_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/package_builder.h"
#include "ud/dsp/dsp_adaptor.h"
#include "ud/dsp/dsp_model_reg_info.h"

namespace tulo {
namespace test {

using ud::dsp::DspAdaptor;
using ud::dsp::DspModelRegInfo;
using ud::dsp::dsp_model_info_t;
using ud::dsp::dsp_req_info_t;

constexpr uint32_t kIoBytes = 64;
constexpr int kDebug = ANDROID_LOG_DEBUG;
constexpr int kInfo = ANDROID_LOG_INFO;
constexpr int kWarn = ANDROID_LOG_WARN;
constexpr int kError = ANDROID_LOG_ERROR;
constexpr const char kAdaptor[] = "UD::DspAdaptor";
constexpr const char kRegInfo[] = "UD::DspModelRegInfo";

inline std::vector<uint8_t> pattern(uint32_t size, uint8_t first) {
  std::vector<uint8_t> v(size);
  for (uint32_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// IN (dsp 0, operand 0), WEIGHT (dsp 1), OUT (dsp 2, operand 1), TEMP
// (dsp 3); the graph writes input + `add` into the output.
inline std::vector<uint8_t> addPackage(uint8_t add = 1, uint32_t ioBytes = kIoBytes) {
  return PackageBuilder()
      .graph(dsp_sim::GraphBuilder().addConst(0, 2, add).build())
      .input(0, 0, ioBytes)
      .constant("WEIGHT", 1, pattern(32, 100))
      .output(2, 1, ioBytes)
      .scratch("TEMP", 3, 256)
      .build();
}

// The smallest package that runs: IN (dsp 0, operand 0) copied to OUT
// (dsp 1, operand 1).
inline std::vector<uint8_t> copyPackage(uint32_t ioBytes, uint32_t postproc = 0) {
  return PackageBuilder()
      .graph(dsp_sim::GraphBuilder().copy(0, 1).build())
      .input(0, 0, ioBytes)
      .output(1, 1, ioBytes)
      .postprocId(postproc)
      .build();
}

inline std::unique_ptr<dsp_model_info_t> modelRecord(std::vector<uint8_t>& package, uint32_t id,
                                                     int32_t mode = 0, uint8_t inputs = 1,
                                                     uint8_t outputs = 1) {
  auto m = std::make_unique<dsp_model_info_t>();
  m->model_addr = package.data();
  m->model_size = static_cast<uint32_t>(package.size());
  m->model_name = "model";
  m->id = id;
  m->input_count = inputs;
  m->output_count = outputs;
  m->mode = mode;
  m->subTaskId = 3;
  return m;
}

// One request with one input and one output in device memory; the memory
// records carry the logical sizes.
struct Request {
  Request(dsp_model_info_t* model, uint64_t id, uint64_t inSize = kIoBytes,
          uint64_t outSize = kIoBytes, int32_t inOp = 0, int32_t outOp = 1)
      : in(inSize), out(outSize) {
    for (uint64_t i = 0; i < inSize; ++i) in.bytes()[i] = static_cast<uint8_t>(i * 3 + 1);
    req.modelInfo = model;
    req.reqId = id;
    req.subTaskId = 3;
    req.inputs = new _tulo_memory[1]{in.mem};
    req.inputs[0].size = inSize;
    req.inputs_operands = new int32_t[1]{inOp};
    req.outputs = new _tulo_memory[1]{out.mem};
    req.outputs[0].size = outSize;
    req.output_operands = new int32_t[1]{outOp};
  }
  // Expected output of addPackage(add); when not, the first byte that differs.
  ::testing::AssertionResult outputIsInputPlus(uint8_t add, uint64_t size = kIoBytes) const {
    for (uint64_t i = 0; i < size; ++i) {
      const uint8_t want = static_cast<uint8_t>(in.bytes()[i] + add);
      if (out.bytes()[i] != want) {
        return ::testing::AssertionFailure()
               << "output byte " << i << " of request " << req.reqId << " is "
               << int{out.bytes()[i]} << ", input + " << int{add} << " is " << int{want};
      }
    }
    return ::testing::AssertionSuccess();
  }
  DeviceBuffer in, out;
  dsp_req_info_t req;
};

// Drops every log line below FATAL while it lives (for loops of thousands
// of operations), then keeps DEBUG lines again.
class QuietLog {
 public:
  QuietLog() { __android_log_set_minimum_priority(ANDROID_LOG_FATAL); }
  ~QuietLog() { __android_log_set_minimum_priority(ANDROID_LOG_DEBUG); }
};

class AdaptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dsp_sim::reset();
    forTest_tulo_mem_fail_nth(0);
    forTest_property_reset();
    mLiveAtStart = forTest_tulo_mem_live_count();
  }
  void TearDown() override {
    forTest_tulo_mem_fail_nth(0);
    forTest_property_reset();
  }

  // The simulator and the allocator hold nothing more than at the start,
  // besides the buffers the test itself still holds.
  void expectNothingHeld(size_t testBuffers = 0) const {
    EXPECT_EQ(0, dsp_sim::deviceRefs());
    EXPECT_EQ(0u, dsp_sim::loadedCount());
    EXPECT_EQ(mLiveAtStart + testBuffers, forTest_tulo_mem_live_count());
  }
  size_t linesAt(int prio) const {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l.priority == prio ? 1 : 0;
    return n;
  }
  std::vector<std::string> errorLines() const {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      if (l.priority == kError) out.push_back(l.message);
    }
    return out;
  }
  unsigned nextGid() {
    unsigned gid = 0;
    EXPECT_EQ(0, adaptor.reserveGid(&gid, false));
    EXPECT_EQ(0, adaptor.releaseGid(gid));
    return gid;
  }

  size_t mLiveAtStart = 0;
  LogCapture log;
  DspAdaptor adaptor;
};

}  // namespace test
}  // namespace tulo
