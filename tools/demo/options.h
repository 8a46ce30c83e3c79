// The demo runner's command line.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

namespace tulo {
namespace demo {

struct Options {
  int requests = 300;
  bool queued = true;
  bool blocking = true;
  bool verbose = false;
  uint32_t pixels = 1024;
  bool pixelsGiven = false;
  int soakSeconds = 0;     // 0: the ordinary run
  int hostOrderSeconds = 0;  // > 0: random host orders instead
  uint64_t seed = 0;         // of the first host-order round; 0: a random one
  std::string profileDir;  // empty: no profiling
};

// The help text.
void usage(FILE* out);

// Reads the options into `o`; false (with a message on standard error) for
// bad ones. --help prints the help text and ends the program.
bool parse(int argc, char** argv, Options* o);

}  // namespace demo
}  // namespace tulo
