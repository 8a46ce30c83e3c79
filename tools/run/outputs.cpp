/*
 * Turns a request's output buffers into files, or checks them against files of the same layout.
 * Both directions take their file names from outputPath, so a folder written by one run can serve
 * as the expected folder of another. checkExpected looks at file sizes ahead of the run, and
 * compareOutputs then reads the contents one request at a time. outputs[k] belongs to the operand
 * whose id is spec.outputs[k], so the two vectors must stay in step.
 */
#include "tools/run/outputs.h"

#include <errno.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "tools/common/tool_support.h"

namespace tulo {
namespace run {

// Request 3 and operand Tensor_7 under out give out/Result_3/Tensor_7.raw. writeOutputs builds the
// folder part itself, so a change of layout has to be made in both.
std::string outputPath(const std::string& dir, uint64_t request, const std::string& operand) {
  return dir + "/Result_" + std::to_string(request) + "/" + operand + ".raw";
}

bool writeOutputs(const std::string& dir, uint64_t request, const ModelSpec& spec,
                  const RequestOutputs& outputs, std::string* why) {
  const std::string folder = dir + "/Result_" + std::to_string(request);
  if (!tools::makeFolders(folder, nullptr)) {
    *why = folder + ": " + std::strerror(errno);
    return false;
  }
  for (size_t k = 0; k < spec.outputs.size(); ++k) {
    const std::string file = outputPath(dir, request, spec.operand(spec.outputs[k])->name);
    if (!tools::writeFile(file, outputs[k].data(), outputs[k].size(), why)) return false;
  }
  return true;
}

bool checkExpected(const std::string& dir, const ModelSpec& spec, uint64_t count,
                   double tolerance, std::string* why) {
  for (uint64_t n = 0; n < count; ++n) {
    for (int id : spec.outputs) {
      const OperandSpec& o = *spec.operand(id);
      // A negative tolerance selects the byte comparison, which takes any size. Otherwise the size
      // must divide into 4-byte values: with 6 bytes the loop in compareOutputs would stop after
      // offset 0 and leave 2 bytes uncompared.
      if (tolerance >= 0 && o.size % 4 != 0) {
        *why = "--tolerance compares float32 values, and output " + o.name + " has " +
               std::to_string(o.size) + " bytes, not a multiple of 4";
        return false;
      }
      const std::string file = outputPath(dir, n, o.name);
      uint64_t size = 0;
      if (!tools::fileSize(file, &size, why)) {
        *why = "--expect: " + *why;
        return false;
      }
      if (size != o.size) {
        *why = "--expect: " + file + " has " + std::to_string(size) + " bytes, output " + o.name +
               " has " + std::to_string(o.size);
        return false;
      }
    }
  }
  return true;
}

namespace {

std::string byteText(uint8_t v) { return std::to_string(v); }

// Nine significant digits keep two different float32 values apart in the text.
std::string floatText(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
  return text;
}

}  // namespace

uint64_t compareOutputs(const std::string& dir, uint64_t request, const ModelSpec& spec,
                        const RequestOutputs& outputs, double tolerance, size_t room,
                        std::vector<Mismatch>* found) {
  uint64_t differing = 0;
  // Counts every difference but stores it only while there is space, so the returned count can
  // exceed the entries. room bounds the total size of found, including what earlier calls put
  // there.
  auto note = [&](const std::string& operand, uint64_t offset, std::string expected,
                  std::string got) {
    ++differing;
    if (found->size() < room) {
      found->push_back(Mismatch{request, operand, offset, std::move(expected), std::move(got)});
    }
  };
  for (size_t k = 0; k < spec.outputs.size(); ++k) {
    const std::string& name = spec.operand(spec.outputs[k])->name;
    const std::vector<uint8_t>& got = outputs[k];
    std::vector<uint8_t> expected;
    std::string why;
    // A file that cannot be read or has another size counts as one difference at offset 0. Its
    // values are skipped, since the loops below index both vectors up to got.size().
    if (!tools::readFile(outputPath(dir, request, name), got.size(), &expected, &why) ||
        expected.size() != got.size()) {
      note(name, 0, why.empty() ? "another size" : why, std::to_string(got.size()) + " bytes");
      continue;
    }
    if (tolerance < 0) {
      for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != expected[i]) note(name, i, byteText(expected[i]), byteText(got[i]));
      }
      continue;
    }
    for (size_t i = 0; i + 4 <= got.size(); i += 4) {
      float e, g;
      std::memcpy(&e, expected.data() + i, 4);
      std::memcpy(&g, got.data() + i, 4);
      // Equality comes first because two equal infinities have a NaN difference, which fails the
      // <= test. A NaN on one side only fails all three tests. With tolerance 0.5, 1.0 matches 1.5
      // but not 1.75.
      const bool same = e == g || (std::isnan(e) && std::isnan(g)) ||
                        std::fabs(static_cast<double>(e) - static_cast<double>(g)) <= tolerance;
      if (!same) note(name, i, floatText(e), floatText(g));
    }
  }
  return differing;
}

}  // namespace run
}  // namespace tulo
