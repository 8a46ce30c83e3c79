// A sample DSP model for tests, benchmarks and the demo runner: a host model
// whose sub-task optionally converts a BGR image to BGRX on the CPU
// ("DSP_PRE_BGR_TO_BGRX"), runs a DSP graph that adds a constant to every
// byte, and optionally de-quantises the DSP output with a softmax
// ("DSP_POST_DEQUANT_SOFTMAX"). Its expected outputs are computed here
// independently of the driver and the kernel library.
//
//   operation 0 (with pre)  BGR_IN (3P bytes) -> IFM_0 (4P bytes)
//   operation 1 "DSP"       DSP_BINARY, DSP_NAME, IFM_0 -> Tensor_out (4P bytes)
//   operation 2 (with post) Tensor_out -> PROBS (4P floats)
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/model/include/tulo_model_builder.h"

namespace tulo {
namespace test {

struct SampleConfig {
  uint32_t modelId = 1;
  uint32_t subTaskId = 1;
  uint32_t pixels = 64;  // P; a multiple of 4 keeps the DSP output 16-byte sized
  uint8_t addConst = 3;  // what the DSP graph adds to each byte (mod 256)
  bool pre = false;      // BGR -> BGRX before the DSP graph
  bool post = false;     // de-quantisation with softmax after it
  int32_t mode = 0;      // the model's mode preference
  // Pre-processing parameters.
  uint32_t fraction = 1;
  uint32_t scale = 1;
  uint32_t meanB = 10, meanG = 20, meanR = 30;
  bool divideScaleByMillion = false;  // "DSP_PRE_BGR_TO_BGRX_DIV_1M"
  // Post-processing parameters.
  uint32_t nIter = 4;
  uint32_t fracLen = 4;
};

// The FlexBuffers map of a custom operation's parameters.
std::vector<uint8_t> flexMap(const std::vector<std::pair<std::string, uint64_t>>& entries);
// The sample's DSP model package (graph, one kernel path, IN and OUT).
std::vector<uint8_t> samplePackage(const SampleConfig& config, int inOperand, int outOperand);

// `size` bytes of a pattern derived from `seed`: what fillInput writes.
void writeSamplePattern(uint32_t seed, uint8_t* out, size_t size);
std::vector<uint8_t> samplePattern(uint32_t seed, size_t size);

// Independent references.
std::vector<uint8_t> referenceBgrToBgrx(const std::vector<uint8_t>& bgr,
                                        const SampleConfig& config);
std::vector<float> referenceDequantSoftmax(const std::vector<uint8_t>& bytes, uint32_t nIter,
                                           uint32_t fracLen);

class SampleModel {
 public:
  explicit SampleModel(const SampleConfig& config);

  const SampleConfig& config() const { return mConfig; }
  host::BuiltModel& built() { return *mBuilt; }
  tulo::nn::TuloModel* model() { return mBuilt->model.get(); }
  tulo::nn::SubTask* subTask() { return &mBuilt->subTask; }
  std::map<int, __TuloBuffer*>& buffers() { return mBuilt->buffers; }

  // The operand the host fills: BGR_IN with pre, else IFM_0.
  int inputOperand() const { return mPre >= 0 ? mBgrIn : mDspIn; }
  // The operand that holds the final result: PROBS with post, else Tensor_out.
  int resultOperand() const { return mPost >= 0 ? mProbs : mDspOut; }
  int dspInput() const { return mDspIn; }
  int dspOutput() const { return mDspOut; }
  int preOperation() const { return mPre; }
  int postOperation() const { return mPost; }
  int dspOperation() const { return mDsp; }

  using BufferSet = std::map<int, __TuloBuffer*>;
  // Another set of buffers for the same operands, from the model's memory
  // manager, so that several requests of the model can be in flight at once.
  // Lives as long as this object.
  BufferSet& newBufferSet();

  // Writes a pattern derived from `seed` into the input and clears the
  // result, so a request that does not run leaves a mismatch behind.
  void fillInput(uint32_t seed, const BufferSet* set = nullptr);
  // Compares the result with the reference for the current input; the first
  // difference goes to `why`.
  bool checkResult(std::string* why, const BufferSet* set = nullptr) const;

 private:
  SampleConfig mConfig;
  std::unique_ptr<host::BuiltModel> mBuilt;
  std::vector<std::unique_ptr<__TuloBuffer>> mExtraBuffers;
  std::vector<std::unique_ptr<BufferSet>> mSets;
  int mBgrIn = -1, mDspIn = -1, mDspOut = -1, mProbs = -1;
  int mPre = -1, mDsp = -1, mPost = -1;
};

}  // namespace test
}  // namespace tulo
