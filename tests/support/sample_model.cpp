/*
 * Builds a small host model around a DSP graph, fills its input with a repeatable pattern and
 * checks the result against plain arithmetic done here. The constructor creates the operands
 * first, because the DSP package records their indices, then adds the operations in the order they
 * run. A test calls fillInput, runs the request itself, then calls checkResult, which replays the
 * configured stages from the input still in the buffer. Extra buffer sets reuse the same operand
 * indices, so both calls work on any set.
 */
#include "tests/support/sample_model.h"

#include <flatbuffers/flexbuffers.h>
#include <string.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "host/dal/include/dsp_sim.h"
#include "tests/support/package_builder.h"

namespace tulo {
namespace test {

std::vector<uint8_t> flexMap(const std::vector<std::pair<std::string, uint64_t>>& entries) {
  flexbuffers::Builder fbb;
  // Map runs the lambda at once and sorts the keys when it closes, so the order of `entries` does
  // not matter. Finish has to come before GetBuffer.
  fbb.Map([&] {
    for (const auto& e : entries) fbb.UInt(e.first.c_str(), e.second);
  });
  fbb.Finish();
  return fbb.GetBuffer();
}

std::vector<uint8_t> samplePackage(const SampleConfig& config, int inOperand, int outOperand) {
  // Four bytes per pixel on both sides of the graph: 64 pixels give 256.
  const uint32_t bytes = 4 * config.pixels;
  return PackageBuilder()
      .graph(dsp_sim::GraphBuilder().addConst(0, 1, config.addConst).build())
      .kernelBinary("/vendor/dsp/kernels/sample.bin")
      .input(0, inOperand, bytes, "IN_0")
      .output(1, outOperand, bytes, "OUT_0")
      .build();
}

void writeSamplePattern(uint32_t seed, uint8_t* out, size_t size) {
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after short periods.
    // Seed 0 starts from x = 1, which becomes 1103527590, and the first byte is 198.
    out[i] = static_cast<uint8_t>(x >> 16);
  }
}

std::vector<uint8_t> samplePattern(uint32_t seed, size_t size) {
  std::vector<uint8_t> out(size);
  writeSamplePattern(seed, out.data(), size);
  return out;
}

std::vector<uint8_t> referenceBgrToBgrx(const std::vector<uint8_t>& bgr,
                                        const SampleConfig& config) {
  const size_t pixels = bgr.size() / 3;
  const double s = config.divideScaleByMillion ? config.scale / 1000000.0 : config.scale;
  const double mean[3] = {double(config.meanB), double(config.meanG), double(config.meanR)};
  // Zero-filled, and the loop writes three of each four bytes, so the X byte stays 0.
  std::vector<uint8_t> out(pixels * 4, 0);
  for (size_t p = 0; p < pixels; ++p) {
    for (int c = 0; c < 3; ++c) {
      // With the default parameters a blue byte of 20 gives (20 - 10) * 1 * 2 = 20, while 200
      // gives 380 and is clamped to 127. Clamping has to precede the cast, as converting an
      // out-of-range double to int8_t is undefined.
      double v = std::round((bgr[3 * p + c] - mean[c]) * s * std::ldexp(1.0, int(config.fraction)));
      if (v < -128) v = -128;
      if (v > 127) v = 127;
      out[4 * p + c] = static_cast<uint8_t>(static_cast<int8_t>(v));
    }
  }
  return out;
}

std::vector<float> referenceDequantSoftmax(const std::vector<uint8_t>& bytes, uint32_t nIter,
                                           uint32_t fracLen) {
  std::vector<float> out(bytes.size());
  // `nIter` must not be 0. 256 bytes with an `nIter` of 4 make four groups of 64, each with its
  // own softmax.
  const size_t group = bytes.size() / nIter;
  for (size_t g = 0; g < nIter; ++g) {
    double maxV = -1e300;
    std::vector<double> x(group);
    for (size_t i = 0; i < group; ++i) {
      // The bytes are signed fixed point: with a `fracLen` of 4, 0x10 is 1.0 and 0xF0 is -1.0.
      x[i] = static_cast<int8_t>(bytes[g * group + i]) / std::ldexp(1.0, int(fracLen));
      if (x[i] > maxV) maxV = x[i];
    }
    double sum = 0;
    // Subtracting the maximum keeps each exponent at or below 0, so exp cannot overflow and the
    // sum is at least 1. Values 1.0 and 0.0 become 1 and 0.368, giving about 0.731 and 0.269.
    for (double& v : x) sum += (v = std::exp(v - maxV));
    for (size_t i = 0; i < group; ++i) out[g * group + i] = static_cast<float>(x[i] / sum);
  }
  return out;
}

SampleModel::SampleModel(const SampleConfig& config) : mConfig(config) {
  host::ModelBuilder b(config.modelId, config.subTaskId);
  const uint32_t p = config.pixels;
  // Operands of a stage that is switched off keep the index -1, which newBufferSet skips.
  if (config.pre) mBgrIn = b.addDeviceOperand("BGR_IN", 3 * p, {1, 3, 1, int32_t(p)});
  mDspIn = b.addDeviceOperand("IFM_0", 4 * p, {1, 4, 1, int32_t(p)});
  mDspOut = b.addDeviceOperand("Tensor_out", 4 * p, {1, 4, 1, int32_t(p)});
  // 4P floats of four bytes each.
  if (config.post) mProbs = b.addDeviceOperand("PROBS", 16 * p, {1, 4, 1, int32_t(p)});
  const int pkg = b.addHostOperand("DSP_BINARY", samplePackage(config, mDspIn, mDspOut));
  const int name = b.addTextOperand("DSP_NAME", "sample_model");
  if (config.pre) {
    mPre = b.addOperation(
        config.divideScaleByMillion ? "DSP_PRE_BGR_TO_BGRX_DIV_1M" : "DSP_PRE_BGR_TO_BGRX",
        {mBgrIn}, {mDspIn},
        flexMap({{"reserved", 0},
                 {"buf_size", 3 * p},
                 {"fraction", config.fraction},
                 {"scale", config.scale},
                 {"meanB", config.meanB},
                 {"meanG", config.meanG},
                 {"meanR", config.meanR}}));
  }
  mDsp = b.addOperation("DSP", {pkg, name, mDspIn}, {mDspOut});
  if (config.post) {
    mPost = b.addOperation(
        "DSP_POST_DEQUANT_SOFTMAX", {mDspOut}, {mProbs},
        flexMap({{"n_iter", config.nIter}, {"buf_size", 4 * p}, {"frac_len", config.fracLen}}));
  }
  // inputOperand() looks at mPre, so this must come after the pre-processing operation has been
  // added.
  b.setSubTaskInputs({inputOperand()});
  mBuilt = b.build();
}

SampleModel::BufferSet& SampleModel::newBufferSet() {
  // Starts as a copy of the model's own map; the loop then replaces the device operands, and other
  // entries still point at the model's buffers.
  auto set = std::make_unique<BufferSet>(mBuilt->buffers);
  for (int operand : {mBgrIn, mDspIn, mDspOut, mProbs}) {
    if (operand < 0) continue;
    const uint32_t size = mBuilt->buffers.at(operand)->size;
    void* addr = mBuilt->model->memoryManager->AllocateBuffer(size);
    if (addr == nullptr) abort();
    // Held by pointer, so the address stored in the map stays valid when the vector grows. The
    // same holds for mSets and the reference returned below.
    mExtraBuffers.push_back(std::make_unique<__TuloBuffer>(__TuloBuffer{addr, size}));
    (*set)[operand] = mExtraBuffers.back().get();
  }
  mSets.push_back(std::move(set));
  return *mSets.back();
}

namespace {
uint8_t* dataOf(const SampleModel::BufferSet& set, int operand) {
  return static_cast<uint8_t*>(set.at(operand)->addr);
}
}  // namespace

void SampleModel::fillInput(uint32_t seed, const BufferSet* set) {
  if (set == nullptr) set = &mBuilt->buffers;
  const uint32_t size = set->at(inputOperand())->size;
  writeSamplePattern(seed, dataOf(*set, inputOperand()), size);
  // Without this, a repeated seed would leave the earlier, correct result in place and a request
  // that never ran could pass.
  memset(dataOf(*set, resultOperand()), 0xA5, set->at(resultOperand())->size);
}

// Computes from the input buffer as it is now, so the input must not be changed between the run
// and the check. `why` may be null and is left alone on success.
bool SampleModel::checkResult(std::string* why, const BufferSet* set) const {
  if (set == nullptr) set = &mBuilt->buffers;
  const uint8_t* in = dataOf(*set, inputOperand());
  std::vector<uint8_t> stage(in, in + set->at(inputOperand())->size);
  if (mPre >= 0) stage = referenceBgrToBgrx(stage, mConfig);
  // Wraps modulo 256: 254 plus 3 is 1. After pre-processing, a clamped 127 becomes 130, which the
  // softmax stage reads as -126.
  for (uint8_t& v : stage) v = static_cast<uint8_t>(v + mConfig.addConst);
  char text[160];
  if (mPost < 0) {
    const uint8_t* out = dataOf(*set, mDspOut);
    for (size_t i = 0; i < stage.size(); ++i) {
      if (out[i] != stage[i]) {
        snprintf(text, sizeof text, "byte %zu is %u, expected %u", i, out[i], stage[i]);
        if (why != nullptr) *why = text;
        return false;
      }
    }
    return true;
  }
  const std::vector<float> expected =
      referenceDequantSoftmax(stage, mConfig.nIter, mConfig.fracLen);
  const uint8_t* raw = dataOf(*set, mProbs);
  for (size_t i = 0; i < expected.size(); ++i) {
    float got;
    // Copied bytewise, so the buffer need not be aligned for a float.
    memcpy(&got, raw + 4 * i, 4);
    // Written as a negated `<=` so that a NaN counts as a difference. For an expected 0.25 the
    // tolerance is 0.000035.
    if (!(std::fabs(got - expected[i]) <= 1e-5f + 1e-4f * std::fabs(expected[i]))) {
      snprintf(text, sizeof text, "probability %zu is %.7g, expected %.7g", i, double(got),
               double(expected[i]));
      if (why != nullptr) *why = text;
      return false;
    }
  }
  return true;
}

}  // namespace test
}  // namespace tulo
