// tulo_run's command line.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

namespace tulo {
namespace run {

enum class Fill { Zero, Random, Byte };

struct Options {
  std::string modelJson;    // --model
  std::string packageFile;  // --package
  std::string inputList;    // --input_list
  Fill fill = Fill::Zero;
  uint64_t fillSeed = 1;
  uint8_t fillByte = 0;
  std::string outputDir;  // --output_dir
  std::string expectDir;  // --expect
  double tolerance = -1;  // < 0: byte for byte
  int64_t keep = -1;      // --keep; -1: not given
  int64_t requests = 0;   // 0: not given
  double duration = 0;    // seconds; 0: not given
  int64_t warmup = -1;    // -1: the default
  bool blocking = false;
  int inFlight = 1;
  bool inFlightGiven = false;
  int threads = 1;
  int modelMode = -1;  // -1: the model's own
  std::string jsonFile;
  std::string profileDir;
  bool verbose = false;
};

// The help text.
void usage(FILE* out);

enum class ParseResult { Run, Help, Error };

// Reads the options into `o`. Error: the one-line reason is in `why`.
ParseResult parse(int argc, char** argv, Options* o, std::string* why);

}  // namespace run
}  // namespace tulo
