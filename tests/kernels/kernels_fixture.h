// Shared pieces of the custom-kernel tests: parameter blobs built with the
// FlexBuffers builder, operations that own their blob, the executer reset
// around each test, and the executer's log lines.
#pragma once

#include <android/log.h>
#include <flatbuffers/flexbuffers.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/log_capture.h"
#include "ud/dsp/dsp_custom_op_cpu_executer.h"

namespace tulo {
namespace test {

using ud::dsp::_dsp_custom_kernel_info;
using ud::dsp::_dsp_custom_kernel_req;
using ud::dsp::DspCustomOpCpuExecuter;

constexpr const char* kModule = "UD::DspCustomOpCpuExecuter";

// An executer line as the system writes it.
inline std::string kLine(const std::string& func, int line, const std::string& text) {
  return tuloLine(kModule, func, line, text);
}

// A FlexBuffers map of unsigned integers.
inline std::vector<uint8_t> uintMap(const std::vector<std::pair<std::string, uint64_t>>& keys) {
  flexbuffers::Builder fbb;
  fbb.Map([&] {
    for (const auto& k : keys) fbb.UInt(k.first.c_str(), k.second);
  });
  fbb.Finish();
  return fbb.GetBuffer();
}

// Any FlexBuffers value, written by `build`.
inline std::vector<uint8_t> flexBlob(const std::function<void(flexbuffers::Builder&)>& build) {
  flexbuffers::Builder fbb;
  build(fbb);
  fbb.Finish();
  return fbb.GetBuffer();
}

// A custom operation that owns its name and parameter blob.
struct CustomOp {
  CustomOp(std::string name, std::vector<uint8_t> blob, uint32_t numIn = 1, uint32_t numOut = 1)
      : name(std::move(name)), blob(std::move(blob)) {
    op.name = this->name.c_str();
    op.numInputs = numIn;
    op.numOutputs = numOut;
    op.paramBlob = this->blob.empty() ? nullptr : this->blob.data();
    op.paramBlobLength = this->blob.size();
  }
  CustomOp(const CustomOp&) = delete;
  CustomOp& operator=(const CustomOp&) = delete;
  TuloOperation* get() { return &op; }

  std::string name;
  std::vector<uint8_t> blob;
  TuloOperation op{};
};

// A heap memory record over `bytes`.
inline _tulo_memory heapMemory(void* bytes, uint64_t size) {
  _tulo_memory m{};
  m.type = TULO_MEM_TYPE_HEAP;
  m.size = size;
  m.heapVa = bytes;
  return m;
}

// The executer, registered afresh for each test and emptied after it.
class ExecuterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec = DspCustomOpCpuExecuter::getInstance();
    exec->deinit();
    ASSERT_EQ(exec->init(), 0);
    log.clear();
  }
  void TearDown() override { exec->deinit(); }

  // The executer's messages, in order.
  std::vector<std::string> lines() const { return log.messages("TULO"); }

  LogCapture log;
  DspCustomOpCpuExecuter* exec = nullptr;
};

}  // namespace test
}  // namespace tulo
