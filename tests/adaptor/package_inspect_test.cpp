// The package inspector's verdict against the open on the DSP simulator. Both
// take the package from its one reading (readDspModelPackage); what the open
// does with it afterwards is what these cases hold the verdict to: a package
// the inspector refuses is refused by the open whatever model record comes
// with it, before the DSP is asked, with the open's own line; an accepted
// package opens and runs when the model record and the requests meet the
// conditions the verdict lists, and fails when any one of them is not met.
#include <algorithm>
#include <functional>

#include "tests/adaptor/adaptor_fixture.h"
#include "ud/dsp/dsp_model_package.h"

namespace tulo {
namespace test {
namespace {

using dsp_sim::Call;
using dsp_sim::countCalls;
using dsp_sim::GraphBuilder;
using ud::dsp::describeInspection;
using ud::dsp::inspectDspModelPackage;
using ud::dsp::PackageInspection;
using ud::dsp::PackageOperand;

// What the model record offers besides the package.
struct Offer {
  uint32_t sharedSize = 0;  // 0: the model has no shared memory
  int32_t mode = 0;
  uint8_t inputs = 255;
  uint8_t outputs = 255;
};

// The offer that meets exactly what an accepted inspection asks.
Offer meeting(const PackageInspection& in) {
  Offer o;
  o.sharedSize = in.sharedEntry >= 0 ? in.sharedSize : 0;
  o.mode = ud::dsp::kMaxModelMode;
  o.inputs = static_cast<uint8_t>(in.inputs.size());
  o.outputs = static_cast<uint8_t>(in.outputs.size());
  return o;
}

// A model record for `package` with what `offer` gives, shared memory
// included.
struct Model {
  Model(std::vector<uint8_t>& package, const Offer& offer, uint32_t id = 7)
      : record(modelRecord(package, id, offer.mode, offer.inputs, offer.outputs)) {
    if (offer.sharedSize != 0) {
      shared = std::make_unique<DeviceBuffer>(offer.sharedSize);
      record->shared_mem_fd = shared->mem.fd;
      record->shared_mem_size = offer.sharedSize;
    }
  }
  std::unique_ptr<DeviceBuffer> shared;
  std::unique_ptr<dsp_model_info_t> record;
};

// A request binding every operand the inspection lists, each buffer of the
// listed size, except entry `grownEntry`, whose buffer is one byte larger.
struct OperandRequest {
  OperandRequest(dsp_model_info_t* model, const PackageInspection& in, int grownEntry = -1) {
    req.modelInfo = model;
    req.reqId = 1;
    req.subTaskId = 3;
    bind(in.inputs, grownEntry, &ins, &req.inputs, &req.inputs_operands);
    bind(in.outputs, grownEntry, &outs, &req.outputs, &req.output_operands);
  }
  static void bind(const std::vector<PackageOperand>& operands, int grownEntry,
                   std::vector<std::unique_ptr<DeviceBuffer>>* buffers, _tulo_memory** mems,
                   int32_t** indices) {
    *mems = new _tulo_memory[operands.size()];
    *indices = new int32_t[operands.size()];
    for (size_t i = 0; i < operands.size(); ++i) {
      const uint64_t size = operands[i].size + (operands[i].entry == grownEntry ? 1 : 0);
      buffers->push_back(std::make_unique<DeviceBuffer>(size));
      (*mems)[i] = buffers->back()->mem;
      (*mems)[i].size = size;
      (*indices)[i] = operands[i].operand;
    }
  }
  std::vector<std::unique_ptr<DeviceBuffer>> ins, outs;
  dsp_req_info_t req;
};

class PackageInspect : public AdaptorTest {
 protected:
  void useFirmwareParser(bool on) {
    forTest_property_set("vendor.qvr.dsp_fwparser", on ? "1" : "0");
    adaptor.dspInit();
    ASSERT_EQ(on, adaptor.fwParser());
  }
  // Opens `package` with `offer` on a fresh simulator; what it held is
  // closed again at once. Returns the open's result.
  int open(std::vector<uint8_t>& package, const Offer& offer) {
    dsp_sim::reset();
    log.clear();
    Model m(package, offer);
    const int r = adaptor.dspOpenModel(m.record.get());
    if (r == 0) {
      EXPECT_EQ(0, adaptor.dspCloseModel(7, 0));
    }
    return r;
  }
  // The one LoadGraph of the last open was refused by the DSP.
  static bool loadRefusedByDsp() {
    size_t loads = 0;
    bool refused = false;
    for (const dsp_sim::JournalEntry& e : dsp_sim::journal()) {
      if (e.call != Call::LoadGraph) continue;
      ++loads;
      refused = e.result != 0;
    }
    return loads == 1 && refused;
  }
  bool errorWith(const std::string& a, const std::string& b) const {
    for (const std::string& e : errorLines()) {
      if (e.find(a) != std::string::npos && e.find(b) != std::string::npos) return true;
    }
    return false;
  }
  std::string allErrors() const {
    std::string all;
    for (const std::string& e : errorLines()) all += e;
    return all;
  }
};

// ---- refused by both ----

struct Refusal {
  const char* what;
  std::function<std::vector<uint8_t>()> package;
  bool parserLibraryOnly;
  int entry;  // the entry the inspector names
  const char* says;
  // The open's own ERROR line: the function and line prefix, and the text.
  const char* openAt;
  const char* openSays;
  uint32_t sharedOffered;  // besides no shared memory, shared memory of this size
};

std::vector<Refusal> refusals() {
  return {
      {"two inputs on one operand",
       [] {
         return PackageBuilder()
             .graph(GraphBuilder().copy(0, 2).build())
             .input(0, 3, 16)
             .input(1, 3, 16)
             .output(2, 4, 16)
             .build();
       },
       false, 2, "tfliteIdx 3 already used by entry[1]",
       "parseParamsInfo:70: ", "Already have same idx(3) \n", 0},
      {"an input and an output on one operand",
       [] {
         return PackageBuilder()
             .graph(GraphBuilder().copy(0, 1).build())
             .input(0, 5, 16)
             .output(1, 5, 16)
             .build();
       },
       false, 2, "tfliteIdx 5 already used by entry[1]",
       "parseParamsInfo:70: ", "Already have same idx(5) \n", 0},
      {"shared scratch of size 0",
       [] {
         return PackageBuilder()
             .graph(GraphBuilder().fill(0, 1).build())
             .scratch("SHARED_TEMP", 0, 0)
             .build();
       },
       false, 1, "shared scratch entry of size 0",
       "checkPackage:", "entry[1] shared scratch entry of size 0", 4096},
      {"two shared scratch sizes",
       [] {
         return PackageBuilder()
             .graph(GraphBuilder().fill(0, 1).fill(1, 2).build())
             .scratch("SHARED_TEMP", 0, 4096)
             .scratch("SHARED_TEMP", 1, 8192)
             .build();
       },
       false, 2, "shared scratch of 8192 bytes, but entry[1] takes the same shared memory as 4096",
       "checkPackage:", "entry[2] shared scratch of 8192 bytes", 8192},
      {"two shared scratch sizes, the first at entry 0",
       [] {
         return PackageBuilder()
             .scratch("SHARED_TEMP", 0, 4096)
             .graph(GraphBuilder().fill(0, 1).fill(1, 2).build())
             .scratch("SHARED_TEMP", 1, 8192)
             .build();
       },
       false, 2, "shared scratch of 8192 bytes, but entry[0] takes the same shared memory as 4096",
       "checkPackage:", "entry[2] shared scratch of 8192 bytes", 8192},
      {"two entries on one slot",
       [] {
         return PackageBuilder()
             .graph(GraphBuilder().copy(0, 1).build())
             .input(0, 0, 16)
             .output(1, 1, 16)
             .scratch("TEMP", 1, 16)
             .build();
       },
       false, 3, "dspParamIdx 1 already used by another entry",
       "checkPackage:", "entry[3] dspParamIdx 1 already used", 0},
      {"graph the parser library cannot parse",
       [] {
         return PackageBuilder()
             .graph(GraphBuilder().copy(0, 1).add(9, 0, 1, 0).build())
             .input(0, 0, 16)
             .output(1, 1, 16)
             .build();
       },
       true, 0, "the firmware graph parser cannot parse the graph",
       "allocateTsgdMemoryWithRtparser:476: ", "Fail to parse DSP_GRAPH.\n", 0},
  };
}

TEST_F(PackageInspect, WhatTheInspectorRefusesTheOpenRefusesBeforeTheDsp) {
  for (const Refusal& c : refusals()) {
    for (bool fw : {false, true}) {
      if (fw && c.parserLibraryOnly) continue;
      SCOPED_TRACE(std::string(c.what) + (fw ? ", firmware parses" : ", parser library"));
      useFirmwareParser(fw);
      std::vector<uint8_t> p = c.package();
      const PackageInspection in = inspectDspModelPackage(p.data(), p.size(), fw);
      EXPECT_FALSE(in.verdict.ok);
      EXPECT_EQ(c.entry, in.verdict.entry);
      EXPECT_NE(std::string::npos, in.verdict.what.find(c.says)) << in.verdict.what;
      EXPECT_EQ(std::vector<std::string>{"verdict: refused, entry[" + std::to_string(c.entry) +
                                         "] " + in.verdict.what},
                describeInspection(in, fw));

      // Neither without shared memory nor with the most fitting shared
      // memory, nor with every count the record can hold, does it open.
      std::vector<uint32_t> shared{0};
      if (c.sharedOffered != 0) shared.push_back(c.sharedOffered);
      for (uint32_t s : shared) {
        Offer o;
        o.sharedSize = s;
        EXPECT_EQ(1, open(p, o)) << "shared memory " << s;
        EXPECT_TRUE(errorWith(c.openAt, c.openSays)) << allErrors();
        EXPECT_EQ(0u, countCalls(Call::LoadGraph));
        EXPECT_EQ(0u, adaptor.registeredCount());
        expectNothingHeld();
      }
    }
  }
}

// ---- accepted on conditions ----

struct Acceptance {
  const char* what;
  std::function<std::vector<uint8_t>()> package;
  int sharedEntry;  // -1: none
  uint32_t sharedSize;
  std::vector<PackageOperand> inputs, outputs;
};

std::vector<Acceptance> acceptances() {
  return {
      {"one input copied to one output",
       [] {
         return PackageBuilder()
             .graph(GraphBuilder().copy(0, 1).build())
             .input(0, 0, 64)
             .output(1, 1, 64)
             .build();
       },
       -1,
       0,
       {{1, 0, 64}},
       {{2, 1, 64}}},
      {"shared scratch",
       [] {
         return PackageBuilder()
             .graph(GraphBuilder().fill(1, 7).addConst(0, 2, 1).build())
             .input(0, 0, 64)
             .scratch("SHARED_TEMP", 1, 4096)
             .output(2, 1, 64)
             .build();
       },
       2,
       4096,
       {{1, 0, 64}},
       {{3, 1, 64}}},
      {"two shared scratch entries of one size, weights, scratch, kernel",
       [] {
         return PackageBuilder()
             .kernelBinary("/vendor/lib/dsp/k0.bin")
             .graph(GraphBuilder()
                        .copy(0, 6)
                        .addConst(1, 7, 2)
                        .copy(2, 5)
                        .fill(3, 1)
                        .fill(4, 2)
                        .build())
             .input(0, 2, 32)
             .input(1, 7, 32)
             .constant("WEIGHT", 2, pattern(32, 9))
             .scratch("SHARED_TEMP", 3, 1024)
             .scratch("SHARED_TEMP", 4, 1024)
             .scratch("TEMP", 5, 128)
             .output(6, 9, 32)
             .output(7, -4, 32)
             .build();
       },
       5,
       1024,
       {{2, 2, 32}, {3, 7, 32}},
       {{8, 9, 32}, {9, -4, 32}}},
      {"no inputs or outputs",
       [] {
         return PackageBuilder()
             .graph(GraphBuilder().fill(0, 5).build())
             .scratch("TEMP", 0, 64)
             .build();
       },
       -1,
       0,
       {},
       {}},
      {"two shared scratch entries of one size, the first at entry 0",
       [] {
         return PackageBuilder()
             .scratch("SHARED_TEMP", 1, 2048)
             .graph(GraphBuilder().fill(1, 3).copy(1, 2).addConst(0, 3, 1).build())
             .input(0, 4, 64)
             .scratch("SHARED_TEMP", 2, 2048)
             .output(3, 5, 64)
             .build();
       },
       0,
       2048,
       {{2, 4, 64}},
       {{4, 5, 64}}},
  };
}

bool sameOperands(const std::vector<PackageOperand>& a, const std::vector<PackageOperand>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.entry == y.entry && x.operand == y.operand && x.size == y.size;
  });
}

TEST_F(PackageInspect, AcceptedPackagesOpenAndRunExactlyOnTheListedConditions) {
  for (const Acceptance& c : acceptances()) {
    for (bool fw : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (fw ? ", firmware parses" : ", parser library"));
      useFirmwareParser(fw);
      std::vector<uint8_t> p = c.package();
      const PackageInspection in = inspectDspModelPackage(p.data(), p.size(), fw);
      ASSERT_TRUE(in.verdict.ok) << in.verdict.what;
      EXPECT_EQ(c.sharedEntry, in.sharedEntry);
      EXPECT_EQ(c.sharedSize, in.sharedSize);
      EXPECT_TRUE(sameOperands(c.inputs, in.inputs));
      EXPECT_TRUE(sameOperands(c.outputs, in.outputs));

      // All conditions met, mode at its highest: it opens and a request runs.
      const Offer good = meeting(in);
      {
        dsp_sim::reset();
        Model m(p, good);
        ASSERT_EQ(0, adaptor.dspOpenModel(m.record.get())) << allErrors();
        OperandRequest r(m.record.get(), in);
        EXPECT_EQ(0, adaptor.dspExecuteReq(&r.req)) << allErrors();
        EXPECT_EQ(0, adaptor.dspCloseModel(7, 0));
      }
      expectNothingHeld();

      // Shared memory: a listed condition when, and only when, it matters.
      Offer o = good;
      if (in.sharedEntry >= 0) {
        o.sharedSize = 0;
        EXPECT_EQ(1, open(p, o));
        EXPECT_TRUE(errorWith("convertMemInfoToDalParam:630: ",
                              "Wrong size for shared mem(0 vs " + std::to_string(in.sharedSize)))
            << allErrors();
        o.sharedSize = in.sharedSize + 4096;
        EXPECT_EQ(1, open(p, o));
        EXPECT_TRUE(errorWith("convertMemInfoToDalParam:630: ", "Wrong size for shared mem"));
      } else {
        o.sharedSize = 4096;
        EXPECT_EQ(0, open(p, o)) << allErrors();
      }
      expectNothingHeld();

      o = good;
      o.mode = ud::dsp::kMaxModelMode + 1;
      EXPECT_EQ(1, open(p, o));
      EXPECT_TRUE(errorWith("setModeValue:696: ", "Wrong model mode."));
      expectNothingHeld();

      // Counts and operand sizes: the open succeeds, each request fails.
      struct Shortfall {
        const char* what;
        std::function<void(Offer&)> change;
        int grownEntry;
        const char* says;
      };
      std::vector<Shortfall> shortfalls;
      if (!in.inputs.empty()) {
        shortfalls.push_back({"input_count", [](Offer& x) { --x.inputs; }, -1, "Model needs in("});
        shortfalls.push_back({"input size", [](Offer&) {}, in.inputs[0].entry, "at inParam"});
      }
      if (!in.outputs.empty()) {
        shortfalls.push_back(
            {"output_count", [](Offer& x) { --x.outputs; }, -1, "Model needs in("});
        shortfalls.push_back({"output size", [](Offer&) {}, in.outputs[0].entry, "at outParam"});
      }
      for (const Shortfall& s : shortfalls) {
        SCOPED_TRACE(s.what);
        o = good;
        s.change(o);
        dsp_sim::reset();
        Model m(p, o);
        ASSERT_EQ(0, adaptor.dspOpenModel(m.record.get()));
        log.clear();
        OperandRequest r(m.record.get(), in, s.grownEntry);
        EXPECT_EQ(1, adaptor.dspExecuteReq(&r.req));
        EXPECT_TRUE(errorWith("", s.says)) << allErrors();
        EXPECT_EQ(0u, countCalls(Call::ExecuteMsg));
        EXPECT_EQ(0, adaptor.dspCloseModel(7, 0));
      }
    }
  }
}

TEST_F(PackageInspect, VerdictListsEveryConditionOnTheModelItsRequestsAndTheDsp) {
  std::vector<uint8_t> p = acceptances()[1].package();
  // The graph has two operations: a 48-byte graph, an 80-byte image.
  EXPECT_EQ(
      (std::vector<std::string>{
          "verdict: accepted (4 parameters, parsed graph image 80 bytes, 80 bytes of device "
          "memory), provided that",
          "  at open: the model has shared memory of exactly 4096 bytes (entry[2] SHARED_TEMP)",
          "  at open: the model's mode is at most 6",
          "  on each request: the model's input_count is at least 1 and its output_count at "
          "least 1",
          "  on each request: input operand 0 is 64 bytes (entry[1])",
          "  on each request: output operand 1 is 64 bytes (entry[3])",
          "  at load: the DSP accepts the parsed graph (the parameters it names are not "
          "checked here)",
      }),
      describeInspection(inspectDspModelPackage(p.data(), p.size(), false), false));
  std::vector<uint8_t> q = acceptances()[3].package();
  EXPECT_EQ((std::vector<std::string>{
                "verdict: accepted (2 parameters, 96 bytes of device memory), provided that",
                "  at open: the model's mode is at most 6",
                "  at load: the DSP firmware parses the graph and accepts it (the graph is not "
                "read here)",
            }),
            describeInspection(inspectDspModelPackage(q.data(), q.size(), true), true));
}

// What the graph does, and with the firmware parsing also its format, is the
// DSP's to judge at load: the inspector says so, and the open fails there.
TEST_F(PackageInspect, TheGraphItselfIsLeftToTheDspAsTheVerdictSays) {
  struct Case {
    const char* what;
    std::vector<uint8_t> graph;
    bool fw;
    const char* dspSays;
  };
  std::vector<uint8_t> notAGraph(48, 0x5A);
  const Case cases[] = {
      {"a parameter the record lacks, parser library", GraphBuilder().copy(0, 9).build(), false,
       "graph names a parameter the load record does not have"},
      {"a parameter the record lacks, firmware parses", GraphBuilder().copy(0, 9).build(), true,
       "graph names a parameter the load record does not have"},
      {"not a graph, firmware parses", notAGraph, true, "graph magic is not TSG1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    useFirmwareParser(c.fw);
    std::vector<uint8_t> p =
        PackageBuilder().graph(c.graph).input(0, 0, 16).output(1, 1, 16).build();
    const PackageInspection in = inspectDspModelPackage(p.data(), p.size(), c.fw);
    ASSERT_TRUE(in.verdict.ok) << in.verdict.what;
    EXPECT_NE(std::string::npos, describeInspection(in, c.fw).back().find("at load: the DSP"));
    EXPECT_EQ(1, open(p, meeting(in)));
    EXPECT_TRUE(loadRefusedByDsp());
    EXPECT_TRUE(errorWith("dspOpenModel:108: ", "Fail to dsp dal::loadGraph."));
    EXPECT_NE(std::string::npos, dsp_sim::lastError().find(c.dspSays)) << dsp_sim::lastError();
    expectNothingHeld();
  }
  // Without the firmware parsing, a graph that is no graph is refused by both.
  useFirmwareParser(false);
  std::vector<uint8_t> p =
      PackageBuilder().graph(notAGraph).input(0, 0, 16).output(1, 1, 16).build();
  EXPECT_FALSE(inspectDspModelPackage(p.data(), p.size(), false).verdict.ok);
  EXPECT_EQ(1, open(p, Offer{}));
  EXPECT_EQ(0u, countCalls(Call::LoadGraph));
}

// Every byte of a package changed three ways: the inspector refuses exactly
// what the open refuses before asking the DSP, and what it accepts opens with
// a model meeting its conditions unless the DSP refuses the graph at load.
TEST_F(PackageInspect, EveryByteFlipGetsTheSameAnswerFromInspectorAndOpen) {
  const std::vector<uint8_t> valid = PackageBuilder()
                                         .graph(GraphBuilder().copy(0, 2).addConst(1, 2, 1).build())
                                         .input(0, 0, 8)
                                         .input(1, 1, 8)
                                         .output(2, 2, 8)
                                         .constant("WEIGHT", 3, pattern(8, 1))
                                         .kernelBinary("/k.bin")
                                         .build();
  QuietLog quiet;
  for (bool fw : {false, true}) {
    SCOPED_TRACE(fw ? "firmware parses" : "parser library");
    useFirmwareParser(fw);
    size_t refused = 0, opened = 0, dspRefused = 0;
    for (size_t i = 0; i < valid.size(); ++i) {
      const uint8_t b = valid[i];
      for (uint8_t v : {static_cast<uint8_t>(b ^ 0xFF), uint8_t{0x00}, uint8_t{0xFF}}) {
        if (v == b) continue;
        std::vector<uint8_t> p = valid;
        p[i] = v;
        const PackageInspection in = inspectDspModelPackage(p.data(), p.size(), fw);
        Offer o;  // for a refused package: no shared memory, every count
        if (in.verdict.ok) o = meeting(in);
        const int r = open(p, o);
        ASSERT_TRUE(r == 0 || r == 1) << i;
        if (!in.verdict.ok) {
          ASSERT_EQ(1, r) << "byte " << i << " = " << int{v} << ": " << in.verdict.what;
          ASSERT_EQ(0u, countCalls(Call::LoadGraph)) << i;
          ++refused;
        } else if (r == 0) {
          ++opened;
        } else {
          // Accepted but not opened: only the DSP's verdict on the graph.
          ASSERT_TRUE(loadRefusedByDsp()) << "byte " << i << " = " << int{v};
          ++dspRefused;
        }
        ASSERT_EQ(0, dsp_sim::deviceRefs()) << i;
        ASSERT_EQ(0u, dsp_sim::loadedCount()) << i;
        ASSERT_EQ(mLiveAtStart, forTest_tulo_mem_live_count()) << i;
      }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GT(opened, 0u);
    EXPECT_GT(dspRefused, 0u);
  }
  EXPECT_EQ(0u, adaptor.registeredCount());
}

}  // namespace
}  // namespace test
}  // namespace tulo
