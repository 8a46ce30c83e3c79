/*
 * Calls the host versions of the DSP kernels directly and compares them with results worked out by
 * hand. The kernels share one calling form: counts of inputs, outputs and parameter blocks, then
 * one flat array of addresses in that order. The tests tell apart wrong arguments, bad parameter
 * values and kernels with no host computation. Output buffers are prefilled with values the kernel
 * should not produce, so an element left unwritten shows up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "host/kernels_cpu/include/dsp_kernels_host.h"
#include "interfaces/dsp_kernels_cpu.h"

namespace {

// The kernel receives this block as a bare address, so the order and width of the words must match
// what it reads. bufSize counts input bytes: 6 for two three-byte pixels, which give 8 output
// bytes.
struct PreParam {
  uint32_t reserved, bufSize, fraction, scale, meanB, meanG, meanR;
};
// nIter is the number of groups, bufSize the values in all groups together, and inputs are divided
// by 2^fracLen.
struct PostParam {
  uint32_t nIter, bufSize, fracLen;
};
struct DetectionParam {
  uint32_t w[14];
};

TEST(KernelArguments, WrongCountsOrNullAddressesAreRefused) {
  uint8_t a[64] = {}, b[64] = {}, c[64] = {};
  // Five entries cover the largest total among the cases. Some totals are right while the split is
  // wrong: detection with 1 + 3 + 1 has the five addresses of a valid 3 + 1 + 1 call, and softmax
  // with -1 + 3 + 1 still adds up to 3. Checking the sum alone would let these through.
  void* args[5] = {a, b, c, a, b};
  void* withNull[3] = {a, nullptr, c};
  struct Case {
    const char* what;
    dsp_custom_kernel_func_t fn;
    int in, out, params;
    void** args;
  } cases[] = {
      {"bgr_to_bgrx with two inputs", ivo_custom_cpu_preprocess_bgr_to_bgrx, 2, 1, 1, args},
      {"bgr_to_bgrx without params", ivo_custom_cpu_preprocess_bgr_to_bgrx, 1, 1, 0, args},
      {"div_1M with a null address",
       ivo_custom_cpu_preprocess_bgr_to_bgrx_with_div_1000000, 1, 1, 1, withNull},
      {"softmax with null array", ivo_custom_cpu_dequant_softmax, 1, 1, 1, nullptr},
      {"softmax with negative count", ivo_custom_cpu_dequant_softmax, -1, 3, 1, args},
      {"detection with 1 input", ivo_custom_cpu_detection_output, 1, 3, 1, args},
      {"detection with 2 outputs", ivo_custom_cpu_detection_output, 2, 2, 1, args},
      {"test function with arguments", test_kernel_function, 1, 0, 0, args},
      {"quant with 4 arguments", ivo_custom_cpu_quant, 2, 1, 1, args},
      {"mv1_ssd with 3 arguments", ivo_custom_cpu_postprocess_dequant_mv1_ssd, 1, 1, 1, args},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.fn(c.in, c.out, c.params, c.args), KERNEL_E_ARGS);
  }
}

TEST(KernelArguments, EntryPointsWithoutHostComputationSaySo) {
  uint8_t a[8] = {};
  // Fourteen addresses serve the largest call, 12 + 1 + 1. The counts have to be right, or the
  // kernels could answer KERNEL_E_ARGS instead.
  void* args[14];
  for (auto& p : args) p = a;
  EXPECT_EQ(test_kernel_function(0, 0, 0, nullptr), KERNEL_OK);
  EXPECT_EQ(ivo_custom_cpu_dequant(1, 1, 1, args), KERNEL_E_UNAVAILABLE);
  EXPECT_EQ(ivo_custom_cpu_postprocess_dequant_mv1_ssd(12, 1, 1, args), KERNEL_E_UNAVAILABLE);
  EXPECT_EQ(ivo_custom_cpu_preprocess_rgb_to_bgrd(2, 1, 1, args), KERNEL_E_UNAVAILABLE);
}

TEST(BgrToBgrx, NormalisesEachChannelAndPadsTheFourthByte) {
  // Two pixels; (v - mean) * scale * 2^fraction, clamped to a signed byte.
  std::vector<uint8_t> in = {10, 20, 30, 255, 0, 128};
  std::vector<int8_t> out(8, 99);
  PreParam p{0, 6, 1, 1, 0, 10, 20};
  void* args[3] = {in.data(), out.data(), &p};
  ASSERT_EQ(ivo_custom_cpu_preprocess_bgr_to_bgrx(1, 1, 1, args), KERNEL_OK);
  // With means 0, 10 and 20 and a factor of 2, the first pixel gives 20 three times. In the
  // second, 255 becomes 510 and is clamped to 127, 0 becomes -20, and 128 becomes 216, clamped to
  // 127.
  const std::vector<int8_t> expected = {20, 20, 20, 0, 127, -20, 127, 0};
  EXPECT_EQ(out, expected);
}

TEST(BgrToBgrx, DivideByOneMillionScalesByAFraction) {
  std::vector<uint8_t> in = {128, 0, 255};
  std::vector<int8_t> out(4, 99);
  // scale 7812 / 1e6 = 0.007812; fraction 7: (v - 128) * 0.999936, rounded.
  PreParam p{0, 3, 7, 7812, 128, 128, 128};
  void* args[3] = {in.data(), out.data(), &p};
  ASSERT_EQ(ivo_custom_cpu_preprocess_bgr_to_bgrx_with_div_1000000(1, 1, 1, args), KERNEL_OK);
  // The products are about -127.99 and 126.99, so truncating instead of rounding would give -127
  // and 126.
  EXPECT_EQ(out, (std::vector<int8_t>{0, -128, 127, 0}));

  p.fraction = 17;
  EXPECT_EQ(ivo_custom_cpu_preprocess_bgr_to_bgrx_with_div_1000000(1, 1, 1, args),
            KERNEL_E_PARAM);
}

TEST(DequantSoftmax, EachGroupBecomesADistribution) {
  // Two groups of three; frac_len 1 halves the inputs.
  std::vector<int8_t> in = {0, 2, 4, -4, -4, -4, 0, 0};
  std::vector<float> out(6, -1.0f);
  // bufSize is 6, so the last two of the eight inputs lie outside both groups. The first group
  // becomes 0, 1, 2 after halving, and its shares are about 0.090, 0.245 and 0.665.
  PostParam p{2, 6, 1};
  void* args[3] = {in.data(), out.data(), &p};
  ASSERT_EQ(ivo_custom_cpu_dequant_softmax(1, 1, 1, args), KERNEL_OK);
  const double e1 = std::exp(1.0), e2 = std::exp(2.0), sum = 1 + e1 + e2;
  EXPECT_NEAR(out[0], 1 / sum, 1e-6);
  EXPECT_NEAR(out[1], e1 / sum, 1e-6);
  EXPECT_NEAR(out[2], e2 / sum, 1e-6);
  for (int i = 3; i < 6; ++i) EXPECT_NEAR(out[i], 1.0 / 3, 1e-6);

  struct Case {
    const char* what;
    PostParam p;
  } bad[] = {{"no groups", {0, 6, 1}}, {"groups do not divide", {4, 6, 1}},
             {"fraction too long", {1, 6, 32}}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    // The case is const but the address array takes plain void pointers, hence the copy.
    PostParam q = c.p;
    void* a[3] = {in.data(), out.data(), &q};
    EXPECT_EQ(ivo_custom_cpu_dequant_softmax(1, 1, 1, a), KERNEL_E_PARAM);
  }
}

// Sets up a small scene with a valid parameter block; a test changes single words or offsets and
// then calls run().
class DetectionOutput : public ::testing::Test {
 protected:
  static constexpr uint32_t kPriors = 3;
  static constexpr uint32_t kClasses = 3;

  DetectionOutput() {
    // Priors 0 and 1 overlap almost entirely; prior 2 lies elsewhere.
    const float priors[kPriors][8] = {{0.30f, 0.30f, 0.20f, 0.20f, 0.1f, 0.1f, 0.2f, 0.2f},
                                      {0.31f, 0.30f, 0.20f, 0.20f, 0.1f, 0.1f, 0.2f, 0.2f},
                                      {0.80f, 0.80f, 0.10f, 0.10f, 0.1f, 0.1f, 0.2f, 0.2f}};
    for (uint32_t i = 0; i < kPriors; ++i) {
      // A prior is centre x, centre y, width and height, followed by four variances that scale the
      // location offsets.
      for (int k = 0; k < 8; ++k) prior.push_back(priors[i][k]);
    }
    // Zero offsets decode to the prior itself, so expected boxes can be read straight off the
    // table above.
    loc.assign(4 * kPriors, 0);
    // Class 0 is background. Class 1: priors 0 (0.8) and 1 (0.6); class 2: prior 2 (0.9).
    conf = {0, 204, 0, 0, 153, 0, 0, 0, 230};
    // Words 1 to 3 are the element counts of the three inputs: 12 offsets, 9 scores and 24 prior
    // values. Words 9 and 13 are the overlap and score thresholds in percent, and word 12 is the
    // number of output rows.
    const uint32_t words[14] = {3, 4 * kPriors, kClasses * kPriors, 8 * kPriors, 4, 0,
                                kClasses, 1, 0, 50, 0, 2, 4, 50};
    for (int i = 0; i < 14; ++i) param.w[i] = words[i];
  }

  int run(std::vector<float>& out) {
    // The buffer follows word 12 at seven floats a row, so that word must be set before the call.
    out.assign(7 * param.w[12], 123.0f);
    void* args[5] = {loc.data(), conf.data(), prior.data(), out.data(), &param};
    return ivo_custom_cpu_detection_output(3, 1, 1, args);
  }

  std::vector<int8_t> loc;
  std::vector<uint8_t> conf;
  std::vector<float> prior;
  DetectionParam param{};
};

TEST_F(DetectionOutput, KeepsTheBestBoxPerOverlapAndPadsUnusedRows) {
  std::vector<float> out;
  ASSERT_EQ(run(out), KERNEL_OK);
  // Row 0: class 2, prior 2 (0.9); row 1: class 1, prior 0 (0.8); prior 1 is suppressed.
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[1], 2.0f);
  EXPECT_NEAR(out[2], 230 / 255.0, 1e-6);
  // Prior 2 is centred at 0.80 with width 0.10, so its edges are 0.75 and 0.85. Columns 3 to 6 are
  // left, top, right and bottom.
  EXPECT_NEAR(out[3], 0.75, 1e-6);
  EXPECT_NEAR(out[6], 0.85, 1e-6);
  EXPECT_FLOAT_EQ(out[7 + 1], 1.0f);
  EXPECT_NEAR(out[7 + 2], 204 / 255.0, 1e-6);
  EXPECT_NEAR(out[7 + 3], 0.20, 1e-6);
  // Priors 0 and 1 overlap by 0.19 / 0.21, about 0.90, which is above the 0.50 limit, so only two
  // of the four rows are filled. The rest carry -1 in the first column and score 0.
  for (int r = 2; r < 4; ++r) {
    EXPECT_FLOAT_EQ(out[7 * r], -1.0f) << "row " << r;
    EXPECT_FLOAT_EQ(out[7 * r + 2], 0.0f) << "row " << r;
  }
}

TEST_F(DetectionOutput, DecodesLocationOffsetsAgainstThePrior) {
  // Prior 2: dx = 16 / 2^4 = 1 moves cx by dx * v0 * w = 0.01; dw = 16 / 2^4 = 1
  // scales h by exp(1 * v3) = exp(0.2).
  loc[4 * 2] = 16;
  loc[4 * 2 + 3] = 16;
  std::vector<float> out;
  ASSERT_EQ(run(out), KERNEL_OK);
  // The height grows from 0.1 to about 0.122 around an unmoved centre of 0.8, while the width
  // stays 0.1 and the box shifts right by 0.01.
  const double h = 0.1 * std::exp(0.2);
  EXPECT_NEAR(out[3], 0.76, 1e-6);
  EXPECT_NEAR(out[5], 0.86, 1e-6);
  EXPECT_NEAR(out[4], 0.8 - h / 2, 1e-6);
  EXPECT_NEAR(out[6], 0.8 + h / 2, 1e-6);
}

TEST_F(DetectionOutput, ThresholdsAndLimitsApply) {
  param.w[13] = 85;  // only 0.9 passes
  std::vector<float> out;
  ASSERT_EQ(run(out), KERNEL_OK);
  EXPECT_FLOAT_EQ(out[1], 2.0f);
  EXPECT_FLOAT_EQ(out[7], -1.0f);

  // The block keeps its changes between runs, so the score threshold is put back first. Three
  // boxes now pass, with scores 0.9, 0.8 and 0.6, and the two rows take the best two.
  param.w[13] = 50;
  param.w[9] = 100;  // no suppression: prior 1 is kept too
  param.w[12] = 2;   // but only two rows
  ASSERT_EQ(run(out), KERNEL_OK);
  ASSERT_EQ(out.size(), 14u);
  EXPECT_FLOAT_EQ(out[1], 2.0f);
  EXPECT_FLOAT_EQ(out[8], 1.0f);
}

TEST_F(DetectionOutput, RefusesInconsistentParameters) {
  struct Case {
    const char* what;
    int word;
    uint32_t value;
  } cases[] = {{"input count", 0, 2},      {"class sizes", 2, 8},   {"prior sizes", 3, 23},
               {"no classes", 6, 0},       {"unshared location", 7, 0},
               {"corner coding", 11, 1},   {"location fraction", 4, 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case spoils one word of an accepted block, such as 8 scores where 3 classes times 3
    // priors need 9. Restoring the block afterwards keeps one case from causing the next refusal.
    DetectionParam saved = param;
    param.w[c.word] = c.value;
    std::vector<float> out;
    EXPECT_EQ(run(out), KERNEL_E_PARAM);
    param = saved;
  }
}

}  // namespace
