// Writes the demo's sample model as tulo_run files into the folder it is
// given (the build's examples/sample/, next to model.json, which the build
// copies from examples/sample/): the package sample.pkg, inputs.txt naming
// input_<n>.raw, and expected/Result_<n>/PROBS.raw, the outputs computed by
// the sample's independent references (tests/support/sample_model.cpp).
//
// The settings are those of model.json: 1024 pixels, the pre-processing
// parameters of SampleConfig, operands BGR_IN 0, IFM_0 1, Tensor_out 2 and
// PROBS 3. A run of the example with --expect checks that the two agree.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/sample_model.h"
#include "tools/common/tool_support.h"

namespace {

constexpr uint32_t kPixels = 1024;
constexpr int kInputs = 4;

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string why;
  if (!tulo::tools::writeFile(path, bytes.data(), bytes.size(), &why)) {
    std::fprintf(stderr, "tulo_sample_files: %s\n", why.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tulo_sample_files <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  tulo::test::SampleConfig config;
  config.pixels = kPixels;
  config.pre = config.post = true;
  if (!tulo::tools::makeFolders(dir + "/expected", nullptr) ||
      !write(dir + "/sample.pkg", tulo::test::samplePackage(config, 1, 2))) {
    std::fprintf(stderr, "tulo_sample_files: cannot write into %s\n", dir.c_str());
    return 1;
  }
  std::string list = "# one request per line: the file of input BGR_IN (operand 0)\n";
  for (int n = 0; n < kInputs; ++n) {
    const std::string name = "input_" + std::to_string(n) + ".raw";
    const std::vector<uint8_t> bgr = tulo::test::samplePattern(static_cast<uint32_t>(n + 1), 3 * kPixels);
    std::vector<uint8_t> stage = tulo::test::referenceBgrToBgrx(bgr, config);
    for (uint8_t& v : stage) v = static_cast<uint8_t>(v + config.addConst);
    const std::vector<float> probs =
        tulo::test::referenceDequantSoftmax(stage, config.nIter, config.fracLen);
    std::vector<uint8_t> raw(probs.size() * 4);
    std::memcpy(raw.data(), probs.data(), raw.size());
    const std::string result = dir + "/expected/Result_" + std::to_string(n);
    if (!write(dir + "/" + name, bgr) || !tulo::tools::makeFolders(result, nullptr) ||
        !write(result + "/PROBS.raw", raw)) {
      return 1;
    }
    list += name + "\n";
  }
  if (!write(dir + "/inputs.txt", std::vector<uint8_t>(list.begin(), list.end()))) return 1;
  return 0;
}
