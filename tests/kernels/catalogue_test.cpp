/*
 * Pins down the kernel catalogue, the table of custom operations and the name lookup built on it.
 * The catalogue is compared row by row with a literal list, then tied to the operation table
 * through the kernel function both refer to. The remaining tests follow the name lookup through
 * init() and deinit() of the executer supplied by the fixture, which is already initialised when a
 * test starts. Log lines are compared as well as results, so function names, line numbers and
 * texts in the messages are part of what is checked.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "tests/kernels/kernels_fixture.h"
#include "ud/dsp/dsp_custom_kernel_catalogue.h"

namespace tulo {
namespace test {
namespace {

using ud::dsp::dsp_custom_kernel_catalogue;
using ud::dsp::dsp_custom_op_function_table;

// Position and kernel id are separate things: ids skip values and the last four rows carry 21, 16,
// 14 and 20. Both order and ids are compared, so a new row has to be added at the same place in
// this list.
TEST(KernelCatalogue, RowsKeepTheLibraryOrderIdsAndNames) {
  struct Row {
    int id, numArgs;
    const char* name;
    dsp_custom_kernel_func_t fn;
  } expected[] = {
      {0, 0, "test_func", test_kernel_function},
      {1, 2, "buffer_in_to_out", test_kernel_buffer_function},
      {2, 3, "quantization", ivo_custom_cpu_quant},
      {3, 3, "dequantization", ivo_custom_cpu_dequant},
      {4, 3, "dequantization_softmax", ivo_custom_cpu_dequant_softmax},
      {5, 5, "detection output", ivo_custom_cpu_detection_output},
      {6, 3, "preprocess_bgr_to_bgrx", ivo_custom_cpu_preprocess_bgr_to_bgrx},
      {7, 3, "divide float scale by 1000000 and preprocess_bgr_to_bgrx",
       ivo_custom_cpu_preprocess_bgr_to_bgrx_with_div_1000000},
      {8, 3, "preprocess_rgb_to_bgrx", ivo_custom_cpu_preprocess_rgb_to_bgrx},
      {9, 3, "divide float scale by 1000000 and preprocess to yxxx",
       ivo_custom_cpu_preprocess_y_to_yxxx_with_div_1000000},
      {11, 3, "cpu_preprocess", ivo_custom_cpu_preprocess},
      {17, 3, "channel_shuffle", ivo_custom_cpu_channel_shuffle},
      {18, 3, "channel_deshuffle", ivo_custom_cpu_channel_deshuffle},
      {19, 3, "channel_deshuffle_16_to_4", ivo_custom_cpu_channel_deshuffle_16_to_4},
      {21, 14, "mv1_ssd", ivo_custom_cpu_postprocess_dequant_mv1_ssd},
      {16, 3, "preprocess_image_depth_estimation", ivo_custom_cpu_preprocess_ide_with_lut},
      {14, 3, "postprocess_image_depth_estimation", ivo_custom_cpu_postprocess_ide_with_lut},
      {20, 4, "ivo_custom_cpu_preprocess_rgb_to_bgrd", ivo_custom_cpu_preprocess_rgb_to_bgrd},
  };
  static_assert(sizeof(expected) / sizeof(expected[0]) == ud::dsp::kDspCustomKernelCatalogueSize,
                "one expectation per row");
  for (size_t i = 0; i < ud::dsp::kDspCustomKernelCatalogueSize; ++i) {
    SCOPED_TRACE(i);
    const auto& row = dsp_custom_kernel_catalogue[i];
    EXPECT_EQ(row.kernelId, expected[i].id);
    EXPECT_EQ(row.numArgs, expected[i].numArgs);
    EXPECT_STREQ(row.name, expected[i].name);
    EXPECT_EQ(row.kernelFunc, expected[i].fn);
    // These are positions, not ids: rows 15 and 16 hold kernel ids 16 and 14. They are the two
    // rows with prepare and unprepare functions; the others must leave both null.
    const bool depthEstimation = i == 15 || i == 16;
    EXPECT_EQ(row.prepareFunc != nullptr, depthEstimation);
    EXPECT_EQ(row.unprepareFunc != nullptr, depthEstimation);
  }
  EXPECT_EQ(dsp_custom_kernel_catalogue[15].prepareFunc, ivo_custom_cpu_preprocess_ide_prepare);
  EXPECT_EQ(dsp_custom_kernel_catalogue[15].unprepareFunc, ivo_custom_cpu_preprocess_ide_unprepare);
  EXPECT_EQ(dsp_custom_kernel_catalogue[16].prepareFunc, ivo_custom_cpu_postprocess_ide_prepare);
  EXPECT_EQ(dsp_custom_kernel_catalogue[16].unprepareFunc,
            ivo_custom_cpu_postprocess_ide_unprepare);
}

// Each custom operation's parser sets up exactly the argument count its
// kernel's catalogue row names.
TEST_F(ExecuterTest, ParsersBuildTheArgumentCountOfTheCatalogueRow) {
  struct Case {
    const char* name;
    dsp_custom_kernel_func_t fn;
    uint32_t numIn;
  } cases[] = {
      {"DSP_DETECTION", ivo_custom_cpu_detection_output, 3},
      {"DSP_PRE_BGR_TO_BGRX", ivo_custom_cpu_preprocess_bgr_to_bgrx, 1},
      {"DSP_PRE_BGR_TO_BGRX_DIV_1M", ivo_custom_cpu_preprocess_bgr_to_bgrx_with_div_1000000, 1},
      {"DSP_POST_DEQUANT_SOFTMAX", ivo_custom_cpu_dequant_softmax, 1},
  };
  // The index is used twice, as the position in the operation table and as the operation id, so
  // each case opens under its own key for model 7.
  for (size_t i = 0; i < 4; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(dsp_custom_op_function_table[i].name, c.name);
    EXPECT_EQ(dsp_custom_op_function_table[i].kernelFunc, c.fn);
    // The two tables share no id or name, so the row is found by its kernel function.
    const auto* row = std::find_if(
        dsp_custom_kernel_catalogue,
        dsp_custom_kernel_catalogue + ud::dsp::kDspCustomKernelCatalogueSize,
        [&](const ud::dsp::_dsp_custom_kernel_function_info& r) { return r.kernelFunc == c.fn; });
    // Stops the test before row is dereferenced when nothing matched and it points past the end.
    ASSERT_NE(row, dsp_custom_kernel_catalogue + ud::dsp::kDspCustomKernelCatalogueSize);

    CustomOp op(c.name, {}, c.numIn, 1);
    _dsp_custom_kernel_info* info = exec->openKernelWithOp(7, static_cast<int32_t>(i), op.get());
    ASSERT_NE(info, nullptr);
    // Detection has 3 inputs, 1 output and 1 parameter block, matching its row's 5 arguments; the
    // other three have 1 + 1 + 1 = 3.
    EXPECT_EQ(info->numIn + info->numOut + static_cast<int>(info->numParams), row->numArgs);
  }
}

// A result of 0 means supported and 1 means not. The refused names differ by case, by a trailing
// space or by being cut short, which shows that neither prefixes nor near matches are accepted.
TEST_F(ExecuterTest, OnlyTheFourExactNamesAreSupported) {
  struct Case {
    std::string name;
    int expected;
  } cases[] = {
      {"DSP_DETECTION", 0},
      {"DSP_PRE_BGR_TO_BGRX", 0},
      {"DSP_PRE_BGR_TO_BGRX_DIV_1M", 0},
      {"DSP_POST_DEQUANT_SOFTMAX", 0},
      {"dsp_detection", 1},
      {"DSP_POST_DEQUANT_SOFTMAX ", 1},
      {"DSP_PRE_BGR_TO", 1},
      {"DSP_PRE_BGR_TO_BGRX_DIV", 1},
      {"DSP", 1},
      {"", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE("'" + c.name + "'");
    // Drops what the fixture and earlier cases logged, so lines() holds this lookup alone.
    log.clear();
    // Kept to show that the lookup leaves the caller's string unchanged.
    const std::string before = c.name;
    EXPECT_EQ(exec->checkDspCustomOpSupported(c.name), c.expected);
    EXPECT_EQ(c.name, before);
    if (c.expected == 0) {
      // A supported name is silent; an unsupported one logs a single line with the name in
      // brackets.
      EXPECT_TRUE(lines().empty());
    } else {
      EXPECT_EQ(lines(), std::vector<std::string>{kLine("checkDspCustomOpSupported", 425,
                                                        "No kernel exists.(" + c.name + ")\n")});
    }
  }
}

TEST_F(ExecuterTest, InitTwiceLeavesNothingSupportedUntilDeinitAndInit) {
  std::string detection = "DSP_DETECTION";
  std::string softmax = "DSP_POST_DEQUANT_SOFTMAX";

  // The fixture has already run init(), so this second call meets DSP_DETECTION, the first name in
  // the table, again and stops there. The closing "-" line is therefore absent.
  EXPECT_EQ(exec->init(), 1);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                kLine("init", 133, "+\n"),
                kLine("init", 139, "Init Fail because of duplicated key(DSP_DETECTION).\n"),
            }));
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_ERROR, kModule, "init", 139,
                         "Init Fail because of duplicated key(DSP_DETECTION).\n"));
  // The failed call also loses the names registered earlier, including softmax, which was not the
  // duplicate. A caller has to run deinit() before init() to get them back.
  EXPECT_EQ(exec->checkDspCustomOpSupported(detection), 1);
  EXPECT_EQ(exec->checkDspCustomOpSupported(softmax), 1);

  log.clear();
  EXPECT_EQ(exec->deinit(), 0);
  EXPECT_EQ(exec->init(), 0);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{kLine("deinit", 152, "+\n"), kLine("deinit", 160, "-\n"),
                                      kLine("init", 133, "+\n"), kLine("init", 146, "-\n")}));
  EXPECT_EQ(exec->checkDspCustomOpSupported(detection), 0);
  EXPECT_EQ(exec->checkDspCustomOpSupported(softmax), 0);
}

TEST_F(ExecuterTest, AfterDeinitEveryNameIsUnsupported) {
  // No init() follows, so the lookup runs on an emptied table and must answer with the ordinary
  // refusal.
  exec->deinit();
  log.clear();
  std::string name = "DSP_PRE_BGR_TO_BGRX";
  EXPECT_EQ(exec->checkDspCustomOpSupported(name), 1);
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_ERROR, kModule, "checkDspCustomOpSupported", 425,
                         "No kernel exists.(DSP_PRE_BGR_TO_BGRX)\n"));
}

}  // namespace
}  // namespace test
}  // namespace tulo
