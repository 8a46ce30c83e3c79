// Open, execute and close through the adaptor, on the DSP simulator.
#include <algorithm>
#include <functional>

#include "host/fw_graph_parser/include/fw_graph_parser_sim.h"
#include "tests/adaptor/adaptor_fixture.h"
#include "ud/dsp/dsp_model_package.h"

namespace tulo {
namespace test {
namespace {

using dsp_sim::Call;
using dsp_sim::countCalls;

using ModelOps = AdaptorTest;

// Graph IDs run 0x1A, 0x2A and so on: the slot number stands above the low four bits, and the low
// four say A for an ordinary model. The second model takes slot 2 because the first still holds
// slot 1. Both stay open together, and the different addends, 1 and 5, show that a request reaches
// its own model's graph.
TEST_F(ModelOps, TwoModelsOpenRunAndCloseWithTheirDspCalls) {
  std::vector<uint8_t> pa = addPackage(1), pb = addPackage(5);
  auto a = modelRecord(pa, 7);
  auto b = modelRecord(pb, 8);
  ASSERT_EQ(0, adaptor.dspOpenModel(a.get()));
  // The pair in brackets is subtask ID, then model ID. The key is the model ID alone, 0x7.
  EXPECT_TRUE(
      loggedLine(log, kInfo, kAdaptor, "dspOpenModel", 85,
                 "GID(0x0000001a) for DspModel(0x00000003:0x00000007) key(0x7), bypass DSP UD "
                 "execute(0)\n"));
  EXPECT_TRUE(loggedLine(log, kInfo, kAdaptor, "dumpDspModelInfo", 355,
                         "model_name(model) id(0x00000007)\n"));
  EXPECT_TRUE(loggedLine(log, kInfo, kAdaptor, "dumpDspModelInfo", 357,
                         "input_count(1) output_count(1) subTaskId(3) callback(0)\n"));
  EXPECT_TRUE(
      loggedLine(log, kInfo, kAdaptor, "dspOpenModel", 88, "Shared Mem for DSP(fd:0, size:0)\n"));
  ASSERT_EQ(0, adaptor.dspOpenModel(b.get()));
  EXPECT_TRUE(dsp_sim::isLoaded(0x1A));
  EXPECT_TRUE(dsp_sim::isLoaded(0x2A));
  EXPECT_EQ(2u, countCalls(Call::CreateDevice));
  EXPECT_EQ(2u, countCalls(Call::LoadGraph));
  // The package need not outlive the open.
  std::fill(pa.begin(), pa.end(), 0xEE);

  Request ra(a.get(), 100), rb(b.get(), 100);  // request IDs are per model
  EXPECT_EQ(0, adaptor.dspExecuteReq(&ra.req));
  EXPECT_EQ(0, adaptor.dspExecuteReq(&rb.req));
  EXPECT_TRUE(ra.outputIsInputPlus(1));
  EXPECT_TRUE(rb.outputIsInputPlus(5));
  EXPECT_EQ(2u, countCalls(Call::ExecuteMsg));

  // The models were opened with subtask ID 3, yet closing with 0 finds them, so the subtask ID
  // takes no part in the lookup.
  EXPECT_EQ(0, adaptor.dspCloseModel(7, 0));
  EXPECT_TRUE(
      loggedLine(log, kInfo, kAdaptor, "dspCloseModel", 254, "modelId(0x7) subtaskId(0x0)\n"));
  EXPECT_TRUE(loggedLine(log, kInfo, kAdaptor, "dspCloseModel", 281,
                         "Release DspModelRegInfo. mode(0) key(0x7)\n"));
  EXPECT_EQ(0, adaptor.dspCloseModel(8, 0));
  EXPECT_EQ(2u, countCalls(Call::UnloadGraph));
  EXPECT_EQ(2u, countCalls(Call::ReleaseDevice));
  EXPECT_EQ(0u, adaptor.registeredCount());
  // The lowest free slot is handed out first, so 0x1A here means that the close of model 7 gave
  // its slot back.
  EXPECT_EQ(0x1Au, nextGid());
  // Four buffers are still alive because ra and rb are in scope, with one input and one output
  // buffer each.
  expectNothingHeld(4);
}

// Mode 4 opens a bypass model. Its graph ID ends in B instead of A, so slot 1 gives 0x1B, and the
// DSP boost is on from the open until the close. Execution through the adaptor gives the same
// result as for an ordinary model.
TEST_F(ModelOps, BypassModeGetsKindBAndBoost) {
  std::vector<uint8_t> p = addPackage();
  auto m = modelRecord(p, 0x44, 4);
  ASSERT_EQ(0, adaptor.dspOpenModel(m.get()));
  EXPECT_TRUE(dsp_sim::isLoaded(0x1B));
  EXPECT_TRUE(dsp_sim::boostOn());
  EXPECT_TRUE(
      loggedLine(log, kInfo, kAdaptor, "dspOpenModel", 85,
                 "GID(0x0000001b) for DspModel(0x00000003:0x00000044) key(0x44), bypass DSP UD "
                 "execute(1)\n"));
  Request r(m.get(), 1);
  EXPECT_EQ(0, adaptor.dspExecuteReq(&r.req));
  EXPECT_TRUE(r.outputIsInputPlus(1));
  EXPECT_EQ(0, adaptor.dspCloseModel(0x44, 0));
  EXPECT_FALSE(dsp_sim::boostOn());
  expectNothingHeld(2);
}

TEST_F(ModelOps, FirmwareParsesTheGraphItselfWhenSwitchedOn) {
  // The property has to be set before dspInit(), which takes the switch over into the adaptor. The
  // fixture built the adaptor earlier, and SetUp() cleared the properties after that.
  forTest_property_set("vendor.qvr.dsp_fwparser", "1");
  adaptor.dspInit();
  ASSERT_TRUE(adaptor.fwParser());
  std::vector<uint8_t> p = addPackage(9);
  auto m = modelRecord(p, 1);
  ASSERT_EQ(0, adaptor.dspOpenModel(m.get()));
  // With the switch on, the open logs nothing about a parsed graph image, while the run below
  // still has to give input + 9.
  EXPECT_EQ(0u, log.countContaining("TSGD(DSP_GRAPH)"));
  Request r(m.get(), 1);
  EXPECT_EQ(0, adaptor.dspExecuteReq(&r.req));
  EXPECT_TRUE(r.outputIsInputPlus(9));
  EXPECT_EQ(0, adaptor.dspCloseModel(1, 0));
  expectNothingHeld(2);
}

// A duplicate key is noticed late, after the DSP has created a device and loaded the graph. The
// second open therefore has to unload and release exactly what it added, and leave the first
// model's device reference, graph, memory and slot alone.
TEST_F(ModelOps, AlreadyRegisteredOpenCallsTheDspThenUndoesIt) {
  std::vector<uint8_t> p = addPackage();
  auto m = modelRecord(p, 7);
  ASSERT_EQ(0, adaptor.dspOpenModel(m.get()));
  // This baseline includes the memory the open model owns, so the comparison below sees just what
  // the second open leaves behind.
  const size_t liveWithOne = forTest_tulo_mem_live_count();
  log.clear();
  EXPECT_EQ(1, adaptor.dspOpenModel(m.get()));
  EXPECT_TRUE(loggedLine(log, kError, kAdaptor, "dspOpenModel", 114,
                         "Already have DspModelRegInfo. key(0x7)\n"));
  // The calls add up over both opens: two creations and two loads, less one unload and one
  // release, leave one device reference and one loaded graph.
  EXPECT_EQ(2u, countCalls(Call::CreateDevice));
  EXPECT_EQ(2u, countCalls(Call::LoadGraph));
  EXPECT_EQ(1u, countCalls(Call::UnloadGraph));
  EXPECT_EQ(1u, countCalls(Call::ReleaseDevice));
  EXPECT_EQ(1, dsp_sim::deviceRefs());
  EXPECT_EQ(1u, dsp_sim::loadedCount());
  EXPECT_EQ(liveWithOne, forTest_tulo_mem_live_count());
  // Slot 1 still belongs to the registered model. Slot 2, which the refused open used for a while,
  // is free again.
  EXPECT_EQ(0x2Au, nextGid());
  // The registered model is untouched.
  Request r(m.get(), 1);
  EXPECT_EQ(0, adaptor.dspExecuteReq(&r.req));
  EXPECT_TRUE(r.outputIsInputPlus(1));
  EXPECT_EQ(0, adaptor.dspCloseModel(7, 0));
  expectNothingHeld(2);
}

// One way to make an open fail, with the ERROR line it must log. The loop below builds a good
// package and record, lets `arrange` spoil the package, the record, the adaptor or the simulator,
// and then opens.
struct OpenFailure {
  const char* what;
  std::function<void(std::vector<uint8_t>&, dsp_model_info_t&, DspAdaptor&)> arrange;
  // The number the log line carries. The loop also goes by it: 81, 105 and 108 pick out the cases
  // that need their own arithmetic or cleanup, so those tests must change together with the table.
  int line;
  const char* func;
  const char* text;
  // Cases whose error is logged by DspModelRegInfo name kRegInfo as their last value.
  const char* module = kAdaptor;
};

// Wherever an open fails, it must return 1, register nothing, undo the DSP calls that succeeded
// and free its memory. The adaptor is the same for all cases, so something left by one would also
// disturb the next.
TEST_F(ModelOps, FailedOpenLeavesNothingBehind) {
  // The memory cases count allocations. The first is the parsed graph (entry 0), the second WEIGHT
  // (entry 2) and the third TEMP (entry 4). IN and OUT, entries 1 and 3, take no allocation of
  // their own at open, which is why the indexes in the texts skip them.
  const OpenFailure cases[] = {
      {"device", [](auto&, auto&, auto&) { dsp_sim::failCall(Call::CreateDevice, -5); }, 105,
       "dspOpenModel", "Fail to init DSP, ret(-5)\n"},
      {"load", [](auto&, auto&, auto&) { dsp_sim::failCall(Call::LoadGraph, -7); }, 108,
       "dspOpenModel", "Fail to dsp dal::loadGraph. ret(-7)\n"},
      {"graph memory", [](auto&, auto&, auto&) { forTest_tulo_mem_fail_nth(1); }, 626,
       "convertMemInfoToDalParam",
       "Fail to Allocate DSP_GRAPH parsed Memory. [0]size=32, attr=0 ret(9)\n", kRegInfo},
      {"weight memory", [](auto&, auto&, auto&) { forTest_tulo_mem_fail_nth(2); }, 635,
       "convertMemInfoToDalParam", "Fail to Allocate DeviceMemory. [2]size=32, attr=2 ret(9)\n",
       kRegInfo},
      {"scratch memory", [](auto&, auto&, auto&) { forTest_tulo_mem_fail_nth(3); }, 635,
       "convertMemInfoToDalParam", "Fail to Allocate DeviceMemory. [4]size=256, attr=3 ret(9)\n",
       kRegInfo},
      {"mode", [](auto&, dsp_model_info_t& m, auto&) { m.mode = 7; }, 123, "dspOpenModel",
       "Fail to set modeValue(7) for dspModel. Key(lx)"},
      {"graph ids", [](auto&, auto&, DspAdaptor& a) {
         // Taking all the slots means hundreds of calls, so their log lines are dropped. The guard
         // ends with the lambda, which brings logging back before the open whose error line is
         // checked.
         QuietLog quiet;
         unsigned gid;
         while (a.reserveGid(&gid, false) == 0) {
         }
       },
       81, "dspOpenModel", "Fail to create Gid. ret(1)\n"},
      {"operand twice", [](std::vector<uint8_t>& p, auto&, auto&) {
         // IN and OUT both claim operand index 2, though they are different DSP parameters (0 and
         // 1). The parser accepts an index once.
         p = PackageBuilder()
                 .graph(dsp_sim::GraphBuilder().copy(0, 1).build())
                 .input(0, 2, 16)
                 .output(1, 2, 16)
                 .build();
       },
       70, "parseParamsInfo", "Already have same idx(2) \n", kRegInfo},
  };
  for (const OpenFailure& c : cases) {
    SCOPED_TRACE(c.what);
    // Call counts start from zero for each case, so the balances below cover a single open.
    dsp_sim::reset();
    std::vector<uint8_t> p = addPackage();
    auto m = modelRecord(p, 7);
    c.arrange(p, *m, adaptor);
    // `arrange` may have assigned a new package to p, with other storage and another size, so the
    // address and size taken by modelRecord() could be stale.
    m->model_addr = p.data();
    m->model_size = static_cast<uint32_t>(p.size());
    log.clear();
    EXPECT_EQ(1, adaptor.dspOpenModel(m.get()));
    EXPECT_TRUE(loggedLine(log, kError, c.module, c.func, c.line, c.text));
    EXPECT_EQ(0u, adaptor.registeredCount());
    // A call that fails is still counted but leaves nothing to undo. When CreateDevice fails, 1 -
    // 1 = 0 releases are expected; when a later step fails, 1 creation needs 1 release; when the
    // open stops before the DSP, both sides are 0.
    EXPECT_EQ(countCalls(Call::CreateDevice) - (c.line == 105 ? 1 : 0),
              countCalls(Call::ReleaseDevice));
    // The same balance for graphs: a failed load is counted but must not be followed by an unload,
    // while the device created before it still has to be released.
    EXPECT_EQ(countCalls(Call::LoadGraph) - (c.line == 108 ? 1 : 0),
              countCalls(Call::UnloadGraph));
    expectNothingHeld();
    // In this case the test itself holds the slots, not the failed open, so it gives them back.
    // Slots run from 1 to 511, and k << 4 is the ID without its kind digit: 0x10 for slot 1,
    // 0x1FF0 for slot 511.
    if (c.line == 81) {
      QuietLog quiet;
      for (unsigned k = 1; k < 512; ++k) adaptor.releaseGid(k << 4);
    }
    // The same model opens at once, with the first graph ID.
    forTest_tulo_mem_fail_nth(0);
    std::vector<uint8_t> good = addPackage();
    auto again = modelRecord(good, 7);
    ASSERT_EQ(0, adaptor.dspOpenModel(again.get()));
    // Getting slot 1 again shows that the failed open did not keep its graph ID.
    EXPECT_TRUE(dsp_sim::isLoaded(0x1A));
    ASSERT_EQ(0, adaptor.dspCloseModel(7, 0));
    expectNothingHeld();
  }
}

// The model stays registered while the same record is opened again and again, so even rounds load
// the graph and then fail on the duplicate key, and odd rounds fail in the load.
TEST_F(ModelOps, TenThousandFailedOpensLeakNothing) {
  std::vector<uint8_t> p = copyPackage(8);
  auto held = modelRecord(p, 1);
  ASSERT_EQ(0, adaptor.dspOpenModel(held.get()));
  const size_t live = forTest_tulo_mem_live_count();
  {
    QuietLog quiet;
    for (int i = 0; i < 10000; ++i) {
      // Alternately the deepest failure (after the graph is loaded) and a
      // failing load.
      if (i % 2 == 1) dsp_sim::failCall(Call::LoadGraph, -1);
      // Running out of graph IDs would also return 1, so this check alone does not reveal a leak.
      // The counts after the loop do, and 10000 rounds are far more than the 511 slots.
      ASSERT_EQ(1, adaptor.dspOpenModel(held.get())) << i;
    }
  }
  EXPECT_EQ(live, forTest_tulo_mem_live_count());
  EXPECT_EQ(1, dsp_sim::deviceRefs());
  EXPECT_EQ(1u, dsp_sim::loadedCount());
  EXPECT_EQ(1u, adaptor.registeredCount());
  EXPECT_EQ(0x2Au, nextGid());
  EXPECT_EQ(0, adaptor.dspCloseModel(1, 0));
  expectNothingHeld();
}

// What the firmware graph parser library answers is outside input too: an
// image size it reports of 0, below 0 or above the bound refuses the open
// when the package is read, before the graph ID or the DSP is asked; a
// failed parse refuses it before the DSP is asked; an image it claims to
// have written but did not is refused by the DSP. Nothing stays held either
// way, and the package opens once the parser answers truly.
TEST_F(ModelOps, OpenRefusesWhatTheGraphParserHandsBack) {
  using Parser = fw_parser_sim::Call;
  const std::string bound = std::to_string(ud::dsp::kMaxParsedGraphSize);
  // Opens, runs and closes a package that adds 1. It shows that the adaptor and both simulators
  // are in working order, before the first case and after each one. An ASSERT in here leaves the
  // lambda, not the test.
  const auto openAndRun = [this](std::vector<uint8_t>& p) {
    auto m = modelRecord(p, 7);
    ASSERT_EQ(0, adaptor.dspOpenModel(m.get()));
    Request r(m.get(), 1);
    EXPECT_EQ(0, adaptor.dspExecuteReq(&r.req));
    EXPECT_TRUE(r.outputIsInputPlus(1));
    ASSERT_EQ(0, adaptor.dspCloseModel(7, 0));
    // The request r lives until the lambda returns, so its two buffers still count.
    expectNothingHeld(2);
  };
  std::vector<uint8_t> p = addPackage();
  fw_parser_sim::reset();
  // The package works while the parser answers truly, so the refusals below come from the planted
  // answers.
  openAndRun(p);

  struct Case {
    std::string what;
    Parser call;
    int value;
    std::vector<std::string> errors;  // the open's ERROR lines, each up to a "{p}"
  };
  const std::string refused = tuloLine(kRegInfo, "checkPackage", 180, "Refused model package(");
  std::vector<Case> cases;
  // The smallest size over the bound. INT32_MAX in the list below covers the far end of the range.
  const int above = static_cast<int>(ud::dsp::kMaxParsedGraphSize) + 1;
  for (int size : {0, -1, -64, above, INT32_MAX}) {
    // The message shows a negative size as 0: -64 is logged as "parsed graph size 0", while a size
    // above the bound is shown in full.
    const std::string shown = std::to_string(size > 0 ? size : 0);
    cases.push_back({"size " + std::to_string(size), Parser::GetSizeOfJibPool, size,
                     {refused + "{p}, " + std::to_string(p.size()) + "): entry[0] parsed graph size " +
                      shown + " is 0 or above " + bound + "\n"}});
  }
  // One failed parse is reported at four levels, from the innermost function out to dspOpenModel,
  // and the lines must come in this order.
  const std::vector<std::string> parseFailed{
      tuloLine(kRegInfo, "allocateTsgdMemoryWithRtparser", 476, "Fail to parse DSP_GRAPH.\n"),
      tuloLine(kRegInfo, "convertMemInfoToDalParam", 626,
               "Fail to Allocate DSP_GRAPH parsed Memory. [0]size=32, attr=0 ret(1)\n"),
      tuloLine(kRegInfo, "generateDalGraphData", 162, "Fail to convert MemInfo. ret(1)\n"),
      tuloLine(kAdaptor, "dspOpenModel", 95, "Fail to generate DalGraphInfo, ret(1)\n")};
  cases.push_back({"parse fails", Parser::ParseDspFbs, 1, parseFailed});
  // The parser's own code is not passed on: -3 gives the same four lines with ret(1) as a plain 1
  // does.
  cases.push_back({"parse fails with a negative code", Parser::ParseDspFbs, -3, parseFailed});
  // An answer of 0 reads as success, so the open goes on to the load, where the DSP turns down the
  // unwritten image. The expected text stops at "ret(" and leaves the code open.
  cases.push_back({"parse claims an image it did not write", Parser::ParseDspFbs, 0,
                   {tuloLine(kAdaptor, "dspOpenModel", 108, "Fail to dsp dal::loadGraph. ret(")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dsp_sim::reset();
    fw_parser_sim::reset();
    auto m = modelRecord(p, 7);
    // The open asks for the image size once: that one answer is the value.
    fw_parser_sim::answerCall(c.call, c.value);
    log.clear();
    EXPECT_EQ(1, adaptor.dspOpenModel(m.get()));
    const std::vector<std::string> errors = errorLines();
    // The counts must match before the loop, which indexes c.errors by the position in `errors`.
    // An additional error line fails here too.
    ASSERT_EQ(c.errors.size(), errors.size()) << ::testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i) {
      const std::string& want = c.errors[i];
      const size_t hole = want.find("{p}");
      if (hole == std::string::npos) {
        // Without a hole, the expected text has to be the start of the logged line; anything may
        // follow it.
        EXPECT_EQ(0u, errors[i].find(want)) << errors[i];
        continue;
      }
      // The package's address stands where the hole is.
      EXPECT_EQ(0u, errors[i].find(want.substr(0, hole))) << errors[i];
      const std::string tail = want.substr(hole + 3);
      // Both sizes are unsigned, so a line shorter than the tail would make the subtraction below
      // wrap round.
      ASSERT_GE(errors[i].size(), tail.size());
      EXPECT_EQ(tail, errors[i].substr(errors[i].size() - tail.size())) << errors[i];
    }
    EXPECT_EQ(1u, fw_parser_sim::countCalls(Parser::GetSizeOfJibPool));
    if (c.call == Parser::GetSizeOfJibPool) {
      EXPECT_EQ(0u, fw_parser_sim::countCalls(Parser::ParseDspFbs)) << "the graph was parsed";
      EXPECT_TRUE(dsp_sim::journal().empty()) << "the DSP was asked";
      EXPECT_EQ(0x1Au, nextGid());
    }
    // The unwritten image is the one case allowed to reach LoadGraph, since nothing before the DSP
    // can tell it from a good one.
    if (c.call != Parser::ParseDspFbs || c.value != 0) {
      EXPECT_EQ(0u, countCalls(Call::LoadGraph)) << "the DSP was asked";
    }
    EXPECT_EQ(0u, adaptor.registeredCount());
    expectNothingHeld();
    fw_parser_sim::reset();
    openAndRun(p);
  }
}

// One open reads the package once: the parser library is asked for the
// image size once and parses the graph once; with the firmware parsing the
// graph itself, neither is asked. The open logs its package lines once.
TEST_F(ModelOps, OneOpenAsksTheParserForTheImageSizeOnce) {
  using Parser = fw_parser_sim::Call;
  // The same adaptor serves both rounds: dspInit() reads the property again, so the switch can
  // change between models.
  for (bool fw : {false, true}) {
    SCOPED_TRACE(fw ? "firmware parses" : "parser library");
    forTest_property_set("vendor.qvr.dsp_fwparser", fw ? "1" : "0");
    adaptor.dspInit();
    ASSERT_EQ(fw, adaptor.fwParser());
    std::vector<uint8_t> p = addPackage();
    auto m = modelRecord(p, 7);
    fw_parser_sim::reset();
    // The line counts below must cover one open, not the round before.
    log.clear();
    ASSERT_EQ(0, adaptor.dspOpenModel(m.get()));
    EXPECT_EQ(fw ? 0u : 1u, fw_parser_sim::countCalls(Parser::GetSizeOfJibPool));
    EXPECT_EQ(fw ? 0u : 1u, fw_parser_sim::countCalls(Parser::ParseDspFbs));
    EXPECT_EQ(1u, log.countContaining("generateDalGraphData:89: size("));
    EXPECT_EQ(fw ? 0u : 1u, log.countContaining("allocateTsgdMemoryWithRtparser:461: "));
    ASSERT_EQ(0, adaptor.dspCloseModel(7, 0));
    expectNothingHeld();
  }
}

TEST_F(ModelOps, FailedExecutionLeavesNothingRegistered) {
  std::vector<uint8_t> p = addPackage(3);
  auto m = modelRecord(p, 7);
  ASSERT_EQ(0, adaptor.dspOpenModel(m.get()));
  Request r(m.get(), 55);
  // The planted failure is used up by one ExecuteMsg call, so the second run below succeeds
  // without a reset.
  dsp_sim::failCall(Call::ExecuteMsg, -9);
  EXPECT_EQ(1, adaptor.dspExecuteReq(&r.req));
  EXPECT_TRUE(loggedLine(log, kError, kAdaptor, "dspExecuteReq", 225,
                         "Fail to dsp dal::ExecuteMsg. ret(-9)\n"));
  // The same request ID runs next time.
  log.clear();
  // The same record with ID 55 is sent again on purpose, to show that the failed run does not
  // stand in its way.
  EXPECT_EQ(0, adaptor.dspExecuteReq(&r.req));
  EXPECT_TRUE(errorLines().empty());
  EXPECT_TRUE(r.outputIsInputPlus(3));
  EXPECT_EQ(0, adaptor.dspCloseModel(7, 0));
  expectNothingHeld(2);
}

TEST_F(ModelOps, RefusedRequestsTouchNeitherTheirArraysNorTheDsp) {
  struct Case {
    const char* what;
    uint8_t inputs;
    uint8_t outputs;
    const char* text;
  };
  const Case cases[] = {
      {"fewer inputs than IN entries", 0, 1,
       "Model needs in(1) out(1) but the request holds in(0) out(1). key(0x7)\n"},
      {"fewer outputs than OUT entries", 1, 0,
       "Model needs in(1) out(1) but the request holds in(1) out(0). key(0x7)\n"},
  };
  std::vector<uint8_t> p = addPackage();
  auto m = modelRecord(p, 7);
  ASSERT_EQ(0, adaptor.dspOpenModel(m.get()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The input and output counts are read from the record the request points to, while the
    // registered model is found by its ID. A second record with ID 7 and a count of 0 therefore
    // plays a request that is too short for the model.
    auto counted = modelRecord(p, 7, 0, c.inputs, c.outputs);
    dsp_req_info_t req;  // no arrays at all
    req.modelInfo = counted.get();
    req.reqId = 1;
    log.clear();
    EXPECT_EQ(1, adaptor.dspExecuteReq(&req));
    // The refusal is the single error line. Its text is searched for inside the line because the
    // log prefix comes first.
    ASSERT_EQ(1u, errorLines().size());
    EXPECT_NE(std::string::npos, errorLines()[0].find(c.text));
  }
  EXPECT_EQ(0u, countCalls(Call::ExecuteMsg));

  // A request without a model record has no key to look up, so it is refused before the map is
  // searched. The one after it has a record, but its ID 0x99 was never opened.
  dsp_req_info_t orphan;
  log.clear();
  EXPECT_EQ(1, adaptor.dspExecuteReq(&orphan));
  EXPECT_TRUE(loggedLine(log, kError, kAdaptor, "dspExecuteReq", 190,
                         "dsp_req_info_t is invalid. null model data(0)\n"));
  auto unknown = modelRecord(p, 0x99);
  Request r(unknown.get(), 1);
  EXPECT_EQ(1, adaptor.dspExecuteReq(&r.req));
  EXPECT_TRUE(loggedLine(log, kError, kAdaptor, "dspExecuteReq", 200,
                         "No DspModelRegInfo in the map. key(0x99)\n"));
  EXPECT_EQ(0, adaptor.dspCloseModel(7, 0));
}

// With this post-processing ID, output 0 is widened in place from bytes to 32-bit little-endian
// values. The size stays the same, so a 16-byte output keeps its first 16 / 4 = 4 bytes: 1, 2, 3,
// 255 become 1 0 0 0, 2 0 0 0, 3 0 0 0, 255 0 0 0. The value 255 shows that the sign is not
// extended. For 3 bytes, 3 / 4 = 0 values fit and the output stays as copied.
TEST_F(ModelOps, WidensOutputZeroWhenThePackageAsks) {
  struct Case {
    uint32_t bytes;
    std::vector<uint8_t> out;  // output 0 after the call
  };
  const Case cases[] = {
      {16, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 255, 0, 0, 0}},
      {3, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<uint8_t> p = copyPackage(c.bytes, 0x8232);
    auto m = modelRecord(p, 7);
    ASSERT_EQ(0, adaptor.dspOpenModel(m.get()));
    Request r(m.get(), 1, c.bytes, c.bytes);
    const uint8_t first[4] = {1, 2, 3, 255};
    // The copy is cut to the buffer, 3 bytes in the small case. In the 16-byte case the input from
    // byte 4 on keeps the request's own pattern, starting with 13, which must not show up in the
    // widened output.
    std::memcpy(r.in.bytes(), first, c.bytes < 4 ? c.bytes : 4);
    ASSERT_EQ(0, adaptor.dspExecuteReq(&r.req));
    EXPECT_EQ(c.out, std::vector<uint8_t>(r.out.bytes(), r.out.bytes() + c.bytes));
    ASSERT_EQ(0, adaptor.dspCloseModel(7, 0));
  }
  // Without outputs there is nothing to widen.
  std::vector<uint8_t> p = PackageBuilder()
                               .graph(dsp_sim::GraphBuilder().copy(0, 1).build())
                               .input(0, 0, 16)
                               .scratch("TEMP", 1, 16)
                               .postprocId(0x8232)
                               .build();
  // The record declares 0 outputs to match the package, although Request still fills in one output
  // entry.
  auto m = modelRecord(p, 8, 0, 1, 0);
  ASSERT_EQ(0, adaptor.dspOpenModel(m.get()));
  Request r(m.get(), 1, 16, 16);
  r.req.outputs[0].buf = nullptr;  // would crash if it were touched
  EXPECT_EQ(0, adaptor.dspExecuteReq(&r.req));
  EXPECT_EQ(0, adaptor.dspCloseModel(8, 0));
  // Clearing `buf` changed the request's copy of the memory record; r.out still owns its buffer,
  // so two are counted.
  expectNothingHeld(2);
}

TEST_F(ModelOps, DebugDumpsAreWrittenOnlyWhenDebugIsLoggable) {
  std::vector<uint8_t> p = addPackage();
  auto m = modelRecord(p, 7);
  ASSERT_EQ(0, adaptor.dspOpenModel(m.get()));
  Request r(m.get(), 1);
  log.clear();
  ASSERT_EQ(0, adaptor.dspExecuteReq(&r.req));
  EXPECT_TRUE(
      loggedLine(log, kDebug, kAdaptor, "dumpDspExecuteInfo", 366, "subTaskId(3) ret(-1)\n"));
  EXPECT_TRUE(loggedLine(log, kDebug, kRegInfo, "dumpDalExecuteInfo", 423,
                         "MSG_ID=0x1a, n_update_param=4\n"));
  // A lower bound, so that a dump may gain or lose a few lines without breaking the test.
  EXPECT_GT(linesAt(kDebug), 30u);

  __android_log_set_minimum_priority(ANDROID_LOG_INFO);
  log.clear();
  ASSERT_EQ(0, adaptor.dspExecuteReq(&r.req));
  // The minimum priority holds for the whole process, so it has to go back to DEBUG for the tests
  // that look for DEBUG lines.
  __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
  EXPECT_EQ(0u, linesAt(kDebug));
  EXPECT_EQ(0, adaptor.dspCloseModel(7, 0));
}

TEST_F(ModelOps, CloseFailuresKeepTheModelRegistered) {
  log.clear();
  EXPECT_EQ(1, adaptor.dspCloseModel(0x31, 0));
  EXPECT_TRUE(loggedLine(log, kError, kAdaptor, "dspCloseModel", 264,
                         "No DspModelRegInfo in the map. key(0x31)\n"));
  // An unknown key is refused before any DSP call is made.
  EXPECT_TRUE(dsp_sim::journal().empty());

  std::vector<uint8_t> p = addPackage();
  auto m = modelRecord(p, 7);
  ASSERT_EQ(0, adaptor.dspOpenModel(m.get()));
  // When the unload fails, the close must stop there and keep its entry. The model then still
  // runs, and a second close can finish the work; had the entry been dropped, nothing could unload
  // the graph any more.
  dsp_sim::failCall(Call::UnloadGraph, -4);
  EXPECT_EQ(1, adaptor.dspCloseModel(7, 0));
  EXPECT_TRUE(loggedLine(log, kError, kAdaptor, "dspCloseModel", 274,
                         "Fail to dsp dal::UnloadGraph. ret(-4)\n"));
  EXPECT_EQ(1u, adaptor.registeredCount());
  Request r(m.get(), 1);
  EXPECT_EQ(0, adaptor.dspExecuteReq(&r.req));
  EXPECT_EQ(0, adaptor.dspCloseModel(7, 0));
  expectNothingHeld(2);
}

// Destroying an adaptor frees the host memory of models still open but makes no DSP calls for
// them. The test owns a separate adaptor so that it can destroy it and look at the result; the
// fixture's adaptor lives until the test is over.
TEST_F(ModelOps, ModelsLeftOpenAreReleasedWithoutDspCalls) {
  auto own = std::make_unique<DspAdaptor>();
  std::vector<uint8_t> pa = addPackage(), pb = addPackage();
  auto a = modelRecord(pa, 1), b = modelRecord(pb, 2);
  ASSERT_EQ(0, own->dspOpenModel(a.get()));
  ASSERT_EQ(0, own->dspOpenModel(b.get()));
  Request r(a.get(), 1);
  // A failed execution comes first, so that the destructor also runs on an adaptor whose last
  // request went wrong.
  dsp_sim::failCall(Call::ExecuteMsg, -1);
  EXPECT_EQ(1, own->dspExecuteReq(&r.req));
  const size_t calls = dsp_sim::journal().size();
  own.reset();
  EXPECT_EQ(calls, dsp_sim::journal().size());
  // expectNothingHeld() does not fit here: with no unload or release calls, the simulator still
  // holds both graphs and their device references. The reset below clears them.
  EXPECT_EQ(mLiveAtStart + 2, forTest_tulo_mem_live_count());  // the request's buffers
  dsp_sim::reset();
}

}  // namespace
}  // namespace test
}  // namespace tulo
