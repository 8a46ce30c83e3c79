/*
 * Exercises the host graph parser alone and together with the DSP simulator. The working path asks
 * for the image size, parses the graph into a device buffer of that size, loads that image on a
 * fresh device and executes it. Further tests cover refused input and answers set in advance. The
 * simulator and the parser keep state between calls, so the fixture resets both around each test.
 */
#include <android/log.h>
#include <gtest/gtest.h>

#include "host/fw_graph_parser/include/fw_graph_parser_sim.h"
#include "interfaces/dsp_fw_graph_parser.h"
#include "tests/host/dsp_sim_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using dsp_sim::GraphBuilder;
using tulo::test::DeviceBuffer;
using tulo::test::ExecRecord;
using tulo::test::LoadRecord;
using tulo::test::LogCapture;
using tulo::test::SimModel;

class ParserTest : public ::testing::Test {
 protected:
  // Both sides are reset before and after, so call counts, set answers and a created device do not
  // carry over between tests.
  void SetUp() override {
    dsp_sim::reset();
    fw_parser_sim::reset();
  }
  void TearDown() override {
    dsp_sim::reset();
    fw_parser_sim::reset();
  }
};

// Loads `m` on a new device with `image` (a parsed graph) in slot 0; returns
// the simulator's answer (a failed CreateDevice is reported as a failure of its own).
int loadWithImage(const SimModel& m, const DeviceBuffer& image, int imageSize) {
  if (dal::CreateDevice() != 0) {
    ADD_FAILURE() << "CreateDevice() failed before the load: " << dsp_sim::lastError();
    return -1;
  }
  // load() describes the bare graph, so slot 0 is redirected to the parsed image and its size. The
  // kernel count has to be filled in as well, since load() leaves it at 0.
  LoadRecord r = m.load();
  r->n_kernel = static_cast<uint32_t>(m.kernels.size());
  r->param[0].fd = image.mem.fd;
  r->param[0].size = static_cast<uint32_t>(imageSize);
  return dal::LoadGraph(m.kernels, *r, 0, 0, nullptr);
}

// The paths differ so that swapping the two entries makes a different list.
std::vector<dal::KernelBinInfo> kernelList() {
  std::vector<dal::KernelBinInfo> k(2);
  k[0].path = "/vendor/dsp/a.bin";
  k[1].path = "/vendor/dsp/b.bin";
  return k;
}

TEST_F(ParserTest, ImageWrapsTheGraphAndTheSimulatorRunsIt) {
  std::vector<uint8_t> graph = GraphBuilder().addConst(0, 2, 2).build();
  // The size query needs only the graph; the result is the fixed header plus an unchanged copy of
  // the graph, which the memcmp below relies on.
  const int imageSize = get_size_of_jib_pool(graph.data());
  ASSERT_EQ(imageSize, static_cast<int>(dsp_sim::kImageHeaderSize + graph.size()));

  SimModel m(graph);
  m.kernels = kernelList();
  DeviceBuffer image(static_cast<uint64_t>(imageSize));
  ASSERT_EQ(parse_dsp_fbs(reinterpret_cast<char*>(image.bytes()), graph.data(), m.kernels,
                          SimModel::kGid),
            0);
  EXPECT_EQ(dsp_sim::readU32(image.bytes()), dsp_sim::kImageMagic);
  EXPECT_EQ(dsp_sim::readU32(image.bytes() + 8), SimModel::kGid);
  EXPECT_EQ(std::memcmp(image.bytes() + dsp_sim::kImageHeaderSize, graph.data(), graph.size()),
            0);

  ASSERT_EQ(loadWithImage(m, image, imageSize), 0) << dsp_sim::lastError();
  ExecRecord e = m.execute();
  ASSERT_EQ(dal::ExecuteMsg(*e, 0, 0, nullptr), 0) << dsp_sim::lastError();
  // Input byte 10 holds 10 and the graph adds 2, hence 12.
  EXPECT_EQ(m.out.bytes()[10], 12);
}

TEST_F(ParserTest, SimulatorRefusesAnImageParsedForAnotherGraphOrKernelList) {
  std::vector<uint8_t> graph = GraphBuilder().copy(0, 2).build();
  SimModel m(graph);
  m.kernels = kernelList();
  const int imageSize = get_size_of_jib_pool(graph.data());

  // Parsing succeeds in both cases; the mismatch comes out only at load, where the record carries
  // kGid and the list in its usual order. The second case holds the same two kernels, so it shows
  // that order counts.
  struct Case {
    const char* what;
    uint32_t parsedFor;
    std::vector<dal::KernelBinInfo> parsedWith;
  } cases[] = {
      {"another graph ID", 0x2A, kernelList()},
      {"another kernel list", SimModel::kGid, {kernelList()[1], kernelList()[0]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp() runs once for the whole test, yet loadWithImage() creates a device in each round, so
    // the simulator is reset here too.
    dsp_sim::reset();
    DeviceBuffer image(static_cast<uint64_t>(imageSize));
    ASSERT_EQ(parse_dsp_fbs(reinterpret_cast<char*>(image.bytes()), graph.data(), c.parsedWith,
                            c.parsedFor),
              0);
    EXPECT_EQ(loadWithImage(m, image, imageSize), dsp_sim::E_INVALID);
  }
}

TEST_F(ParserTest, RefusesWhatIsNotAGraph) {
  // The capture has to exist before the first refused call, because the full list of messages is
  // compared in order below.
  LogCapture log;
  std::vector<uint8_t> junk(64, 0x5A);
  EXPECT_EQ(get_size_of_jib_pool(junk.data()), 0);
  EXPECT_EQ(get_size_of_jib_pool(nullptr), 0);
  std::vector<char> dest(128);
  EXPECT_NE(parse_dsp_fbs(dest.data(), junk.data(), {}, 0x1A), 0);
  // This graph has a valid magic, so the refusal comes from the opcode check and not from the one
  // before it.
  std::vector<uint8_t> badOp = GraphBuilder().add(9, 0, 1, 0).build();
  EXPECT_NE(parse_dsp_fbs(dest.data(), badOp.data(), {}, 0x1A), 0);
  std::vector<uint8_t> graph = GraphBuilder().copy(0, 1).build();
  // The graph is valid here, which leaves the null destination as the only reason to refuse.
  EXPECT_NE(parse_dsp_fbs(nullptr, graph.data(), {}, 0x1A), 0);

  // Each refusal says why in one DEBUG line of its own tag.
  EXPECT_EQ(log.messages("fw_graph_parser"), (std::vector<std::string>{
                                                 "get_size_of_jib_pool: graph magic is not TSG1",
                                                 "get_size_of_jib_pool: no graph",
                                                 "parse_dsp_fbs: graph magic is not TSG1",
                                                 "parse_dsp_fbs: unknown graph opcode 9",
                                                 "parse_dsp_fbs: no destination",
                                             }));
  for (const auto& l : log.lines()) EXPECT_EQ(l.priority, ANDROID_LOG_DEBUG) << l.message;
}

// The answers a test sets come on the n-th accepted call of their kind, in
// the order set when two are due at once; refused calls neither count nor
// take them.
TEST_F(ParserTest, AnswersComeOnTheirAcceptedCall) {
  using fw_parser_sim::Call;
  std::vector<uint8_t> graph = GraphBuilder().copy(0, 1).build();
  const int real = get_size_of_jib_pool(graph.data());
  // Both answers are due on the second accepted call. The junk call does not count, the first good
  // call returns the real size and the second returns 7. The 0 then waits past the refused null
  // call for the next accepted one, after which the real size is back.
  fw_parser_sim::answerCall(Call::GetSizeOfJibPool, 7, 2);
  fw_parser_sim::answerCall(Call::GetSizeOfJibPool, 0, 2);
  fw_parser_sim::answerCall(Call::ParseDspFbs, 5);
  std::vector<uint8_t> junk(64, 0x5A);
  EXPECT_EQ(get_size_of_jib_pool(junk.data()), 0);
  EXPECT_EQ(get_size_of_jib_pool(graph.data()), real);
  EXPECT_EQ(get_size_of_jib_pool(graph.data()), 7);
  EXPECT_EQ(get_size_of_jib_pool(nullptr), 0);
  // This 0 is the answer set above, not a refusal: the graph is valid.
  EXPECT_EQ(get_size_of_jib_pool(graph.data()), 0);
  EXPECT_EQ(get_size_of_jib_pool(graph.data()), real);
  // Unlike the due position of an answer, this count includes refused calls: one for `real` and
  // the six above.
  EXPECT_EQ(fw_parser_sim::countCalls(Call::GetSizeOfJibPool), 7u);

  std::vector<char> dest(static_cast<size_t>(real), 'x');
  // Being refused, this call leaves the answer 5 in place for the next one.
  EXPECT_NE(parse_dsp_fbs(nullptr, graph.data(), {}, 0x1A), 0);
  EXPECT_EQ(parse_dsp_fbs(dest.data(), graph.data(), {}, 0x1A), 5);
  EXPECT_EQ(std::string(dest.begin(), dest.end()), std::string(dest.size(), 'x'))
      << "an answered parse writes nothing";
  EXPECT_EQ(parse_dsp_fbs(dest.data(), graph.data(), {}, 0x1A), 0);
  EXPECT_EQ(dsp_sim::readU32(reinterpret_cast<const uint8_t*>(dest.data())), dsp_sim::kImageMagic);
  EXPECT_EQ(fw_parser_sim::countCalls(Call::ParseDspFbs), 3u);
}

}  // namespace
