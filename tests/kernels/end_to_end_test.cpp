// Each custom operation opened from its parameter blob and run through
// executeReq on the host kernel library, checked against a reference
// computed here.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "interfaces/tulo_model.h"
#include "tests/kernels/kernels_fixture.h"

namespace tulo {
namespace test {
namespace {

using ud::dsp::createCustomKernelReq;
using ud::dsp::releaseCustomKernelReq;

// Pairs createCustomKernelReq with its release function, so a request is given back even when an
// ASSERT leaves the test early.
struct ReqDeleter {
  void operator()(_dsp_custom_kernel_req* r) const { releaseCustomKernelReq(r); }
};
using ReqPtr = std::unique_ptr<_dsp_custom_kernel_req, ReqDeleter>;

// Adds one helper to the executer fixture. The tests open an operation, attach input and output
// memory to the request, run it and compare the output with values worked out in the test.
class EndToEnd : public ExecuterTest {
 protected:
  // Opens the operation as the driver does and builds an empty request.
  ReqPtr open(CustomOp& op, uint32_t modelId, int32_t opId) {
    _dsp_custom_kernel_info* info = exec->openKernelWithOp(modelId, opId, op.get());
    EXPECT_NE(info, nullptr);
    // EXPECT_NE records the failure but carries on, and ASSERT cannot be used in a function that
    // returns a value. The null is passed on for the caller to assert on.
    if (info == nullptr) return nullptr;
    return ReqPtr(createCustomKernelReq(info, op.op.name));
  }
};

// Round half away from zero of n / d (d > 0), in integers.
int64_t roundDiv(int64_t n, int64_t d) {
  // Adding d to the doubled magnitude before dividing by 2d rounds halves up; the sign goes back
  // on afterwards. For n = -5 and d = 2 this is (10 + 2) / 4 = 3, so -2.5 becomes -3.
  const int64_t q = (2 * (n < 0 ? -n : n) + d) / (2 * d);
  return n < 0 ? -q : q;
}
int8_t clampByte(int64_t v) {
  // Saturates instead of wrapping: 200 becomes 127, where a bare cast would give -56.
  return static_cast<int8_t>(std::min<int64_t>(127, std::max<int64_t>(-128, v)));
}

// BGR pixels holding every byte value in every channel.
std::vector<uint8_t> bgrPixels(size_t bytes) {
  std::vector<uint8_t> in(bytes);
  // A fixed pattern, so a mismatch reported for one pixel can be reproduced on the next run.
  for (size_t i = 0; i < bytes; ++i) in[i] = static_cast<uint8_t>((i * 97 + i / 3) & 0xFF);
  return in;
}

TEST_F(EndToEnd, BgrToBgrxSubtractsTheMeanScalesAndPads) {
  CustomOp op("DSP_PRE_BGR_TO_BGRX", uintMap({{"buf_size", 270000},
                                              {"fraction", 1},
                                              {"scale", 3},
                                              {"meanB", 104},
                                              {"meanG", 117},
                                              {"meanR", 123}}));
  ReqPtr req = open(op, 11, 0);
  ASSERT_NE(req, nullptr);

  // Device memory behind the host's buffers, matched as the driver does.
  nn::TuloMemoryManager memory(11);
  auto* in = static_cast<uint8_t*>(memory.AllocateBuffer(270000));
  // 270000 input bytes are 90000 pixels of 3 channels; a fourth byte for each pixel makes 360000.
  auto* out = static_cast<int8_t*>(memory.AllocateBuffer(360000));
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  const auto pixels = bgrPixels(270000);
  memcpy(in, pixels.data(), pixels.size());
  // A nonzero fill, so the zero padding bytes checked below must have been written by the kernel.
  memset(out, 0x55, 360000);
  ASSERT_EQ(memory.GetMatchedTMABuffers(11, in, 270000, &req->in[0]), 0);
  ASSERT_EQ(memory.GetMatchedTMABuffers(11, out, 360000, &req->out[0]), 0);
  ASSERT_EQ(req->in[0].type, static_cast<uint32_t>(TULO_MEM_TYPE_ION));

  ASSERT_EQ(exec->executeReq(req.get()), 0);
  const int64_t mean[3] = {104, 117, 123};
  size_t clamped = 0;
  for (size_t p = 0; p < 90000; ++p) {
    for (size_t c = 0; c < 3; ++c) {
      // Scale 3 times 2 for one fraction bit. With the B mean of 104, an input of 110 gives 36,
      // while 0 gives -624 and is clamped to -128.
      const int64_t exact = (pixels[3 * p + c] - mean[c]) * 3 * 2;
      if (exact < -128 || exact > 127) ++clamped;
      ASSERT_EQ(out[4 * p + c], clampByte(exact)) << "pixel " << p << " channel " << c;
    }
    ASSERT_EQ(out[4 * p + 3], 0) << "pixel " << p;
  }
  // Shows that the data reaches both paths: some values are clamped, but not all of them.
  EXPECT_GT(clamped, 0u);
  EXPECT_LT(clamped, 270000u);
}

TEST_F(EndToEnd, BgrToBgrxDividesTheScaleByOneMillion) {
  // 7812 / 1,000,000 * 2^7 = 0.999936: rounding matters, ties never occur.
  CustomOp op("DSP_PRE_BGR_TO_BGRX_DIV_1M", uintMap({{"buf_size", 768},
                                                     {"fraction", 7},
                                                     {"scale", 7812},
                                                     {"meanB", 0},
                                                     {"meanG", 128},
                                                     {"meanR", 255}}));
  ReqPtr req = open(op, 12, 3);
  ASSERT_NE(req, nullptr);
  std::vector<uint8_t> in = bgrPixels(768);
  // 256 pixels of 4 bytes, prefilled so that an unwritten padding byte would show.
  std::vector<int8_t> out(1024, 0x55);
  req->in[0] = heapMemory(in.data(), in.size());
  req->out[0] = heapMemory(out.data(), out.size());

  ASSERT_EQ(exec->executeReq(req.get()), 0);
  const int64_t mean[3] = {0, 128, 255};
  for (size_t p = 0; p < 256; ++p) {
    for (size_t c = 0; c < 3; ++c) {
      // The factor is 7812 * 128 / 1000000 = 0.999936. A difference of 100 gives 99.9936 and must
      // come out as 100, which a kernel that truncates would miss.
      const int64_t v = roundDiv((in[3 * p + c] - mean[c]) * 7812 * 128, 1000000);
      ASSERT_EQ(out[4 * p + c], clampByte(v)) << "pixel " << p << " channel " << c;
    }
    ASSERT_EQ(out[4 * p + 3], 0);
  }
}

TEST_F(EndToEnd, DequantSoftmaxNormalisesEachGroup) {
  CustomOp op("DSP_POST_DEQUANT_SOFTMAX",
              uintMap({{"n_iter", 7}, {"buf_size", 1001}, {"frac_len", 4}}));
  ReqPtr req = open(op, 13, 9);
  ASSERT_NE(req, nullptr);
  // 1001 rounded up to a multiple of 16. The reference reads only the first 1001 bytes, 7 groups
  // of 143.
  std::vector<int8_t> in(1008);
  // The subtraction wraps in size_t for remainders below 128, and the narrowing cast brings the
  // value back into range: remainder 0 becomes -128.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int8_t>((i * 37) % 256 - 128);
  // A softmax result is never negative, so an entry still at -1 was not written.
  std::vector<float> out(1001, -1.0f);
  req->in[0] = heapMemory(in.data(), 1008);
  req->out[0] = heapMemory(out.data(), 4004);

  ASSERT_EQ(exec->executeReq(req.get()), 0);
  for (size_t g = 0; g < 7; ++g) {
    double sum = 0.0;
    std::vector<double> e(143);
    for (size_t i = 0; i < 143; ++i) {
      // Four fraction bits mean dividing by 16, so an input of -128 stands for -8.0.
      e[i] = std::exp(in[g * 143 + i] / 16.0);
      sum += e[i];
    }
    double outSum = 0.0;
    for (size_t i = 0; i < 143; ++i) {
      ASSERT_NEAR(out[g * 143 + i], e[i] / sum, 1e-6) << "group " << g << " entry " << i;
      outSum += out[g * 143 + i];
    }
    EXPECT_NEAR(outSum, 1.0, 1e-5);
  }
}

TEST_F(EndToEnd, DetectionKeepsTheBestBoxesOfEachClass) {
  constexpr size_t kPriors = 1917, kClasses = 3;
  CustomOp op("DSP_DETECTION",
              uintMap({{"loc_fraction", 1},
                       {"num_classes", kClasses},
                       {"share_location", 1},
                       {"bg_label_id", 0},
                       {"nms_threshold", 45},
                       {"nms_top_k", 0},
                       {"code_type", 2},
                       {"keep_top_k", 5},
                       {"confidence_threshold", 50}}),
              3, 1);
  ReqPtr req = open(op, 14, 1);
  ASSERT_NE(req, nullptr);

  // Zero offsets decode to the prior's own box, so only prior 30 moves.
  std::vector<int8_t> loc(4 * kPriors, 0);
  std::vector<uint8_t> conf(kPriors * kClasses, 0);
  std::vector<float> prior(8 * kPriors);
  for (size_t i = 0; i < kPriors; ++i) {
    // Centre x and y, width and height, then four variances that scale the offsets. The shared
    // default box is harmless because its scores stay zero unless set below.
    const float row[8] = {0.5f, 0.5f, 0.1f, 0.1f, 0.1f, 0.1f, 0.2f, 0.2f};
    memcpy(&prior[8 * i], row, sizeof row);
  }
  // Overwrites only the box and keeps the variances from the loop above.
  auto setPrior = [&](size_t i, float cx, float cy, float w, float h) {
    prior[8 * i] = cx;
    prior[8 * i + 1] = cy;
    prior[8 * i + 2] = w;
    prior[8 * i + 3] = h;
  };
  setPrior(10, 0.3f, 0.3f, 0.2f, 0.2f);
  conf[10 * kClasses + 1] = 255;  // class 1, score 1
  setPrior(20, 0.31f, 0.3f, 0.2f, 0.2f);
  conf[20 * kClasses + 1] = 200;  // overlaps prior 10 (IoU 0.9): suppressed
  setPrior(30, 0.7f, 0.7f, 0.2f, 0.4f);
  loc[4 * 30] = 2;                // dx = 1 at loc_fraction 1
  loc[4 * 30 + 1] = -2;           // dy = -1
  loc[4 * 30 + 3] = 4;            // dh = 2
  conf[30 * kClasses + 1] = 153;  // class 1, 0.6
  conf[30 * kClasses + 2] = 230;  // class 2, about 0.902
  conf[40 * kClasses + 2] = 128;  // default box, just above 0.5
  conf[50 * kClasses + 2] = 127;  // just below 0.5: dropped
  conf[60 * kClasses + 0] = 255;  // background: ignored
  // Five rows, as keep_top_k asks, of seven values. The 99 fill shows whether the unused last row
  // is written too.
  std::vector<float> out(5 * 7, 99.0f);
  req->in[0] = heapMemory(loc.data(), loc.size());
  req->in[1] = heapMemory(conf.data(), conf.size());
  req->in[2] = heapMemory(prior.data(), prior.size() * sizeof(float));
  req->out[0] = heapMemory(out.data(), out.size() * sizeof(float));

  ASSERT_EQ(exec->executeReq(req.get()), 0);
  // Prior 30 decoded: cx = 0.7 + 1 * 0.1 * 0.2, cy = 0.7 - 1 * 0.1 * 0.4,
  // w = 0.2, h = 0.4 * e^(2 * 0.2).
  const double cx = 0.72, cy = 0.66, hh = 0.4 * std::exp(0.4) / 2;
  // A row is image, class, score, then the left, top, right and bottom edges. Rows are sorted by
  // score across classes, so class 2 at 0.902 comes before class 1 at 0.6. Prior 30 appears twice
  // because suppression works within one class. Four boxes survive, and the fifth row is marked
  // with -1.
  const double expected[5][7] = {
      {0, 1, 1.0, 0.2, 0.2, 0.4, 0.4},
      {0, 2, 230 / 255.0, cx - 0.1, cy - hh, cx + 0.1, cy + hh},
      {0, 1, 153 / 255.0, cx - 0.1, cy - hh, cx + 0.1, cy + hh},
      {0, 2, 128 / 255.0, 0.45, 0.45, 0.55, 0.55},
      {-1, 0, 0, 0, 0, 0, 0},
  };
  for (size_t r = 0; r < 5; ++r) {
    for (size_t k = 0; k < 7; ++k) {
      EXPECT_NEAR(out[7 * r + k], expected[r][k], 1e-5) << "row " << r << " value " << k;
    }
  }
}

// Requests parked under a request id run later in the order they were added.
TEST_F(EndToEnd, ParkedRequestsRunInOrder) {
  // With scale 1 and no means or fraction given, the pixel passes through unchanged, which makes
  // the expected bytes easy to see.
  CustomOp pre("DSP_PRE_BGR_TO_BGRX", uintMap({{"buf_size", 3}, {"scale", 1}}));
  CustomOp post("DSP_POST_DEQUANT_SOFTMAX", uintMap({{"n_iter", 1}, {"buf_size", 4}}));
  ReqPtr first = open(pre, 20, 1);
  ReqPtr second = open(post, 20, 2);
  ASSERT_TRUE(first && second);
  uint8_t bgr[3] = {1, 2, 3};
  int8_t bgrx[4] = {};
  // Equal logits give equal shares, so each of the four outputs is 1/4 whatever the fraction
  // length is.
  std::vector<int8_t> logits(16, 0);
  float probs[4] = {};
  first->in[0] = heapMemory(bgr, 3);
  first->out[0] = heapMemory(bgrx, 4);
  second->in[0] = heapMemory(logits.data(), 16);
  second->out[0] = heapMemory(probs, 16);
  // Only raw pointers are handed over. first and second keep ownership, so they must outlive the
  // time their requests are parked.
  exec->addRequest(500, first.get());
  exec->addRequest(500, second.get());

  std::vector<_dsp_custom_kernel_req*> list;
  exec->getRequestVector(500, list);
  // Checked before the loop, because an empty list would run nothing and only show up in the
  // output checks.
  ASSERT_EQ(list.size(), 2u);
  for (auto* r : list) EXPECT_EQ(exec->executeReq(r), 0);
  exec->removeRequestVector(500);
  EXPECT_EQ(std::vector<int8_t>(bgrx, bgrx + 4), (std::vector<int8_t>{1, 2, 3, 0}));
  for (float p : probs) EXPECT_FLOAT_EQ(p, 0.25f);
}

}  // namespace
}  // namespace test
}  // namespace tulo
