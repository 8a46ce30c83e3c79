// Malformed packages, a byte-flip sweep and concurrent use of the adaptor.
#include <atomic>
#include <chrono>
#include <thread>

#include "host/fw_graph_parser/include/fw_graph_parser_sim.h"
#include "tests/adaptor/adaptor_fixture.h"
#include "ud/dsp/dsp_model_package.h"

namespace tulo {
namespace test {
namespace {

using dsp_sim::Call;

// Overwrites four bytes in host byte order at any offset, aligned or not. The caller must keep at
// + 4 within the package.
void putU32(std::vector<uint8_t>& p, size_t at, uint32_t v) { std::memcpy(&p[at], &v, 4); }
// Byte position of a field of one table entry. The offsets used below are 4 for the DSP slot, 12
// for the label, 44 for the size and 48 for the data offset.
size_t field(int entry, size_t offset) { return kPackageHeaderSize + kPackageEntrySize * entry + offset; }
void setLabel(std::vector<uint8_t>& p, int entry, const std::string& label) {
  // Clears the whole field first, so a shorter label leaves no tail of the former one. A label of
  // 32 or more characters would fill it and leave no NUL.
  std::memset(&p[field(entry, 12)], 0, 32);
  std::memcpy(&p[field(entry, 12)], label.data(), label.size() < 32 ? label.size() : 32);
}

// 0 graph, 1 IN (dsp 0), 2 OUT (dsp 1), 3 WEIGHT (dsp 2), 4 TEMP (dsp 3),
// 5 kernel path, which is the last piece of the data area.
std::vector<uint8_t> fullPackage() {
  // Entries land in the table in the order of these calls, and the rows below address them by that
  // position. Moving a call changes what each row breaks.
  return PackageBuilder()
      .graph(dsp_sim::GraphBuilder().copy(0, 1).build())
      .input(0, 0, 8)
      .output(1, 1, 8)
      .constant("WEIGHT", 2, pattern(8, 1))
      .scratch("TEMP", 3, 64)
      .kernelBinary("/k.bin")
      .build();
}
// Must equal the number of entries fullPackage() builds; the start of the data area is computed
// from it.
constexpr uint32_t kEntries = 6;
// What remains after the header and the table. The package must still have its full table, or the
// subtraction wraps.
uint32_t dataSize(const std::vector<uint8_t>& p) {
  return static_cast<uint32_t>(p.size() - (kPackageHeaderSize + kPackageEntrySize * kEntries));
}

// One way to break fullPackage(), with the entry the error must name and a piece of its text.
struct Malformed {
  const char* what;
  void (*change)(std::vector<uint8_t>&);
  int entry;  // -1: the package as a whole
  const char* text;
};

// Offset 24 of the package is the entry count. The wrapping rows aim at 32-bit sums: a weight size
// of 0xfffffffc added to its offset would wrap to offset - 4, seemingly inside the data area. The
// kernel path is the last piece, so its NUL is the last byte of the package: replacing that byte
// leaves the path open-ended, and an offset of dataSize - 1 points right at it and gives an empty
// path.
const Malformed kMalformed[] = {
    {"59 bytes", [](auto& p) { p.resize(59); }, -1, "package of 59 bytes is shorter than its 60-byte header"},
    {"table past the end", [](auto& p) { putU32(p, 24, static_cast<uint32_t>(p.size() / 84)); },
     -1, "past the package size"},
    {"numList 0x7fffffff", [](auto& p) { putU32(p, 24, 0x7fffffff); }, -1, "past the package size"},
    {"numList 0xffffffff", [](auto& p) { putU32(p, 24, 0xffffffff); }, -1, "past the package size"},
    {"empty table", [](auto& p) { putU32(p, 24, 0); }, -1, "no DSP_GRAPH entry"},
    {"label without NUL", [](auto& p) { std::memset(&p[field(1, 12)], 'A', 32); }, 1,
     "label has no NUL within its 32 bytes"},
    {"unknown label", [](auto& p) { setLabel(p, 3, "FOO"); }, 3, "unknown label 'FOO'"},
    {"empty label", [](auto& p) { setLabel(p, 4, ""); }, 4, "unknown label ''"},
    {"second graph", [](auto& p) { setLabel(p, 3, "DSP_GRAPH"); }, 3, "second DSP_GRAPH"},
    {"no graph", [](auto& p) { setLabel(p, 0, "BIAS"); }, -1, "no DSP_GRAPH entry"},
    {"graph past the data", [](auto& p) { putU32(p, field(0, 48), dataSize(p) - 8); }, 0,
     "outside the data area"},
    {"graph offset wraps", [](auto& p) { putU32(p, field(0, 48), 0xfffffff0); }, 0,
     "outside the data area"},
    {"graph size 0", [](auto& p) { putU32(p, field(0, 44), 0); }, 0, "data entry of size 0"},
    {"weight past the data", [](auto& p) { putU32(p, field(3, 48), dataSize(p)); }, 3,
     "outside the data area"},
    {"weight size wraps", [](auto& p) { putU32(p, field(3, 44), 0xfffffffc); }, 3,
     "outside the data area"},
    {"scalar size 0",
     [](auto& p) {
       // The label changes too, so that size 0 is shown to be refused for another kind of constant
       // than WEIGHT.
       setLabel(p, 3, "SCALAR");
       putU32(p, field(3, 44), 0);
     },
     3, "data entry of size 0"},
    {"kernel path past the data", [](auto& p) { putU32(p, field(5, 48), dataSize(p)); }, 5,
     "kernel path offset 47 outside the data area of 47 bytes"},
    {"kernel path without NUL", [](auto& p) { p.back() = 'x'; }, 5,
     "kernel path has no NUL inside the data area"},
    {"empty kernel path", [](auto& p) { putU32(p, field(5, 48), dataSize(p) - 1); }, 5,
     "empty kernel path"},
    {"scratch size 0", [](auto& p) { putU32(p, field(4, 44), 0); }, 4, "scratch entry of size 0"},
    {"negative slot", [](auto& p) { putU32(p, field(1, 4), 0xffffffff); }, 1,
     "dspParamIdx -1 outside 0..3"},
    {"slot past the record", [](auto& p) { putU32(p, field(2, 4), 4); }, 2,
     "dspParamIdx 4 outside 0..3"},
    {"slot taken twice", [](auto& p) { putU32(p, field(4, 4), 2); }, 4,
     "dspParamIdx 2 already used by another entry"},
    {"graph the parser cannot read",
     [](auto& p) { putU32(p, kPackageHeaderSize + kPackageEntrySize * kEntries, 0); }, 0,
     "parsed graph size 0"},
};

using PackageCheck = AdaptorTest;

TEST_F(PackageCheck, MalformedPackagesAreRefusedBeforeAnythingIsUsed) {
  std::vector<uint8_t> valid = fullPackage();
  // The unchanged package opens and closes first. Each refusal below can then be put down to the
  // one change of its row.
  auto m = modelRecord(valid, 7);
  ASSERT_EQ(0, adaptor.dspOpenModel(m.get()));  // the base package is sound
  ASSERT_EQ(0, adaptor.dspCloseModel(7, 0));
  for (const Malformed& c : kMalformed) {
    SCOPED_TRACE(c.what);
    // Empties the simulator's journal, so the check below sees the calls of this open and not
    // those of the valid one.
    dsp_sim::reset();
    std::vector<uint8_t> p = fullPackage();
    c.change(p);
    auto bad = modelRecord(p, 7);
    log.clear();
    EXPECT_EQ(1, adaptor.dspOpenModel(bad.get()));
    const std::vector<std::string> errors = errorLines();
    // Checking stops at the first fault, with a single error line. An ASSERT, since errors[0] is
    // read next.
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("checkPackage:"));
    EXPECT_NE(std::string::npos, errors[0].find(c.text)) << errors[0];
    if (c.entry >= 0) {
      EXPECT_NE(std::string::npos, errors[0].find("entry[" + std::to_string(c.entry) + "]"))
          << errors[0];
    }
    // An empty journal means the refusal came before any call to the simulated device.
    EXPECT_TRUE(dsp_sim::journal().empty());
    EXPECT_EQ(0u, adaptor.registeredCount());
    expectNothingHeld();
  }
  dsp_model_info_t none;
  EXPECT_EQ(1, adaptor.dspOpenModel(&none));
  EXPECT_EQ(1u, log.countContaining("no package"));
  EXPECT_EQ(0x1Au, nextGid());
}

// The one reading of a package holds what the open and the inspector take
// from it: headers, the data area, every entry with its attribute and data,
// the entries by kind, the operands and, with the parser library, the image
// size, asked once.
TEST_F(PackageCheck, TheReadingHoldsEveryEntryByKind) {
  using ud::dsp::DSP_PARAM_ATTR_CONST;
  using ud::dsp::DSP_PARAM_ATTR_GRAPH;
  using ud::dsp::DSP_PARAM_ATTR_IN;
  using ud::dsp::DSP_PARAM_ATTR_KERNEL_BIN;
  using ud::dsp::DSP_PARAM_ATTR_OUT;
  using ud::dsp::DSP_PARAM_ATTR_TEMP;
  using ud::dsp::DspParamAttr;
  // The same graph that fullPackage() puts in, built again to compare size and bytes.
  const std::vector<uint8_t> graph = dsp_sim::GraphBuilder().copy(0, 1).build();
  std::vector<uint8_t> p = fullPackage();
  const uint8_t* base = p.data() + kPackageHeaderSize + kPackageEntrySize * kEntries;
  for (bool fw : {false, true}) {
    SCOPED_TRACE(fw ? "firmware parses" : "parser library");
    // Resets the call count, so that each pass counts its own question to the parser library.
    fw_parser_sim::reset();
    const ud::dsp::DspModelPackageView v = ud::dsp::readDspModelPackage(p.data(), p.size(), fw);
    ASSERT_TRUE(v.ok()) << v.verdict().what;
    EXPECT_EQ(fw ? 0u : 1u, fw_parser_sim::countCalls(fw_parser_sim::Call::GetSizeOfJibPool));
    // The parser library needs a header in front of the graph; with the firmware parsing there is
    // no image, and the size is 0.
    EXPECT_EQ(fw ? 0u : dsp_sim::kImageHeaderSize + graph.size(), v.parsedSize());
    EXPECT_EQ(v.parsedSize(), v.verdict().parsedSize);
    EXPECT_EQ(fw, v.fwParser());
    EXPECT_EQ(p.data(), v.package());
    EXPECT_EQ(p.size(), v.size());
    EXPECT_EQ(0x314f4743u, v.cgoHeader().cgoMagic);
    EXPECT_EQ(0x314d5344u, v.memInfoHeader().magic);
    EXPECT_EQ(kEntries, v.numList());
    EXPECT_EQ(p.data() + 12, v.memInfoHeaderAddress());
    EXPECT_EQ(base, v.dataArea());
    EXPECT_EQ(kPackageHeaderSize + kPackageEntrySize * kEntries, v.dataOffset());
    EXPECT_EQ(dataSize(p), v.dataSize());
    // Six entries less the kernel path, which is not a parameter.
    EXPECT_EQ(5u, v.paramCount());

    const std::vector<DspParamAttr> attrs{DSP_PARAM_ATTR_GRAPH, DSP_PARAM_ATTR_IN,
                                          DSP_PARAM_ATTR_OUT,   DSP_PARAM_ATTR_CONST,
                                          DSP_PARAM_ATTR_TEMP,  DSP_PARAM_ATTR_KERNEL_BIN};
    ASSERT_EQ(attrs.size(), v.entries().size());
    for (size_t i = 0; i < attrs.size(); ++i) {
      const ud::dsp::PackageEntry& e = v.entries()[i];
      EXPECT_EQ(attrs[i], e.attr) << i;
      // Data where the entry has some, at its offset; none for the others.
      const bool hasData = i == 0 || i == 3 || i == 5;
      EXPECT_EQ(hasData ? base + e.info.offset : nullptr, e.data) << i;
    }
    EXPECT_EQ(0, std::memcmp(v.entries()[0].data, graph.data(), graph.size()));
    EXPECT_EQ(pattern(8, 1), std::vector<uint8_t>(v.entries()[3].data, v.entries()[3].data + 8));
    EXPECT_EQ(0, v.graphEntry());
    EXPECT_EQ(std::vector<int>{3}, v.constants());
    EXPECT_EQ(std::vector<int>{4}, v.scratch());
    EXPECT_EQ(std::vector<int>{5}, v.kernels());
    EXPECT_STREQ("/k.bin", v.kernelPath(5));
    EXPECT_EQ(-1, v.sharedEntry());
    ASSERT_EQ(1u, v.inputs().size());
    ASSERT_EQ(1u, v.outputs().size());
    // entry is the position in the table and operand the index the model uses: the input is entry
    // 1 with operand 0.
    EXPECT_EQ(1, v.inputs()[0].entry);
    EXPECT_EQ(0, v.inputs()[0].operand);
    EXPECT_EQ(2, v.outputs()[0].entry);
    EXPECT_EQ(1, v.outputs()[0].operand);
    EXPECT_EQ(8u, v.outputs()[0].size);
    EXPECT_EQ(-1, v.operandClash());

    // Reads of the data area stay inside it.
    EXPECT_EQ(base, v.dataAt(0, v.dataSize()));
    // Zero bytes at the very end are allowed and give the end pointer, which must not be read
    // through.
    EXPECT_EQ(base + v.dataSize(), v.dataAt(v.dataSize(), 0));
    EXPECT_EQ(nullptr, v.dataAt(0, v.dataSize() + 1));
    EXPECT_EQ(nullptr, v.dataAt(v.dataSize() + 1, 0));
    // The 64-bit sum 8 + (UINT64_MAX - 4) wraps to 3, so a check on the plain sum would let this
    // through.
    EXPECT_EQ(nullptr, v.dataAt(8, UINT64_MAX - 4));
  }
  // No package, or a refused one, has no data area to read.
  EXPECT_EQ(nullptr, ud::dsp::DspModelPackageView().dataAt(0, 0));
  p.resize(59);
  EXPECT_EQ(nullptr, ud::dsp::readDspModelPackage(p.data(), p.size(), true).dataAt(0, 0));
}

// IN and OUT entries share one operand index space, taken as unsigned: the
// first entry whose index an earlier one has is the reading's clash, which
// leaves the package accepted (the open fails on it in its parameter parse).
TEST_F(PackageCheck, TheReadingNamesTheFirstOperandIndexUsedTwice) {
  struct Case {
    const char* what;
    std::vector<int32_t> in, out;  // operand indices, inputs first in the table
    // Table positions, not operands. The graph is entry 0, so the first input is entry 1.
    int clash, with;
  };
  // In "two clashes" entry 3 repeats operand 4 of entry 2, and entry 4 repeats operand 3 of entry
  // 1. The earlier repeat is the one reported, giving 3 and 2.
  const Case cases[] = {
      {"all distinct", {3, 4}, {5, -1}, -1, -1},
      {"two inputs", {3, 3}, {5}, 2, 1},
      {"an input and an output", {3, 4}, {4}, 3, 2},
      {"two clashes: the first counts", {3, 4}, {4, 3}, 3, 2},
      {"negative indices", {-1}, {-1}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackageBuilder b;
    b.graph(dsp_sim::GraphBuilder().copy(0, 1).build());
    // Runs on from the inputs to the outputs, so the DSP slots stay distinct and only the operand
    // indices can clash.
    int32_t slot = 0;
    for (int32_t op : c.in) b.input(slot++, op, 8);
    for (int32_t op : c.out) b.output(slot++, op, 8);
    std::vector<uint8_t> p = b.build();
    const ud::dsp::DspModelPackageView v = ud::dsp::readDspModelPackage(p.data(), p.size(), true);
    ASSERT_TRUE(v.ok()) << v.verdict().what;
    EXPECT_EQ(c.clash, v.operandClash());
    EXPECT_EQ(c.with, v.operandClashWith());
    EXPECT_EQ(c.in.size(), v.inputs().size());
    EXPECT_EQ(c.out.size(), v.outputs().size());
  }
}

TEST_F(PackageCheck, EveryByteFlipOpensCleanlyOrIsRefused) {
  const std::vector<uint8_t> valid = copyPackage(8);
  size_t opened = 0, refused = 0;
  QuietLog quiet;
  for (size_t i = 0; i < valid.size(); ++i) {
    const uint8_t b = valid[i];
    // Three values per byte: all bits flipped, all clear and all set. Those equal to the original
    // byte are skipped, as they would change nothing.
    for (uint8_t v : {static_cast<uint8_t>(b ^ 0xFF), uint8_t{0x00}, uint8_t{0xFF}}) {
      if (v == b) continue;
      std::vector<uint8_t> p = valid;
      p[i] = v;
      auto m = modelRecord(p, 7);
      const int r = adaptor.dspOpenModel(m.get());
      // No other result is allowed, and i names the byte that led to it.
      ASSERT_TRUE(r == 0 || r == 1) << i;
      if (r == 0) {
        ++opened;
        // Each round uses model ID 7, so an opened model must be closed before the next one.
        ASSERT_EQ(0, adaptor.dspCloseModel(7, 0)) << i;
      } else {
        ++refused;
      }
      // Checked after both outcomes: neither a refused open nor a closed model may keep a device
      // reference, a loaded graph or a buffer.
      ASSERT_EQ(0, dsp_sim::deviceRefs()) << i;
      ASSERT_EQ(0u, dsp_sim::loadedCount()) << i;
      ASSERT_EQ(mLiveAtStart, forTest_tulo_mem_live_count()) << i;
    }
  }
  // Both outcomes have to occur; a sweep that refused or accepted everything would show little.
  EXPECT_GT(opened, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(0u, adaptor.registeredCount());
}

// Four threads execute on two models while a fifth opens and closes a third
// and a sixth executes on that third one as it comes and goes.
TEST_F(PackageCheck, ConcurrentExecutionsOpensAndCloses) {
  QuietLog quiet;
  // The number given to addPackage is what the model adds to its input, which lets an executing
  // thread notice the output of a wrong model.
  std::vector<uint8_t> pa = addPackage(1), pb = addPackage(2), pc = addPackage(3);
  auto a = modelRecord(pa, 1), b = modelRecord(pb, 2), c = modelRecord(pc, 3);
  // The third model is left closed here; the opening thread alone opens and closes it.
  ASSERT_EQ(0, adaptor.dspOpenModel(a.get()));
  ASSERT_EQ(0, adaptor.dspOpenModel(b.get()));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // The threads count failures here, and the main thread checks the totals after joining them.
  std::atomic<int> wrong{0};
  std::atomic<int> runs{0}, cycles{0}, thirdRuns{0};
  auto executer = [&](dsp_model_info_t* model, uint8_t add, uint64_t thread, bool mayFail) {
    // Each thread has a request and buffers of its own, so the threads meet in the adaptor and not
    // in their data.
    Request r(model, 0);
    for (uint64_t i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      // The thread number in the upper 32 bits keeps the IDs of different threads apart: thread 2
      // in round 5 uses 0x200000005.
      r.req.reqId = (thread << 32) | i;
      // Clears the result of the round before, which would otherwise pass for a correct output.
      std::memset(r.out.bytes(), 0, kIoBytes);
      const int result = adaptor.dspExecuteReq(&r.req);
      if (result == 0 && r.outputIsInputPlus(add)) {
        (mayFail ? thirdRuns : runs)++;
      } else if (result != 1 || !mayFail) {
        wrong++;
      }
    }
  };
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t) {
    // Even threads use the first model, which adds 1, and odd threads the second, which adds 2.
    threads.emplace_back(executer, t % 2 ? b.get() : a.get(), t % 2 ? 2 : 1, t, false);
  }
  threads.emplace_back(executer, c.get(), 3, 4, true);
  threads.emplace_back([&] {
    while (std::chrono::steady_clock::now() < deadline) {
      if (adaptor.dspOpenModel(c.get()) != 0) wrong++;
      // Gives the executing threads a chance to run on the third model while it is open.
      std::this_thread::yield();
      // Each round closes what it opened, so the third model is closed when the loop ends and
      // needs no close below.
      if (adaptor.dspCloseModel(3, 0) != 0) wrong++;
      cycles++;
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(0, wrong.load());
  EXPECT_GT(runs.load(), 0);
  EXPECT_GT(cycles.load(), 0);
  EXPECT_EQ(0, adaptor.dspCloseModel(1, 0));
  EXPECT_EQ(0, adaptor.dspCloseModel(2, 0));
  expectNothingHeld();
}

}  // namespace
}  // namespace test
}  // namespace tulo
