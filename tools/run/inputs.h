// What tulo_run puts into a request's inputs: the files of an input list
// (--input_list), or data made up by --fill.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/run/model.h"
#include "tools/run/options.h"

namespace tulo {
namespace run {

// Bounds of an input list.
constexpr uint64_t kMaxListBytes = 16u << 20;
constexpr size_t kMaxListLines = 100000;
constexpr uint64_t kMaxInputBytes = 1ull << 30;  // all distinct files together

class Inputs {
 public:
  // Reads the list `path` for the inputs of `spec`: every file it names is
  // read, once, and must have its operand's exact size. False with a one-line
  // reason (list line, file, operand and both sizes) in `why`.
  bool readList(const std::string& path, const ModelSpec& spec, std::string* why);
  // Data for every input from --fill: zeros, one byte value, or bytes of a
  // generator seeded with the seed (each input its own stream).
  void fill(const Options& o, const ModelSpec& spec);

  // Lines of the list; 0 for filled data.
  size_t lines() const { return mLines.size(); }
  // The bytes of input `input` (position in ModelSpec::inputs) for request
  // `request`: its list line, cycled.
  const std::vector<uint8_t>& data(uint64_t request, size_t input) const;

 private:
  std::vector<std::vector<size_t>> mLines;   // per line, per input: file index
  std::vector<std::vector<uint8_t>> mFiles;  // distinct files, or one per input for --fill
};

}  // namespace run
}  // namespace tulo
