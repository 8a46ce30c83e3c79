/*
 * Turns the command line into an Options and refuses combinations the demo cannot run. parse()
 * goes through the options once, checking values as they come, and looks for leftover words and
 * clashing modes only after the last one. A refusal prints to standard error and returns false,
 * which main() turns into exit status 2, while --help ends the process from inside parse(). Fields
 * whose option is absent keep the value the caller passed in, and a refused command line may
 * already have changed others.
 */
#include "tools/demo/options.h"

#include <getopt.h>

#include <cstdlib>
#include <cstring>

namespace tulo {
namespace demo {

// The limits and defaults in this text are written out by hand, so a change to a check in parse()
// or to a default has to be repeated here. The stream is a parameter because requested help goes
// to standard output and help after a bad option to standard error.
void usage(FILE* out) {
  std::fprintf(out,
               "usage: tulo_demo [--requests N] [--mode queued|blocking|both] [--pixels P]\n"
               "                 [--soak SECONDS] [--host-orders SECONDS [--seed N]]\n"
               "                 [--profile DIR] [--verbose] [--help]\n"
               "\n"
               "Opens a sample model through the DSP driver (BGR->BGRX on the CPU, a graph on\n"
               "the DSP simulator, de-quantisation with softmax on the CPU), runs N requests in\n"
               "each mode, checks every output against an independent reference and prints\n"
               "the latency (p50/p99) and throughput of each mode.\n"
               "\n"
               "  --requests N   requests per mode (default 300)\n"
               "  --mode M       queued, blocking or both (default both)\n"
               "  --pixels P     image pixels, a multiple of 4 (default 1024; 64 with --soak)\n"
               "  --soak S       instead: for S seconds, three models opened and closed in\n"
               "                 rounds, each round running queued and blocking requests on\n"
               "                 three host threads; prints resident memory and open file\n"
               "                 descriptors after the first round and at the end\n"
               "  --host-orders S  instead: for S seconds, rounds of random host orders (four\n"
               "                 host threads opening, executing, closing, shutting down,\n"
               "                 completions calling back), each round checked; prints every\n"
               "                 round's seed, and the faults of a round that did not hold\n"
               "  --seed N       the first host-order round's seed (default: a random one)\n"
               "  --profile DIR  profile the sample model with the driver's own stages: print\n"
               "                 the report table and write the timeline file into DIR (made\n"
               "                 with its parents when it does not exist; nothing else is\n"
               "                 written there)\n"
               "  --verbose      show the driver's whole log on standard error (without it:\n"
               "                 warnings and errors only)\n"
               "  --help         this text\n"
               "\n"
               "Exit status: 0 when every request succeeded with the right output, 1 otherwise,\n"
               "2 for bad options.\n");
}

bool parse(int argc, char** argv, Options* o) {
  // The last column is the letter the switch below receives. Each letter also stands in the
  // getopt_long() string, followed by a colon when it takes a value, so a new option needs an
  // entry in both and a case. The all-zero entry ends the table.
  static const option kLong[] = {
      {"requests", required_argument, nullptr, 'n'}, {"mode", required_argument, nullptr, 'm'},
      {"pixels", required_argument, nullptr, 'p'},   {"verbose", no_argument, nullptr, 'v'},
      {"soak", required_argument, nullptr, 's'},     {"profile", required_argument, nullptr, 'P'},
      {"host-orders", required_argument, nullptr, 'H'},
      {"seed", required_argument, nullptr, 'S'},
      {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "n:m:p:s:P:H:S:vh", kLong, nullptr)) != -1) {
    char* end = nullptr;
    switch (c) {
      case 'n': {
        long v = std::strtol(optarg, &end, 10);
        // errno is not needed here: on overflow strtol() returns the largest or smallest long,
        // which the range refuses. An empty argument converts to 0 and fails the lower bound. The
        // upper bound also keeps the cast to int exact.
        if (*end != '\0' || v < 1 || v > 10000000) {
          std::fprintf(stderr, "tulo_demo: --requests takes a number from 1 to 10000000\n");
          return false;
        }
        o->requests = static_cast<int>(v);
        break;
      }
      case 'p': {
        long v = std::strtol(optarg, &end, 10);
        // 1 << 20 is the 1048576 of the message. A value such as 1022 lies in the range but leaves
        // 2 when divided by 4, so it is refused.
        if (*end != '\0' || v < 4 || v > (1 << 20) || v % 4 != 0) {
          std::fprintf(stderr, "tulo_demo: --pixels takes a multiple of 4 up to 1048576\n");
          return false;
        }
        o->pixels = static_cast<uint32_t>(v);
        // Records that the number was chosen by the user, which the value alone cannot show:
        // --pixels 1024 equals the ordinary default, yet the usage text gives --soak a default of
        // 64.
        o->pixelsGiven = true;
        break;
      }
      case 's': {
        long v = std::strtol(optarg, &end, 10);
        // Seven days, 7 * 24 * 3600 = 604800 seconds. The range starts at 1 because main() and the
        // check at the end of parse() read a value above 0 as the mode being asked for.
        if (*end != '\0' || v < 1 || v > 7 * 24 * 3600) {
          std::fprintf(stderr, "tulo_demo: --soak takes a number of seconds from 1 to 604800\n");
          return false;
        }
        o->soakSeconds = static_cast<int>(v);
        break;
      }
      case 'H': {
        long v = std::strtol(optarg, &end, 10);
        if (*end != '\0' || v < 1 || v > 7 * 24 * 3600) {
          std::fprintf(stderr,
                       "tulo_demo: --host-orders takes a number of seconds from 1 to 604800\n");
          return false;
        }
        o->hostOrderSeconds = static_cast<int>(v);
        break;
      }
      case 'S': {
        unsigned long long v = std::strtoull(optarg, &end, 10);
        if (*end != '\0' || v == 0) {
          std::fprintf(stderr, "tulo_demo: --seed takes a positive number\n");
          return false;
        }
        o->seed = static_cast<uint64_t>(v);
        break;
      }
      case 'm':
        // Naming one mode switches the other off, and "both" changes nothing, so the caller must
        // pass in an Options with both flags on.
        if (std::strcmp(optarg, "queued") == 0) {
          o->blocking = false;
        } else if (std::strcmp(optarg, "blocking") == 0) {
          o->queued = false;
        } else if (std::strcmp(optarg, "both") != 0) {
          std::fprintf(stderr, "tulo_demo: --mode is queued, blocking or both\n");
          return false;
        }
        break;
      case 'P':
        o->profileDir = optarg;
        // An empty folder has to be refused, since an empty profileDir is how the rest of the code
        // sees that --profile was not given.
        if (o->profileDir.empty()) {
          std::fprintf(stderr, "tulo_demo: --profile takes a folder\n");
          return false;
        }
        break;
      case 'v':
        o->verbose = true;
        break;
      case 'h':
        usage(stdout);
        // Leaves at once, so options after --help are not looked at and main() does not get to run
        // anything.
        std::exit(0);
      default:
        // getopt_long() has already printed its own message about an unknown option or a missing
        // value; the usage text follows it.
        usage(stderr);
        return false;
    }
  }
  // optind now stands at the first word that is not an option. The demo takes none, so a forgotten
  // dash pair, as in "soak 5", is reported instead of starting the ordinary run.
  if (optind < argc) {
    std::fprintf(stderr, "tulo_demo: unexpected argument '%s'\n", argv[optind]);
    return false;
  }
  // Each comparison adds 1 when its mode was asked for: --profile out --soak 5 gives 1 + 1 + 0 = 2
  // and is refused. Without this, main() would run the first mode it tests for and silently drop
  // the other.
  if ((!o->profileDir.empty()) + (o->soakSeconds > 0) + (o->hostOrderSeconds > 0) > 1) {
    std::fprintf(stderr, "tulo_demo: --profile, --soak and --host-orders do not go together\n");
    return false;
  }
  return true;
}

}  // namespace demo
}  // namespace tulo
