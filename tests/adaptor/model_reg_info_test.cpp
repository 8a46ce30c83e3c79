// The registration record: labels, parameter table, load record and device
// memory, execute records.
#include <atomic>
#include <set>
#include <thread>

#include "tests/adaptor/adaptor_fixture.h"

namespace tulo {
namespace test {
namespace {

using ud::dsp::DSP_PARAM_ATTR_CONST;
using ud::dsp::DSP_PARAM_ATTR_GRAPH;
using ud::dsp::DSP_PARAM_ATTR_IN;
using ud::dsp::DSP_PARAM_ATTR_KERNEL_BIN;
using ud::dsp::DSP_PARAM_ATTR_OUT;
using ud::dsp::DSP_PARAM_ATTR_SHARED_TEMP;
using ud::dsp::DSP_PARAM_ATTR_TEMP;
using ud::dsp::DspParamAttr;

// Graph ID given to the records in this file. It comes back as graph_id in the load record and as
// MSG_ID in the execute record, so a single constant serves both checks.
constexpr unsigned kGid = 0x1A;

// Reads the four bytes that start at addr_type as one number, so a single comparison covers them.
// The copy through memcpy avoids an unaligned or aliased read of the struct.
uint32_t word8(const ivo_v3_param& p) {
  uint32_t w;
  std::memcpy(&w, &p.addr_type, 4);
  return w;
}

using RegInfo = AdaptorTest;

// A row matches when its own text starts the label, so extra characters after it do no harm:
// "INPUT" and "IN_0" both hit the IN row, and "SHARX" still hits the shared scratch row. A label
// shorter than the row's text misses, as "DSP_GRAP" and "WEIGH" show.
TEST_F(RegInfo, LabelsClassifyByPrefixInRowOrder) {
  struct Case {
    const char* name;
    int attr;  // -1: no row matches
  };
  const Case cases[] = {
      {"IN", DSP_PARAM_ATTR_IN},
      {"IN_0", DSP_PARAM_ATTR_IN},
      {"INPUT", DSP_PARAM_ATTR_IN},
      {"OUT", DSP_PARAM_ATTR_OUT},
      {"OUTPUT", DSP_PARAM_ATTR_OUT},
      {"WEIGHT", DSP_PARAM_ATTR_CONST},
      {"SCALAR", DSP_PARAM_ATTR_CONST},
      {"BIAS_2", DSP_PARAM_ATTR_CONST},
      {"TEMP_1", DSP_PARAM_ATTR_TEMP},
      {"SHARED_TEMP", DSP_PARAM_ATTR_SHARED_TEMP},
      {"SHARX", DSP_PARAM_ATTR_SHARED_TEMP},
      {"DSP_GRAPH", DSP_PARAM_ATTR_GRAPH},
      {"KERNEL_BIN_STR", DSP_PARAM_ATTR_KERNEL_BIN},
      {"DSP_GRAP", -1},
      {"WEIGH", -1},
      {"", -1},
  };
  // The arguments are the graph ID, whether the firmware parses the graph, and the fd and size of
  // the model's shared scratch memory. Label lookup needs no graph data, so none is generated
  // here.
  DspModelRegInfo r(kGid, false, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // 77 is none of the expected attributes, so an output the lookup leaves alone can be told from
    // one it wrote.
    DspParamAttr attr = static_cast<DspParamAttr>(77);
    // The lookup returns 0 for an unknown label too. A caller learns of the miss from the
    // untouched attribute, not from the return value.
    EXPECT_EQ(0, r.getParamAttr(c.name, &attr));
    if (c.attr < 0) {
      EXPECT_EQ(77, attr);
      EXPECT_TRUE(
          loggedLine(log, kInfo, kRegInfo, "getParamAttr", 581,
                     std::string("Fail to find paramAttr from label name(") + c.name + ")\n"));
    } else {
      EXPECT_EQ(c.attr, attr);
      char text[64];
      // The name is padded to 20 columns in the log text: "IN" is followed by 18 spaces before the
      // closing bracket. The expected text has to be built with the same format to match.
      snprintf(text, sizeof(text), "name(%-20s) paramAttr(%d) \n", c.name, c.attr);
      EXPECT_TRUE(loggedLine(log, kInfo, kRegInfo, "getParamAttr", 577, text));
    }
  }
}

// Kernel paths stay in the attribute list and get a list of their own, but take no parameter slot
// and no device memory. Five entries go in here: one graph, two paths, one input and one output.
TEST_F(RegInfo, KernelPathsAreListedButNotCounted) {
  std::vector<uint8_t> p = PackageBuilder()
                               .graph(dsp_sim::GraphBuilder().copy(0, 1).build())
                               .kernelBinary("/vendor/dsp/a.bin")
                               .kernelBinary("/vendor/dsp/b.bin")
                               .input(0, 0, 16)
                               .output(1, 1, 16)
                               .build();
  DspModelRegInfo r(kGid, false, 0, 0);
  ASSERT_EQ(0, r.generateDalGraphData(p.data(), static_cast<unsigned>(p.size())));
  // Five entries less the two kernel paths give the count of 3, with the graph included.
  EXPECT_TRUE(
      loggedLine(log, kInfo, kRegInfo, "parseParamsInfo", 77, "Dal param count(3) in(1) out(1)\n"));
  EXPECT_EQ(
      (std::vector<DspParamAttr>{DSP_PARAM_ATTR_GRAPH, DSP_PARAM_ATTR_KERNEL_BIN,
                                 DSP_PARAM_ATTR_KERNEL_BIN, DSP_PARAM_ATTR_IN, DSP_PARAM_ATTR_OUT}),
      r.paramAttrs());
  // The list starts with an entry of its own to show that the call replaces the contents: two
  // paths must come out, not three.
  std::vector<dal::KernelBinInfo> kernels{{9, "stale"}};
  EXPECT_EQ(0, r.getDalKernelListInfo(&kernels));
  ASSERT_EQ(2u, kernels.size());
  EXPECT_EQ("/vendor/dsp/a.bin", kernels[0].path);
  EXPECT_EQ("/vendor/dsp/b.bin", kernels[1].path);
  // The path's position in the list tells kernels apart, not k_id: the dump below shows k_id(0)
  // for the second path as well.
  EXPECT_EQ(0, kernels[0].k_id);
  ivo_v3_load_graph_info* info = nullptr;
  EXPECT_EQ(0, r.getDalGraphInfo(&info));
  ASSERT_NE(nullptr, info);
  // n_param leaves out the graph, which has param[0] to itself. The input and the output make 2.
  EXPECT_EQ(2u, info->n_param);
  EXPECT_EQ(2u, info->n_kernel);
  // The "Convert param" line is written for kernel paths too; they get no slot.
  EXPECT_TRUE(
      loggedLine(log, kInfo, kRegInfo, "generateDalGraphData", 155, "Convert param[1/5]\n"));
  EXPECT_TRUE(loggedLine(log, kInfo, kRegInfo, "dumpDalKernelBinInfo", 375,
                         "Murn KernelBinInfo  [1] k_id(0) path(/vendor/dsp/b.bin)\n"));
  // The graph is the one entry here that needs device memory; the paths, the input and the output
  // take none.
  EXPECT_EQ(1u, r.deviceMemoryCount());
}

// The load record holds the graph in param[0] and the operand of DSP slot k in param[k + 1].
// Graph, constant and scratch entries must carry the fd of the memory the record allocated for
// them, whichever side parses the graph. What differs between the two passes is the content and
// size of the graph memory.
TEST_F(RegInfo, LoadRecordSlotsNameRealMemoryWithParserOnAndOff) {
  const std::vector<uint8_t> graph = dsp_sim::GraphBuilder().fill(1, 7).build();
  const std::vector<uint8_t> weight = pattern(40, 9);
  // Slots are 0 for WEIGHT, 1 for TEMP, 2 for IN and 3 for OUT, so they land in param[1] to
  // param[4].
  std::vector<uint8_t> p = PackageBuilder()
                               .graph(graph)
                               .constant("WEIGHT", 0, weight)
                               .scratch("TEMP", 1, 128)
                               .input(2, 0, 16)
                               .output(3, 1, 24)
                               .build();
  for (bool fwParser : {true, false}) {
    SCOPED_TRACE(fwParser ? "firmware parses" : "parser library");
    DspModelRegInfo r(kGid, fwParser, 0, 0);
    ASSERT_EQ(0, r.generateDalGraphData(p.data(), static_cast<unsigned>(p.size())));
    ivo_v3_load_graph_info* info = nullptr;
    // The pointer refers to the record's own load data. It is fetched again after the destroy
    // below, because the old value must not be used from then on.
    r.getDalGraphInfo(&info);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(kGid, info->graph_id);
    EXPECT_EQ(1u, info->n_tsgd);
    // Four operands; the graph in param[0] is not counted, so the last valid index is 4 and not 3.
    EXPECT_EQ(4u, info->n_param);
    EXPECT_EQ(0u, info->n_kernel);
    // Memory is held for the graph, the weight and the scratch entry, under their table positions
    // 0, 1 and 2.
    ASSERT_EQ(3u, r.deviceMemoryCount());
    EXPECT_TRUE(loggedLine(log, kInfo, kRegInfo, "dumpDalGraphInfo", 387,
                           "graph_id=0x1a, n_tsgd=1, n_param=4, n_kernel:0\n"));
    // param[4] is the output: slot 3, 24 bytes, and fd -1 because no memory is bound to it at load
    // time.
    EXPECT_TRUE(loggedLine(log, kInfo, kRegInfo, "dumpDalGraphInfo", 394,
                           "MurnParam[4] type(4) idx##(3)##\n"));
    EXPECT_TRUE(loggedLine(log, kInfo, kRegInfo, "dumpDalGraphInfo", 400,
                           "\tmandatory(1) size(24) fd(-1)\n"));

    const ivo_v3_param& g = info->param[0];
    EXPECT_EQ(IVO_PARAM_TYPE_GRAPH, g.type);
    EXPECT_EQ(0x01000202u, word8(g));
    const ud::dsp::DeviceMemory* gm = r.deviceMemory(0);
    ASSERT_NE(nullptr, gm);
    // The slot must name the very memory the record holds, so that the bytes checked next are the
    // ones the DSP is pointed to.
    EXPECT_EQ(gm->mem().fd, g.fd);
    if (fwParser) {
      // With the firmware parsing, the graph goes into device memory byte for byte as it stands in
      // the package.
      EXPECT_EQ(graph.size(), g.size);
      EXPECT_EQ(0, std::memcmp(gm->bytes(), graph.data(), graph.size()));
    } else {
      // With the parser library, the memory holds the parsed image instead: a header followed by
      // room for the graph. The header carries the graph ID at byte 8, so an image is made for one
      // graph ID and cannot serve another.
      EXPECT_EQ(dsp_sim::kImageHeaderSize + graph.size(), g.size);
      EXPECT_EQ(dsp_sim::kImageMagic, dsp_sim::readU32(gm->bytes()));
      EXPECT_EQ(kGid, dsp_sim::readU32(gm->bytes() + 8));
    }

    const ivo_v3_param& w = info->param[1];
    EXPECT_EQ(IVO_PARAM_TYPE_MEMORY, w.type);
    // idx is the DSP slot, one less than the position in param, since the graph comes first.
    EXPECT_EQ(0, w.idx);
    EXPECT_EQ(0x01000202u, word8(w));
    EXPECT_EQ(weight.size(), w.size);
    EXPECT_EQ(r.deviceMemory(1)->mem().fd, w.fd);
    // Constants are copied out of the package into the device memory, so the contents are compared
    // as well as the size.
    EXPECT_EQ(0, std::memcmp(r.deviceMemory(1)->bytes(), weight.data(), weight.size()));

    const ivo_v3_param& t = info->param[2];
    EXPECT_EQ(IVO_PARAM_TYPE_MEMORY, t.type);
    EXPECT_EQ(1, t.idx);
    // Scratch memory has a size but no contents to compare; the package carries no data for it.
    EXPECT_EQ(128u, t.size);
    EXPECT_EQ(r.deviceMemory(2)->mem().fd, t.fd);

    // Inputs and outputs allocate nothing.
    for (int k : {3, 4}) {
      const ivo_v3_param& io = info->param[k];
      EXPECT_EQ(IVO_PARAM_TYPE_IO_EMPTY, io.type);
      // param[3] names slot 2 and param[4] slot 3. The buffers themselves arrive later, with the
      // execute request.
      EXPECT_EQ(k - 1, io.idx);
      EXPECT_EQ(-1, io.fd);
      EXPECT_EQ(0x01000202u, word8(io));
      EXPECT_EQ(k == 3 ? 16u : 24u, io.size);
    }

    // Drops the lines of the open, so that the release lines found below come from the destroy
    // alone.
    log.clear();
    EXPECT_EQ(0, r.destroyDalGraphData());
    const auto msgs = log.messages("TULO");
    std::vector<std::string> releases;
    for (const auto& m : msgs) {
      if (m.find("release Ion mem") != std::string::npos) releases.push_back(m);
    }
    ASSERT_EQ(3u, releases.size());
    // Memory is released in rising key order, one line per key: 0, 1, 2.
    for (int k = 0; k < 3; ++k) {
      EXPECT_NE(std::string::npos, releases[k].find("key(" + std::to_string(k) + ")"));
    }
    // Back at the starting count, so the record kept no buffer behind after the destroy.
    EXPECT_EQ(mLiveAtStart, forTest_tulo_mem_live_count());
    r.getDalGraphInfo(&info);
    EXPECT_EQ(nullptr, info);
    log.clear();
    // A second destroy succeeds and releases nothing. The record's destructor can therefore follow
    // an explicit destroy.
    EXPECT_EQ(0, r.destroyDalGraphData());
    EXPECT_EQ(0u, log.countContaining("release Ion mem"));
  }
}

// Device memory is kept in a map under the entry's index. A taken index, a constant outside a
// package parse and a failed allocation must each leave the map as it was.
TEST_F(RegInfo, DeviceMemoryIsKeptOncePerEntry) {
  DspModelRegInfo r(kGid, false, 0, 0);
  int fd = -1;
  EXPECT_EQ(0,
            r.allocateDeviceMemory(5, 100, 0, DSP_PARAM_ATTR_TEMP, IVO_MEM_ATTR_READ_WRITE, &fd));
  EXPECT_EQ(r.deviceMemory(5)->mem().fd, fd);
  // The line gives the 100 bytes asked for next to a TMA_size of 4096.
  EXPECT_TRUE(loggedLine(log, kInfo, kRegInfo, "allocateDeviceMemory", 511,
                         "memIdx(5) memAttr(2) paramAttr(3) Size(100), TMA_size(4096)\n"));
  // Starts at -1 so that the refused call can be seen to hand out no fd.
  int second = -1;
  EXPECT_EQ(
      1, r.allocateDeviceMemory(5, 100, 0, DSP_PARAM_ATTR_TEMP, IVO_MEM_ATTR_READ_WRITE, &second));
  EXPECT_EQ(-1, second);
  EXPECT_TRUE(loggedLine(log, kError, kRegInfo, "allocateDeviceMemory", 523,
                         "Already have same memIdx(5) for IonMem.\n"));
  // One buffer more than at the start: the refused second call leaves no buffer of its own alive.
  EXPECT_EQ(mLiveAtStart + 1, forTest_tulo_mem_live_count());
  // Constant data is copied only from the package being read.
  EXPECT_EQ(1, r.allocateDeviceMemory(6, 8, 0, DSP_PARAM_ATTR_CONST, IVO_MEM_ATTR_READ_WRITE, &fd));
  // Makes the next allocation fail. The result is then 9, not the 1 of the refusals above, so
  // callers can tell a lack of memory from a bad request.
  forTest_tulo_mem_fail_nth(1);
  EXPECT_EQ(9, r.allocateDeviceMemory(7, 8, 0, DSP_PARAM_ATTR_TEMP, IVO_MEM_ATTR_READ_WRITE, &fd));
  EXPECT_TRUE(
      loggedLine(log, kError, kRegInfo, "allocateDeviceMemory", 505, "ion buffer alloc failed"));
  // Index 5 alone is held; the attempts for 6 and 7 added nothing.
  EXPECT_EQ(1u, r.deviceMemoryCount());
}

// A SHARED_TEMP entry gets the model's shared fd in place of an allocation of its own. The sizes
// must be equal: a shared buffer larger than the entry is refused just as a wrong one.
TEST_F(RegInfo, SharedScratchTakesTheModelsMemoryOfTheSameSize) {
  // Declared ahead of both records, so the buffer is destroyed after them and its fd stays valid
  // while they use it.
  DeviceBuffer shared(4096);
  std::vector<uint8_t> p = PackageBuilder()
                               .graph(dsp_sim::GraphBuilder().fill(0, 1).build())
                               .scratch("SHARED_TEMP", 0, 4096)
                               .build();
  {
    DspModelRegInfo r(kGid, false, shared.mem.fd, 4096);
    ASSERT_EQ(0, r.generateDalGraphData(p.data(), static_cast<unsigned>(p.size())));
    ivo_v3_load_graph_info* info = nullptr;
    r.getDalGraphInfo(&info);
    EXPECT_EQ(IVO_PARAM_TYPE_MEMORY, info->param[1].type);
    EXPECT_EQ(shared.mem.fd, info->param[1].fd);
    EXPECT_EQ(4096u, info->param[1].size);
    EXPECT_EQ(1u, r.deviceMemoryCount());  // the graph only
  }
  // The same package against a shared size of 8192: the entry asks for 4096, so the conversion
  // fails although the memory would be large enough.
  DspModelRegInfo r(kGid, false, shared.mem.fd, 8192);
  EXPECT_EQ(1, r.generateDalGraphData(p.data(), static_cast<unsigned>(p.size())));
  // The conversion reports the cause first, then the generating call reports the code it got back.
  // Both lines appear for one failure.
  EXPECT_TRUE(loggedLine(log, kError, kRegInfo, "convertMemInfoToDalParam", 630,
                         "Wrong size for shared mem(8192 vs 4096)\n"));
  EXPECT_TRUE(loggedLine(log, kError, kRegInfo, "generateDalGraphData", 162,
                         "Fail to convert MemInfo. ret(1)\n"));
}

// Inputs and outputs share one space of operand indices, so an input and an output that both use 4
// clash even though their DSP slots 0 and 1 differ.
TEST_F(RegInfo, DuplicateOperandIndexFailsTheParse) {
  std::vector<uint8_t> p = PackageBuilder()
                               .graph(dsp_sim::GraphBuilder().copy(0, 1).build())
                               .input(0, 4, 16)
                               .output(1, 4, 16)
                               .build();
  DspModelRegInfo r(kGid, false, 0, 0);
  EXPECT_EQ(1, r.generateDalGraphData(p.data(), static_cast<unsigned>(p.size())));
  EXPECT_TRUE(
      loggedLine(log, kError, kRegInfo, "parseParamsInfo", 70, "Already have same idx(4) \n"));
  // The clash is found while the parameters are parsed, before memory is allocated, so there is
  // nothing to undo.
  EXPECT_EQ(0u, r.deviceMemoryCount());
}

// The check has an upper end only: 7 is refused and leaves the old value 0 in place, while 6 and
// the negative -3 are stored as given.
TEST_F(RegInfo, ModeValueAboveSixIsRefused) {
  DspModelRegInfo r(kGid, false, 0, 0);
  EXPECT_EQ(0, r.getModeValue());
  EXPECT_EQ(1, r.setModeValue(static_cast<ModePreference>(7)));
  EXPECT_TRUE(loggedLine(log, kError, kRegInfo, "setModeValue", 696, "Wrong model mode. (7)\n"));
  EXPECT_EQ(0, r.getModeValue());
  EXPECT_EQ(0, r.setModeValue(static_cast<ModePreference>(6)));
  EXPECT_EQ(6, r.getModeValue());
  EXPECT_EQ(0, r.setModeValue(static_cast<ModePreference>(-3)));
  EXPECT_EQ(-3, r.getModeValue());
}

// IN (dsp 0, operand 3), WEIGHT (dsp 1), OUT (dsp 2, operand 5).
class ExecuteData : public AdaptorTest {
 public:
  void SetUp() override {
    // The base fixture goes first, since prepare() already uses what it sets up, such as the log.
    AdaptorTest::SetUp();
    prepare();
  }
  // A fresh record with its graph data, and a request that fits it.
  void prepare() {
    package = PackageBuilder()
                  .graph(dsp_sim::GraphBuilder().copy(0, 2).build())
                  .input(0, 3, 16)
                  .constant("WEIGHT", 1, pattern(8, 0))
                  .output(2, 5, 16)
                  .build();
    // Replacing the record destroys the former one along with its execute records, so a test can
    // call prepare() again for a clean start.
    record = std::make_unique<DspModelRegInfo>(kGid, false, 0, 0);
    // A failed ASSERT leaves prepare() only, not the test that called it.
    ASSERT_EQ(0,
              record->generateDalGraphData(package.data(), static_cast<unsigned>(package.size())));
    // Memory and size are both set again, because test cases change the type and size of these
    // entries. The size must equal the 16 bytes of the package entry exactly.
    inputs[0] = in.mem;
    inputs[0].size = 16;
    outputs[0] = out.mem;
    outputs[0].size = 16;
    // Operand 3 leads to DSP slot 0 and operand 5 to slot 2. The request speaks in operands, the
    // record in slots.
    inIdx[0] = 3;
    outIdx[0] = 5;
    // Clears the lines of the parse, so that errorLines() shows what the request alone wrote.
    log.clear();
  }
  int generate(unsigned long reqId) {
    return record->generateDalExecuteData(inputs, outputs, inIdx, outIdx, reqId);
  }

  std::vector<uint8_t> package;
  std::unique_ptr<DspModelRegInfo> record;
  DeviceBuffer in{16}, out{16};
  _tulo_memory inputs[1] = {}, outputs[1] = {};
  int inIdx[1] = {3}, outIdx[1] = {5};
};

// In an execute record param[k] is DSP slot k itself, without the graph in front as in the load
// record. Slots the request binds become buffers; the constant's slot is marked as not updated and
// keeps what the load gave it.
TEST_F(ExecuteData, BindsInputsAndOutputsAndMarksTheRestNotUpdated) {
  ASSERT_EQ(0, generate(42));
  ivo_v3_execute_msg_info* msg = nullptr;
  ASSERT_EQ(0, record->getDalExecuteInfo(42, &msg));
  // The message carries the graph ID. The request ID 42 serves as the key of the record and does
  // not appear here.
  EXPECT_EQ(kGid, msg->MSG_ID);
  // Counts every slot of the model, the constant's included, although just two are bound.
  EXPECT_EQ(3u, msg->n_update_param);
  for (int k : {0, 2}) {
    const ivo_v3_param& p = msg->param[k];
    EXPECT_EQ(IVO_PARAM_TYPE_BUFFER, p.type);
    EXPECT_EQ(k, p.idx);
    EXPECT_EQ(0x01000202u, word8(p));
    EXPECT_EQ(16u, p.size);
    EXPECT_EQ(k == 0 ? in.mem.fd : out.mem.fd, p.fd);
  }
  // Compared byte for byte, so padding or a field left unset in the slot shows up too.
  const ivo_v3_param empty = dsp_sim::notUpdatedSlot();
  EXPECT_EQ(0, std::memcmp(&empty, &msg->param[1], sizeof(empty)));
  EXPECT_TRUE(loggedLine(log, kDebug, kRegInfo, "generateDalExecuteData", 247,
                         "in[0] tfliteIdx[3] dspParamIdx[0] size(16)\n"));
  EXPECT_TRUE(loggedLine(log, kDebug, kRegInfo, "dumpDalExecuteInfo", 423,
                         "MSG_ID=0x1a, n_update_param=3\n"));
  EXPECT_TRUE(loggedLine(log, kDebug, kRegInfo, "dumpDalExecuteInfo", 430,
                         "UpdateParam[1] type(4) idx##(-1)##\n"));
  EXPECT_EQ(0, record->destroyDalExecuteData(42));
  EXPECT_EQ(0u, record->executeRecordCount());
}

// A request is checked operand by operand, and the first mismatch ends it with result 1. Nothing
// may stay registered under its ID, or a later request with that ID would be refused as a repeat.
TEST_F(ExecuteData, RefusedRequestsRegisterNothing) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas capture nothing and get the fixture as an argument.
    void (*change)(ExecuteData*);
    std::vector<std::pair<int, std::string>> errors;  // line, text
  };
  // Sizes must match exactly, so one byte more and one byte less are both refused. The two cases
  // with heap memory give two lines: the conversion names the cause, then the caller reports its
  // code.
  const Case cases[] = {
      {"input one byte larger",
       [](ExecuteData* t) { t->inputs[0].size = 17; },
       {{243, "size diff(16 vs 17) at inParam\n"}}},
      {"output one byte smaller",
       [](ExecuteData* t) { t->outputs[0].size = 15; },
       {{261, "size diff(16 vs 15) at outParam\n"}}},
      {"unknown input operand",
       [](ExecuteData* t) { t->inIdx[0] = 9; },
       {{239, "[0]No matching input. tfliteIdx(9)\n"}}},
      {"unknown output operand",
       [](ExecuteData* t) { t->outIdx[0] = -2; },
       {{257, "[0]No matching output. tfliteIdx(-2)\n"}}},
      {"input not ION",
       [](ExecuteData* t) { t->inputs[0].type = TULO_MEM_TYPE_HEAP; },
       {{540, "IN/OUT memory for DSP must be ION.\n"}, {250, "Fail to getDalMemAttr. ret(1)\n"}}},
      {"output not ION",
       [](ExecuteData* t) { t->outputs[0].type = TULO_MEM_TYPE_HEAP; },
       {{540, "IN/OUT memory for DSP must be ION.\n"}, {268, "Fail to getDalMemAttr. ret(1)\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the change of the case before, which would otherwise add its own error to this one.
    prepare();
    c.change(this);
    EXPECT_EQ(1, generate(7));
    std::vector<std::string> want;
    for (const auto& e : c.errors) {
      want.push_back(tuloLine(
          kRegInfo, e.first == 540 ? "convertTuloMemoryToDalParam" : "generateDalExecuteData",
          e.first, e.second));
    }
    // The whole list is compared, so an additional error or another order fails the case.
    EXPECT_EQ(want, errorLines());
    EXPECT_EQ(0u, record->executeRecordCount());
  }
}

// Several operands, small and large, named in another order than their
// slots: each binds its own slot, and one missing next to present ones is
// refused.
TEST_F(ExecuteData, EachOperandBindsItsOwnSlotInAnyOrder) {
  package = PackageBuilder()
                .graph(dsp_sim::GraphBuilder().copy(0, 3).build())
                .input(0, 3, 16)
                .input(1, 64, 16)
                .input(2, 200, 16)
                .output(3, 63, 16)
                .output(4, 1000, 16)
                .build();
  record = std::make_unique<DspModelRegInfo>(kGid, false, 0, 0);
  ASSERT_EQ(0, record->generateDalGraphData(package.data(), static_cast<unsigned>(package.size())));
  // Indexed by DSP slot, not by place in the request. Each has its own fd, which lets the check
  // below see a swapped binding.
  DeviceBuffer buffers[5] = {DeviceBuffer{16}, DeviceBuffer{16}, DeviceBuffer{16}, DeviceBuffer{16},
                             DeviceBuffer{16}};
  // Request order: operands 200, 3, 64 in; 1000, 63 out.
  const int slotOfInput[3] = {2, 0, 1};
  const int slotOfOutput[2] = {4, 3};
  // Each case names one operand of the request afresh: one the model does not
  // have (position -1: none, every operand binds).
  struct Case {
    const char* what;
    bool output;
    int position;
    int operand;
  };
  // 62 lies next to output operand 63, and 65 next to input operand 64. A lookup that took the
  // nearest operand, or one of the other direction, would wrongly find a slot for them.
  const Case cases[] = {
      {"all present", false, -1, 0},
      {"input just below a present one missing", false, 1, 62},
      {"input just above a present one missing", false, 2, 65},
      {"input far above missing", false, 0, 199},
      {"output above missing", true, 0, 1001},
      {"output below every operand missing", true, 1, 0},
  };
  // The request's memory of `count` operands, bound to the buffers of `slots`.
  auto memories = [&buffers](const int* slots, int count, _tulo_memory* out) {
    for (int i = 0; i < count; ++i) {
      out[i] = buffers[slots[i]].mem;
      out[i].size = 16;
    }
  };
  unsigned long reqId = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    _tulo_memory ins[3], outs[2];
    memories(slotOfInput, 3, ins);
    memories(slotOfOutput, 2, outs);
    int inIds[3] = {200, 3, 64};
    int outIds[2] = {1000, 63};
    // Picks one of the two ID arrays and overwrites one place in it. For "output above missing"
    // outIds becomes {1001, 63}, while the memories stay as they were.
    if (c.position >= 0) (c.output ? outIds : inIds)[c.position] = c.operand;
    log.clear();
    // A new ID per case, so that no case can fail as a repeat of an earlier one.
    ++reqId;
    const int r = record->generateDalExecuteData(ins, outs, inIds, outIds, reqId);
    if (c.position >= 0) {
      // The number in brackets is the place in the request, not the slot: operand 62 at place 1
      // gives "[1]No matching input. tfliteIdx(62)".
      const std::string error = "[" + std::to_string(c.position) + "]No matching " +
                                (c.output ? "output" : "input") + ". tfliteIdx(" +
                                std::to_string(c.operand) + ")\n";
      EXPECT_EQ(1, r);
      EXPECT_EQ(std::vector<std::string>{tuloLine(kRegInfo, "generateDalExecuteData",
                                                  c.output ? 257 : 239, error)},
                errorLines());
      EXPECT_EQ(0u, record->executeRecordCount());
      continue;
    }
    ASSERT_EQ(0, r);
    ivo_v3_execute_msg_info* msg = nullptr;
    ASSERT_EQ(0, record->getDalExecuteInfo(reqId, &msg));
    ASSERT_EQ(5u, msg->n_update_param);
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(k, msg->param[k].idx) << "slot " << k;
      // Slot 2 must hold buffers[2], although its operand 200 was named first in the request.
      EXPECT_EQ(buffers[k].mem.fd, msg->param[k].fd) << "slot " << k;
    }
    EXPECT_EQ(0, record->destroyDalExecuteData(reqId));
  }
}

TEST_F(ExecuteData, NonIonInputIsRefusedAfterItsDebugLine) {
  inputs[0].type = TULO_MEM_TYPE_HEAP;
  EXPECT_EQ(1, generate(7));
  // The operand lookup and the size check pass before the memory type is looked at, so the debug
  // line is there even though the request fails.
  EXPECT_TRUE(loggedLine(log, kDebug, kRegInfo, "generateDalExecuteData", 247,
                         "in[0] tfliteIdx[3] dspParamIdx[0] size(16)\n"));
}

// A request ID is a key that one running request holds. A repeat is refused without touching the
// record already registered, since that one may be in use.
TEST_F(ExecuteData, RequestIdsAreTakenOnceAndReleasedOnce) {
  ASSERT_EQ(0, generate(42));
  ivo_v3_execute_msg_info* first = nullptr;
  record->getDalExecuteInfo(42, &first);
  EXPECT_EQ(1, generate(42));
  EXPECT_TRUE(loggedLine(log, kError, kRegInfo, "generateDalExecuteData", 284,
                         "Already have same reqId(0x2a) \n"));
  ivo_v3_execute_msg_info* still = nullptr;
  EXPECT_EQ(0, record->getDalExecuteInfo(42, &still));
  // The same pointer as before: the refused repeat neither replaced nor moved the first record.
  EXPECT_EQ(first, still);
  EXPECT_EQ(1u, record->executeRecordCount());

  // 99 was never registered. Release and lookup both return 1 and log the key in hexadecimal,
  // 0x63.
  EXPECT_EQ(1, record->destroyDalExecuteData(99));
  EXPECT_TRUE(loggedLine(log, kError, kRegInfo, "destroyDalExecuteData", 295,
                         "Fail to find dalExecuteData. key(0x63)\n"));
  EXPECT_EQ(1, record->getDalExecuteInfo(99, &still));
  EXPECT_TRUE(loggedLine(log, kError, kRegInfo, "getDalExecuteInfo", 309,
                         "No DalExeInfo in the map. key:(0x63)\n"));

  // Records left over are released with the graph data.
  log.clear();
  EXPECT_EQ(0, record->destroyDalGraphData());
  EXPECT_EQ(0u, record->executeRecordCount());
  EXPECT_EQ(1u, log.countContaining("release dalExecuteInfo. key(0x2a)"));
}

// Releasing the execute data of an ID the record does not hold, whether it
// falls below, between or above the IDs it holds, fails with its one line
// and leaves every held record as it was.
TEST_F(ExecuteData, ReleasingAnIdNotHeldLeavesTheHeldOnes) {
  // The gaps between the IDs leave room for a miss on either side and in between: 7 falls below
  // 20, 30 between 20 and 40, and 41 just above 40. The last one is close to the top of the range,
  // with the largest value still above it.
  const unsigned long held[] = {20, 40, 0xFFFFFFFFFFFFFFF0ul};
  std::vector<ivo_v3_execute_msg_info*> records;
  for (unsigned long id : held) {
    ASSERT_EQ(0, generate(id));
    ivo_v3_execute_msg_info* msg = nullptr;
    ASSERT_EQ(0, record->getDalExecuteInfo(id, &msg));
    records.push_back(msg);
  }
  struct Case {
    unsigned long id;
    const char* key;
  } cases[] = {{0, "(nil)"}, {7, "0x7"}, {30, "0x1e"}, {41, "0x29"},
               {0xFFFFFFFFFFFFFFFFul, "0xffffffffffffffff"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    log.clear();
    char key[32];
    // Built with %p, as the key is printed in the log. glibc writes a null pointer as "(nil)" and
    // not as 0x0, which ID 0 would otherwise get wrong.
    snprintf(key, sizeof key, "%p", reinterpret_cast<void*>(c.id));
    EXPECT_EQ(1, record->destroyDalExecuteData(c.id));
    EXPECT_EQ(std::vector<std::string>{tuloLine(kRegInfo, "destroyDalExecuteData", 295,
                                                std::string("Fail to find dalExecuteData. key(") +
                                                    key + ")\n")},
              errorLines());
    EXPECT_EQ(3u, record->executeRecordCount());
    for (size_t i = 0; i < 3; ++i) {
      ivo_v3_execute_msg_info* msg = nullptr;
      EXPECT_EQ(0, record->getDalExecuteInfo(held[i], &msg)) << held[i];
      // The count alone would not notice a record swapped for another, so each pointer is compared
      // too.
      EXPECT_EQ(records[i], msg) << held[i];
    }
  }
  for (unsigned long id : held) EXPECT_EQ(0, record->destroyDalExecuteData(id));
  EXPECT_EQ(0u, record->executeRecordCount());
}

// Records go back to the model when their request ends and serve the next
// ones; one is made at open, and more only while more requests are
// registered at once than before.
TEST_F(ExecuteData, RecordsAreReusedAndMadeOnlyForRequestsRunningAtOnce) {
  // One record exists before any request has come, so the first request has no need to make one.
  EXPECT_EQ(1u, record->executeRecordsMade());
  ivo_v3_execute_msg_info* first = nullptr;
  ASSERT_EQ(0, generate(1));
  ASSERT_EQ(0, record->getDalExecuteInfo(1, &first));
  ASSERT_EQ(0, record->destroyDalExecuteData(1));
  ivo_v3_execute_msg_info* again = nullptr;
  ASSERT_EQ(0, generate(2));
  ASSERT_EQ(0, record->getDalExecuteInfo(2, &again));
  // Request 1 has ended, so request 2 gets its record back, at the same address.
  EXPECT_EQ(first, again);
  EXPECT_EQ(1u, record->executeRecordsMade());

  // Two at once need two records; afterwards the same two serve.
  ivo_v3_execute_msg_info* second = nullptr;
  // Request 2 is still registered and holds the first record, which forces a second one to be
  // made.
  ASSERT_EQ(0, generate(3));
  ASSERT_EQ(0, record->getDalExecuteInfo(3, &second));
  EXPECT_NE(first, second);
  EXPECT_EQ(2u, record->executeRecordsMade());
  ASSERT_EQ(0, record->destroyDalExecuteData(2));
  ASSERT_EQ(0, record->destroyDalExecuteData(3));
  // A set, because the order in which free records are handed out does not matter, just that no
  // third one appears.
  std::set<ivo_v3_execute_msg_info*> seen;
  for (unsigned long id : {4ul, 5ul}) {
    ivo_v3_execute_msg_info* msg = nullptr;
    ASSERT_EQ(0, generate(id));
    ASSERT_EQ(0, record->getDalExecuteInfo(id, &msg));
    seen.insert(msg);
  }
  EXPECT_EQ((std::set<ivo_v3_execute_msg_info*>{first, second}), seen);

  // A refused request and a repeated ID give their record back at once.
  ASSERT_EQ(0, record->destroyDalExecuteData(4));
  inputs[0].size = 17;
  EXPECT_EQ(1, generate(6));
  inputs[0].size = 16;
  // ID 5 is still registered, so this fails as a repeat, after the refusal for size just before
  // it.
  EXPECT_EQ(1, generate(5));
  EXPECT_EQ(1u, record->executeRecordCount());
  // Takes the free record. Had either refusal kept it, a third record would be needed and the
  // count below would be 3.
  ASSERT_EQ(0, generate(6));
  EXPECT_EQ(2u, record->executeRecordCount());
  EXPECT_EQ(2u, record->executeRecordsMade());

  // The graph data takes every record with it, registered or free.
  EXPECT_EQ(0, record->destroyDalGraphData());
  EXPECT_EQ(0u, record->executeRecordCount());
  // The count falls back to 0 with the graph data, so it tells how many records the model holds
  // now, not how many were ever made.
  EXPECT_EQ(0u, record->executeRecordsMade());
}

// A record used before carries nothing of its earlier request: the header
// and every input and output slot are as a fresh record would have them,
// whatever the earlier request bound or the DSP left there.
TEST_F(ExecuteData, ReusedRecordCarriesNothingOfTheRequestBefore) {
  // IN (dsp 0, operand 3), IN (dsp 1, operand 4), WEIGHT (dsp 2), OUT
  // (dsp 3, operand 5).
  package = PackageBuilder()
                .graph(dsp_sim::GraphBuilder().copy(0, 3).build())
                .input(0, 3, 16)
                .input(1, 4, 16)
                .constant("WEIGHT", 2, pattern(8, 0))
                .output(3, 5, 16)
                .build();
  record = std::make_unique<DspModelRegInfo>(kGid, false, 0, 0);
  ASSERT_EQ(0, record->generateDalGraphData(package.data(), static_cast<unsigned>(package.size())));
  DeviceBuffer in2(16);
  _tulo_memory twoInputs[2] = {inputs[0], in2.mem};
  twoInputs[1].size = 16;
  int twoIdx[2] = {3, 4};
  // The first request binds both IN slots, so slot 1 holds a buffer that the next request will not
  // bind.
  ASSERT_EQ(0, record->generateDalExecuteData(twoInputs, outputs, twoIdx, outIdx, 1));
  ivo_v3_execute_msg_info* msg = nullptr;
  ASSERT_EQ(0, record->getDalExecuteInfo(1, &msg));
  ASSERT_EQ(IVO_PARAM_TYPE_BUFFER, msg->param[1].type);
  // Whatever the DSP may leave in the header and the bound slots.
  msg->MSG_ID = 0;
  msg->n_update_param = 99;
  // Slot 0 is filled with a byte pattern; any field the next request fails to write would still
  // show 0x77.
  std::memset(&msg->param[0], 0x77, sizeof(ivo_v3_param));
  ASSERT_EQ(0, record->destroyDalExecuteData(1));

  // Both inputs name operand 3: the second IN slot is left not updated.
  int sameIdx[2] = {3, 3};
  // Both inputs go to slot 0 in turn, and the later one, in2, stays. Slot 1 gets no input at all
  // and would still name the earlier buffer if it were not reset.
  ASSERT_EQ(0, record->generateDalExecuteData(twoInputs, outputs, sameIdx, outIdx, 2));
  ivo_v3_execute_msg_info* reused = nullptr;
  ASSERT_EQ(0, record->getDalExecuteInfo(2, &reused));
  // The rest has a meaning only if the same record serves again, so this is an ASSERT.
  ASSERT_EQ(msg, reused);
  EXPECT_EQ(kGid, reused->MSG_ID);
  EXPECT_EQ(4u, reused->n_update_param);
  // Slot 0 has the fd of in2, slot 1 is reset, slot 2 belongs to the constant and slot 3 is the
  // output.
  const ivo_v3_param want[4] = {
      dsp_sim::memorySlot(IVO_PARAM_TYPE_BUFFER, 0, 16, in2.mem.fd),
      dsp_sim::notUpdatedSlot(),
      dsp_sim::notUpdatedSlot(),
      dsp_sim::memorySlot(IVO_PARAM_TYPE_BUFFER, 3, 16, out.mem.fd),
  };
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(0, std::memcmp(&want[k], &reused->param[k], sizeof(ivo_v3_param)));
  }
}

// beginClose() first shuts the door to new executions, then waits until the running ones have
// ended. The order matters: waiting with the door open might never finish.
TEST_F(RegInfo, CloseWaitsForRunningExecutionsAndRefusesNewOnes) {
  DspModelRegInfo r(kGid, false, 0, 0);
  // Holds one execution open, so that the close on the other thread has something to wait for.
  ASSERT_TRUE(r.beginExecution());
  std::atomic<bool> closeBegun{false};
  std::thread closer([&] {
    EXPECT_TRUE(r.beginClose());
    // Set after beginClose() has returned, so the flag stays false for as long as the close is
    // waiting.
    closeBegun = true;
  });
  // Once the close has started, no execution gets in.
  while (r.beginExecution()) r.endExecution();
  EXPECT_FALSE(closeBegun.load());  // the first execution still runs
  // Returns false at once. If it waited as the first close does, this thread could never reach the
  // endExecution() that both depend on.
  EXPECT_FALSE(r.beginClose());     // one close at a time
  // Ends the last running execution, which lets beginClose() on the other thread return.
  r.endExecution();
  closer.join();
  EXPECT_TRUE(closeBegun.load());
  // A close that gives up lets executions in again.
  r.abortClose();
  EXPECT_TRUE(r.beginExecution());
  r.endExecution();
}

// Without generateDalGraphData() the record has no parameters to bind. The request is refused
// before its arrays are read, so null pointers do here.
TEST_F(RegInfo, RecordWithoutParametersRefusesExecuteData) {
  DspModelRegInfo r(kGid, false, 0, 0);
  EXPECT_EQ(1, r.generateDalExecuteData(nullptr, nullptr, nullptr, nullptr, 1));
  EXPECT_TRUE(loggedLine(log, kError, kRegInfo, "generateDalExecuteData", 227,
                         "No memory for ivo_v3_execute_msg_info.\n"));
}

}  // namespace
}  // namespace test
}  // namespace tulo
