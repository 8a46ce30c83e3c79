// tulo_run in process: the sample model from its files, a package alone, a
// model written here with custom operations on both sides of the DSP, the
// JSON report, failing requests, and a table of inputs it must refuse. After
// every run the DSP simulator holds no graph and no device reference, the
// driver's threads have ended and the device memory is back where it was.
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/dal/include/dsp_sim.h"
#include "host/osal/include/tulo_osal_test.h"
#include "tests/support/package_builder.h"
#include "tests/support/sample_model.h"
#include "tools/run/tool.h"

namespace tulo {
namespace test {
namespace {

// Calls the runner's entry point with a built argv, captures what it prints, and judges the exit
// code, the text and the files it wrote. Exit code 0 means the results were accepted, 1 that
// requests ran but failed or mismatched, 2 that the inputs were refused. A test writes its inputs
// into the fixture's temporary folder, hands them to run(), and compares the saved outputs with
// bytes it computes itself or reads from the sample. The simulator and the live counters belong to
// the process, so expectNothingLeft() after a run also protects the next one.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty vector, so a missing result shows up as a failed
// comparison with the expected bytes, not as an exception.
std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Replaces a file that already exists, which the refusal cases rely on. The parent folder must
// exist, since a stream does not create it.
void writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void writeText(const std::string& path, const std::string& text) {
  writeAll(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Takes the size first, the reverse of samplePattern(). Tests call it again with the same size and
// seed to rebuild the bytes they wrote to an input file, so the result must depend on nothing
// else.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) { return samplePattern(seed, size); }

class RunToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("IVO_DSP_ARCH", "host-simulator", 1);
    dsp_sim::reset();
    // mkdtemp() writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tulo_run_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    mDir = dir;
    // Taken before the test's first run, so that memory which was already live in the process is
    // not blamed on the runner.
    mMemoryBefore = forTest_tulo_mem_live_count();
  }
  void TearDown() override {
    // FTW_DEPTH hands over a folder after its contents, when remove() can delete it; FTW_PHYS
    // keeps the walk from following symbolic links out of the folder. A remove() that fails
    // returns non-zero, which ends the walk there.
    nftw(mDir.c_str(),
         [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }

  // Runs the tool as main() would: the program name comes first, then `args`. Options are passed
  // as they are, without a shell, so paths need no quoting.
  Outcome run(const std::vector<std::string>& args) {
    std::vector<std::string> all{"tulo_run"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, so `all` must not grow or change once this loop
    // has started.
    for (std::string& a : all) argv.push_back(&a[0]);
    // argv ends with a null pointer as it does for main(); argc, taken from `all`, does not count
    // it.
    argv.push_back(nullptr);
    // googletest allows one capture per stream at a time, so both must be collected below before
    // run() can be called again.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome o;
    o.code = run::runTool(static_cast<int>(all.size()), argv.data());
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
  }

  // What every way out of the runner must leave.
  void expectNothingLeft(const std::string& what) {
    // These are EXPECTs so that one bad exit reports all its leftovers together. Graphs,
    // references and threads must be at zero, while memory is compared with the count from
    // SetUp().
    EXPECT_EQ(dsp_sim::loadedCount(), 0u) << what << ": a graph is still loaded";
    EXPECT_EQ(dsp_sim::deviceRefs(), 0) << what << ": a device reference is still held";
    EXPECT_EQ(forTest_os_thread_live_count(), 0u) << what << ": the driver was not shut down";
    EXPECT_EQ(forTest_tulo_mem_live_count(), mMemoryBefore) << what << ": device memory left";
  }

  std::string path(const std::string& name) const { return mDir + "/" + name; }

  // A model of `pixels` with the sample's custom operations before and
  // after the DSP, its package beside it; the results are the DSP's output
  // and the probabilities.
  SampleConfig writeSampleModel(const std::string& json, uint32_t pixels) {
    // The caller computes its expected results from this config, while the runner reads the JSON
    // below. The means appear in both and have to change together.
    SampleConfig c;
    c.pixels = pixels;
    c.pre = c.post = true;
    c.meanB = 5;
    c.meanG = 6;
    c.meanR = 7;
    // 11 and 12 are the ids the JSON gives to the DSP operation's input and output.
    writeAll(path("model.pkg"), samplePackage(c, 11, 12));
    const uint32_t p = pixels;
    // With 64 pixels, IMAGE is 192 bytes, IFM_0 and Tensor_out are 256 each, and PROBS is 1024:
    // its shape 1x4x1x64 holds 256 values of four bytes. The reference uses the config's nIter and
    // fracLen, which must agree with n_iter and frac_len here. Operand 12 is listed as an output
    // although a later operation reads it, which is why the runs save Tensor_out.raw too.
    writeText(path(json), R"({"model_id": 3, "operands": [
      {"id": 10, "name": "IMAGE", "size": )" + std::to_string(3 * p) + R"(},
      {"id": 11, "name": "IFM_0", "size": )" + std::to_string(4 * p) + R"(},
      {"id": 12, "name": "Tensor_out", "size": )" + std::to_string(4 * p) + R"(},
      {"id": 20, "name": "PROBS", "size": )" + std::to_string(16 * p) + R"(, "shape": [1, 4, 1, )" +
                             std::to_string(p) + R"(]}],
      "operations": [
        {"name": "DSP_PRE_BGR_TO_BGRX", "inputs": [10], "outputs": [11],
         "params": {"reserved": 0, "buf_size": )" + std::to_string(3 * p) + R"(, "fraction": 1,
                    "scale": 1, "meanB": 5, "meanG": 6, "meanR": 7}},
        {"name": "DSP", "package": "model.pkg", "inputs": [11], "outputs": [12]},
        {"name": "DSP_POST_DEQUANT_SOFTMAX", "inputs": [12], "outputs": [20],
         "params": {"n_iter": 4, "buf_size": )" + std::to_string(4 * p) + R"(, "frac_len": 4}}],
      "outputs": [12, 20]})");
    return c;
  }

  std::string mDir;
  size_t mMemoryBefore = 0;
};

TEST_F(RunToolTest, SampleFilesRunAndMatchTheirReferences) {
  const std::string sample = TULO_SAMPLE_DIR;
  const Outcome o = run({"--model", sample + "/model.json", "--input_list", sample + "/inputs.txt",
                         "--output_dir", path("out"), "--expect", sample + "/expected"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("outputs of 4 requests match"), std::string::npos) << o.out;
  // Compares the saved files independently of the tool's own verdict, so a runner that announces a
  // match without comparing is still caught.
  for (int n = 0; n < 4; ++n) {
    const std::string result = "/Result_" + std::to_string(n) + "/PROBS.raw";
    EXPECT_EQ(readAll(path("out") + result), readAll(sample + "/expected" + result)) << result;
  }
  expectNothingLeft("sample run");

  // A changed expectation is found and listed with request, operand, offset.
  const std::string changed = path("changed");
  // The copy leaves the sample itself unchanged. `changed` must not exist yet, or cp would put the
  // folder inside it and the paths below would be wrong.
  ASSERT_EQ(system(("cp -r " + sample + "/expected " + changed).c_str()), 0);
  std::vector<uint8_t> probs = readAll(changed + "/Result_2/PROBS.raw");
  // Flipping a bit changes the byte whatever it held. Offset 8 is the first byte of the third
  // float32; on a little-endian host that is the low end of the mantissa, so a finite value stays
  // finite and the tolerance run can measure the difference.
  probs[8] ^= 0x40;
  writeAll(changed + "/Result_2/PROBS.raw", probs);
  const Outcome bad = run({"--model", sample + "/model.json", "--input_list",
                           sample + "/inputs.txt", "--expect", changed});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("mismatch: request 2, PROBS, offset 8"), std::string::npos) << bad.err;
  // Within a tolerance the same change is a float32 difference of that size.
  const Outcome within = run({"--model", sample + "/model.json", "--input_list",
                              sample + "/inputs.txt", "--expect", changed, "--tolerance", "1e30"});
  EXPECT_EQ(within.code, 0) << within.err;
  expectNothingLeft("mismatching run");
}

TEST_F(RunToolTest, PackageAloneRunsItsOneDspOperation) {
  // The graph refers to its parameters 0 and 1, while the ids 4 and 9 supply the names the runner
  // uses: IFM_4 in the list and Tensor_9.raw in the results.
  writeAll(path("dsp.pkg"), PackageBuilder()
                                .graph(dsp_sim::GraphBuilder().addConst(0, 1, 5).build())
                                .input(0, 4, 64)
                                .output(1, 9, 64)
                                .build());
  writeAll(path("a.raw"), pattern(64, 1));
  writeAll(path("b.raw"), pattern(64, 2));
  // Makes two requests out of four lines: the comment and the blank line do not count. One request
  // gives a bare path, the other names its input.
  writeText(path("list.txt"), "# two requests\na.raw\n\nIFM_4:=b.raw\n");
  const Outcome o =
      run({"--package", path("dsp.pkg"), "--input_list", path("list.txt"), "--output_dir",
           path("out"), "--mode", "blocking"});
  ASSERT_EQ(o.code, 0) << o.err;
  for (int n = 0; n < 2; ++n) {
    std::vector<uint8_t> expected = pattern(64, static_cast<uint32_t>(n + 1));
    // The sum wraps at 256 like the byte it stands for: 250 becomes 255 and 251 becomes 0.
    for (uint8_t& b : expected) b = static_cast<uint8_t>(b + 5);
    EXPECT_EQ(readAll(path("out/Result_" + std::to_string(n) + "/Tensor_9.raw")), expected);
  }
  expectNothingLeft("package run");
}

TEST_F(RunToolTest, CustomOperationsRunBeforeAndAfterTheDsp) {
  const SampleConfig c = writeSampleModel("model.json", 64);
  const std::vector<uint8_t> image = pattern(3 * 64, 9);
  writeAll(path("image.raw"), image);
  writeText(path("list.txt"), "image.raw\n");
  // Queued, several threads with several requests in flight, the list cycled:
  // every kept request ran on the same input.
  const Outcome o = run({"--model", path("model.json"), "--input_list", path("list.txt"),
                         "--requests", "30", "--threads", "3", "--in-flight", "2", "--keep", "6",
                         "--output_dir", path("out")});
  ASSERT_EQ(o.code, 0) << o.err;
  // Follows the model step by step: 192 image bytes become 256, then the package's constant is
  // added modulo 256. From then on `stage` is what Tensor_out must hold, and it is also the input
  // of the softmax reference.
  std::vector<uint8_t> stage = referenceBgrToBgrx(image, c);
  for (uint8_t& v : stage) v = static_cast<uint8_t>(v + c.addConst);
  const std::vector<float> probs = referenceDequantSoftmax(stage, c.nIter, c.fracLen);
  for (int n = 0; n < 6; ++n) {
    const std::string result = path("out/Result_" + std::to_string(n));
    EXPECT_EQ(readAll(result + "/Tensor_out.raw"), stage) << "request " << n;
    const std::vector<uint8_t> raw = readAll(result + "/PROBS.raw");
    // Has to stop the test on a mismatch, because the loop copies four bytes per expected value
    // out of `raw`. A missing file arrives here with size 0.
    ASSERT_EQ(raw.size(), probs.size() * 4);
    for (size_t i = 0; i < probs.size(); ++i) {
      float got;
      std::memcpy(&got, raw.data() + 4 * i, 4);
      // The byte stage above must match exactly; the probabilities are floating point, so they get
      // a small tolerance.
      EXPECT_NEAR(got, probs[i], 1e-5) << "request " << n << " value " << i;
    }
  }
  // Results are numbered from 0, so six kept requests end at Result_5 although 30 ran.
  EXPECT_FALSE(std::ifstream(path("out/Result_6/PROBS.raw")).good()) << "--keep 6 keeps six";
  expectNothingLeft("custom operations");
}

TEST_F(RunToolTest, JsonReportHasItsKeys) {
  writeSampleModel("model.json", 64);
  const Outcome o = run({"--model", path("model.json"), "--requests", "50", "--warmup", "5",
                         "--in-flight", "2", "--fill", "random:7", "--json", path("r.json")});
  ASSERT_EQ(o.code, 0) << o.err;
  // With exceptions off, a missing or malformed report parses to a discarded value, which fails
  // the is_object() check instead of throwing.
  const nlohmann::json j = nlohmann::json::parse(readAll(path("r.json")), nullptr, false);
  ASSERT_TRUE(j.is_object());
  // Each key is checked with contains() first, because reading an absent key of a const json
  // object with [] is undefined.
  for (const char* key : {"init_us", "open_us", "first_request_us", "warmup_avg_us",
                          "throughput_rps", "cpu_us_per_request"}) {
    ASSERT_TRUE(j.contains(key) && j[key].is_number()) << key;
    EXPECT_GT(j[key].get<double>(), 0) << key;
  }
  // Zero is allowed here, as it is the right value for failures and mismatches; a negative or
  // fractional number is not.
  for (const char* key : {"peak_rss_kib", "device_memory_bytes", "in_flight", "threads",
                          "requests", "failures", "mismatches", "warmup_requests"}) {
    ASSERT_TRUE(j.contains(key) && j[key].is_number_unsigned()) << key;
  }
  // The command line gives neither --mode nor --threads, so this and the thread count below pin
  // the defaults.
  EXPECT_EQ(j["mode"], "queued");
  EXPECT_EQ(j["in_flight"], 2);
  EXPECT_EQ(j["threads"], 1);
  EXPECT_EQ(j["requests"], 50);
  EXPECT_EQ(j["warmup_requests"], 5);
  EXPECT_EQ(j["failures"], 0);
  EXPECT_GT(j["peak_rss_kib"].get<uint64_t>(), 0u);
  // The graph image is the device memory the open allocates here.
  EXPECT_GT(j["device_memory_bytes"].get<uint64_t>(), 0u);
  const nlohmann::json& s = j["steady"];
  ASSERT_TRUE(s.is_object());
  // The five warm-up requests are reported apart and do not enter the steady figures.
  EXPECT_EQ(s["count"], 50);
  // Starting at 0 also rejects a negative minimum. Neighbouring percentiles may be equal.
  double last = 0;
  for (const char* key : {"min_us", "p50_us", "p90_us", "p99_us", "max_us"}) {
    ASSERT_TRUE(s.contains(key) && s[key].is_number()) << key;
    EXPECT_GE(s[key].get<double>(), last) << key << " is below the one before it";
    last = s[key].get<double>();
  }
  EXPECT_GE(s["avg_us"].get<double>(), s["min_us"].get<double>());
  EXPECT_LE(s["avg_us"].get<double>(), s["max_us"].get<double>());
  expectNothingLeft("json report");
}

TEST_F(RunToolTest, FailedRequestsEndWithOneAndCloseEverything) {
  writeSampleModel("model.json", 64);
  for (const char* mode : {"queued", "blocking"}) {
    // Makes the third ExecuteMsg fail, which is request 2 counting from 0. That holds only with
    // --warmup 0, since warm-up requests would use up calls. The failure is armed for each mode
    // because SetUp() resets the simulator once per test, not per run.
    dsp_sim::failCall(dsp_sim::Call::ExecuteMsg, dsp_sim::E_INVALID, 3);
    const Outcome o = run({"--model", path("model.json"), "--requests", "6", "--warmup", "0",
                           "--mode", mode});
    EXPECT_EQ(o.code, 1) << mode << "\n" << o.err;
    EXPECT_NE(o.err.find("request 2"), std::string::npos) << mode << "\n" << o.err;
    // The run of spaces is part of the searched text, so a change to the report's column width has
    // to be made here as well.
    EXPECT_NE(o.out.find("failures                 1"), std::string::npos) << o.out;
    expectNothingLeft(mode);
  }
}

// One command line that must be refused. `name` labels failures, and the loop below also uses it
// to recognise the one case that reaches the DSP.
struct RefusalCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the test's folder
  // A fragment that stderr must contain; "@" is expanded here too.
  const char* message;
  // Written into the folder first: file name -> contents ("" for none).
  std::vector<std::pair<std::string, std::string>> files;
};

// The cases share one folder. Files written up front serve several of them, while a case's own
// files replace those of an earlier case with the same name.
TEST_F(RunToolTest, RefusesBadInputsWithTwoAndLeavesNothingOpen) {
  writeSampleModel("model.json", 64);
  writeAll(path("image.raw"), pattern(3 * 64, 1));
  // IMAGE takes 3 * 64 = 192 bytes, so these 100 are too few.
  writeAll(path("short.raw"), pattern(100, 1));
  writeAll(path("cut.pkg"), std::vector<uint8_t>(40, 0));
  // Accepted by the package checks, refused by the DSP when it loads the
  // graph (it writes a parameter the package does not have).
  writeAll(path("badgraph.pkg"), PackageBuilder()
                                     .graph(dsp_sim::GraphBuilder().copy(0, 7).build())
                                     .input(0, 4, 64)
                                     .output(1, 9, 64)
                                     .build());
  // Agrees with the base model below in ids and sizes, so that an edited model is refused for its
  // edit and not for its package.
  writeAll(path("dsp.pkg"), PackageBuilder()
                                .graph(dsp_sim::GraphBuilder().copy(0, 1).build())
                                .input(0, 0, 64)
                                .output(1, 1, 64)
                                .build());
  // The sizes still agree with the package, so the runner's own checks let the shape through and
  // it is OpenModel that refuses it.
  const std::string wideShape =
      R"({"operands": [{"id": 0, "name": "IFM_0", "size": 64, "shape": [1, 1, 2001, 2001]},
                       {"id": 1, "name": "Tensor_0", "size": 64}],
          "operations": [{"name": "DSP", "package": "dsp.pkg", "inputs": [0], "outputs": [1]}]})";
  const std::string base =
      R"({"operands": [{"id": 0, "name": "IFM_0", "size": 64}, {"id": 1, "name": "Tensor_0", "size": 64}],
          "operations": [{"name": "DSP", "package": "dsp.pkg", "inputs": [0], "outputs": [1]}]})";
  // Changes the first occurrence of `from`, which must be in `base`: otherwise find() returns npos
  // and replace() throws. The text around a value selects the place: "size": 64}, { is operand 0
  // and "size": 64}] is operand 1.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The messages include the position of the error, so edits shift them. Where an operation is
  // inserted in front, it becomes /operations/0 and the DSP moves to /operations/1; that is why
  // operand 1, read by the inserted one, is "written only later".
  const std::vector<RefusalCase> cases = {
      {"no model", {"--requests", "3"}, "give the model with either --model", {}},
      {"unknown option", {"--model", "@/model.json", "--fast"}, "unknown option", {}},
      {"bad number", {"--model", "@/model.json", "--in-flight", "0"}, "--in-flight takes 1 to 64",
       {}},
      {"missing model file", {"--model", "@/none.json"}, "none.json: No such file", {}},
      {"malformed json", {"--model", "@/m.json"}, "m.json: not valid JSON: ",
       {{"m.json", R"({"operands": [)"}}},
      {"operand size out of range", {"--model", "@/m.json"},
       "m.json: /operands/1/size: 0 is outside 1 to", {{"m.json", edit("\"size\": 64}]", "\"size\": 0}]")}}},
      {"unknown operand", {"--model", "@/m.json"},
       "m.json: /operations/0/outputs/0: operand 7 is not in /operands",
       {{"m.json", edit("\"outputs\": [1]", "\"outputs\": [7]")}}},
      {"operation writing its own input", {"--model", "@/m.json"},
       "m.json: /operations/0/outputs/0: operand 0 is an input of this operation too",
       {{"m.json", edit("\"operations\": [{", "\"operations\": [{\"name\": "
                        "\"DSP_POST_DEQUANT_SOFTMAX\", \"inputs\": [0], \"outputs\": [0]}, {")}}},
      {"operand read before it is written", {"--model", "@/m.json"},
       "m.json: /operations/0/inputs/0: operand 1 is written only later, by /operations/1",
       {{"m.json", edit("\"operations\": [{", "\"operations\": [{\"name\": "
                        "\"DSP_POST_DEQUANT_SOFTMAX\", \"inputs\": [1], \"outputs\": [0]}, {")}}},
      {"unknown field", {"--model", "@/m.json"}, "m.json: /operands/0/bytes: unknown field",
       {{"m.json", edit("\"size\": 64}, {", "\"size\": 64, \"bytes\": 1}, {")}}},
      {"dsp input the driver would skip", {"--model", "@/m.json"},
       "/operations/0/inputs/0: the DSP operation's inputs must be named IFM",
       {{"m.json", edit("\"name\": \"IFM_0\"", "\"name\": \"picture\"")}}},
      {"unknown custom operation", {"--model", "@/m.json"}, "/operations/0/name: \"DSP_SHARPEN\"",
       {{"m.json", edit("\"name\": \"DSP\", \"package\": \"dsp.pkg\",", "\"name\": \"DSP_SHARPEN\",")}}},
      {"operand size against the package", {"--model", "@/m.json"},
       "/operations/0/inputs: operand 0 has 32 bytes, the package's entry[1] 64",
       {{"m.json", edit("\"size\": 64}, {", "\"size\": 32}, {")}}},
      {"missing package", {"--model", "@/m.json"}, "/operations/0/package: ",
       {{"m.json", edit("dsp.pkg", "gone.pkg")}}},
      {"package the checks refuse", {"--package", "@/cut.pkg"},
       "cut.pkg: the driver refuses this package", {}},
      {"package the DSP refuses", {"--package", "@/badgraph.pkg"},
       "the DSP refused the model: its open completed with", {}},
      {"model OpenModel refuses", {"--model", "@/wide.json"},
       "the driver refused the model: OpenModel returned 17", {{"wide.json", wideShape}}},
      {"input of the wrong size", {"--model", "@/model.json", "--input_list", "@/l.txt"},
       "l.txt:2: @/short.raw has 100 bytes, input operand 10 (IMAGE) takes 192",
       {{"l.txt", "image.raw\nshort.raw\n"}}},
      {"missing input file", {"--model", "@/model.json", "--input_list", "@/l.txt"},
       "l.txt:1: @/gone.raw: No such file", {{"l.txt", "gone.raw\n"}}},
      {"input name the model lacks", {"--model", "@/model.json", "--input_list", "@/l.txt"},
       "l.txt:1: 'PICTURE' is not an input of the model", {{"l.txt", "PICTURE:=image.raw\n"}}},
      {"expected output missing", {"--model", "@/model.json", "--requests", "2", "--keep", "2",
                                   "--expect", "@/nothing"},
       "--expect: @/nothing/Result_0/Tensor_out.raw: No such file", {}},
  };
  // Turns "@/m.json" into the test folder's path plus "/m.json". The search resumes behind the
  // inserted folder, so the replacement is never scanned itself. Arguments and messages go through
  // this; file contents are written as they stand.
  auto expand = [&](std::string s) {
    for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + mDir.size())) {
      s.replace(at, 1, mDir);
    }
    return s;
  };
  for (const RefusalCase& c : cases) {
    for (const auto& f : c.files) writeText(path(f.first), f.second);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a));
    // Compared as a difference, because the count runs on across cases and one of them does load a
    // graph.
    const size_t loadsBefore = dsp_sim::countCalls(dsp_sim::Call::LoadGraph);
    const Outcome o = run(args);
    EXPECT_EQ(o.code, 2) << c.name << "\n" << o.err;
    EXPECT_NE(o.err.find(expand(c.message)), std::string::npos)
        << c.name << ": expected \"" << expand(c.message) << "\" in\n" << o.err;
    EXPECT_TRUE(o.out.empty()) << c.name << ": no report for a refused run\n" << o.out;
    // In that case the package passes the driver's checks and the refusal comes from loading the
    // graph, so a LoadGraph call is expected. The others, including a missing --expect file, must
    // be refused earlier.
    if (std::string(c.name) != "package the DSP refuses") {
      EXPECT_EQ(dsp_sim::countCalls(dsp_sim::Call::LoadGraph), loadsBefore)
          << c.name << ": refused before the DSP was asked";
    }
    // Checked after each case, so that something left behind is reported under the case that left
    // it.
    expectNothingLeft(c.name);
  }
}

}  // namespace
}  // namespace test
}  // namespace tulo
