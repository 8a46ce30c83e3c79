/*
 * Turns the command line of tulo_run into an Options and holds its help text. parse() works in two
 * steps: a getopt_long loop checks each value on its own and stores it, then a series of tests
 * refuses combinations that make no sense together. The second step tells given options from
 * absent ones by the initial values in Options, such as an empty path, -1 or 0, so the accepted
 * ranges and those initial values must stay apart. On an error the Options may be partly filled
 * and only the reason is of use.
 */
#include "tools/run/options.h"

#include <getopt.h>

#include <cstring>

#include "tools/common/tool_support.h"
#include "tools/run/model.h"

namespace tulo {
namespace run {

// The whole text is one printf format with a single %d, filled by kMaxModelMode, so a literal
// percent sign added to it would have to be doubled. Limits and defaults written out as digits do
// not follow the code by themselves.
void usage(FILE* out) {
  std::fprintf(
      out,
      "usage: tulo_run (--model FILE.json | --package FILE) [options]\n"
      "\n"
      "Opens a model through the DSP driver, runs requests on it, writes or checks\n"
      "their outputs and reports initialisation, open, first request, warm-up and\n"
      "steady-state latency (avg, min, p50, p90, p99, max), throughput, CPU time per\n"
      "request, peak resident memory and the device memory the open model holds.\n"
      "\n"
      "The model:\n"
      "  --model FILE.json   a host model described in JSON (README: \"The model runner\")\n"
      "  --package FILE      a model of the package's one DSP operation: its IN and OUT\n"
      "                      entries are the inputs and outputs\n"
      "  --model-mode M      the model's mode preference, 0 to %d (default: the model's)\n"
      "The data:\n"
      "  --input_list FILE   one line per request: a raw file per model input, in the\n"
      "                      model's input order or as name:=path; paths relative to the\n"
      "                      list's folder; cycled when more requests are asked\n"
      "  --fill F            without a list: zero, random[:SEED] or byte:N (default zero)\n"
      "The outputs:\n"
      "  --output_dir DIR    writes DIR/Result_<n>/<operand name>.raw for request n\n"
      "                      (from 0): every request of an input-list run, the first\n"
      "                      --keep N of a timing run\n"
      "  --expect DIR        compares the same outputs with DIR (same layout), byte for\n"
      "                      byte or, with --tolerance ABS, as float32 within ABS\n"
      "  --keep N            outputs of the first N requests of a timing run (default 0)\n"
      "The run:\n"
      "  --requests N        requests to measure (default: each line of the input list\n"
      "                      once; 100 without a list)\n"
      "  --duration SECONDS  instead: measure for that long\n"
      "  --warmup N          requests before the measured ones (default 10 for a timing\n"
      "                      run, 0 for an input-list run)\n"
      "  --mode M            queued (default) or blocking\n"
      "  --in-flight K       queued requests in flight per thread (default 1)\n"
      "  --threads T         host threads, each with buffers of its own (default 1)\n"
      "The report:\n"
      "  --json FILE         the figures under stable keys (README)\n"
      "  --profile DIR       the profiler's report table, and the timeline into DIR\n"
      "  --verbose           the driver's whole log on standard error (without it:\n"
      "                      warnings and errors only)\n"
      "  --help              this text\n"
      "\n"
      "Exit status: 0 done; 1 a request failed or an output did not match; 2 a usage\n"
      "or input error, or a model or package that the driver refuses.\n",
      static_cast<int>(kMaxModelMode));
}

namespace {

// Accepts zero, random, random:SEED and byte:N, and returns false for other text. The parts of `o`
// are set only after the number has been parsed.
bool fillOption(const char* text, Options* o) {
  uint64_t v = 0;
  if (std::strcmp(text, "zero") == 0) {
    o->fill = Fill::Zero;
    return true;
  }
  // Plain "random" does not touch fillSeed, which is 1 unless an earlier --fill set it.
  if (std::strcmp(text, "random") == 0) {
    o->fill = Fill::Random;
    return true;
  }
  // 7 is the length of "random:", so the number starts at text + 7; "random:42" gives the seed 42.
  // If the prefix or the number doesn't fit, control goes on to the next form.
  if (std::strncmp(text, "random:", 7) == 0 && tools::parseUnsigned(text + 7, UINT64_MAX, &v)) {
    o->fill = Fill::Random;
    o->fillSeed = v;
    return true;
  }
  // The limit of 255 makes the cast to uint8_t lossless: byte:255 passes, byte:256 falls through
  // to false.
  if (std::strncmp(text, "byte:", 5) == 0 && tools::parseUnsigned(text + 5, 255, &v)) {
    o->fill = Fill::Byte;
    o->fillByte = static_cast<uint8_t>(v);
    return true;
  }
  return false;
}

}  // namespace

ParseResult parse(int argc, char** argv, Options* o, std::string* why) {
  // Starting at 1000 keeps these values clear of the character codes that getopt_long also
  // returns: 'v', 'h' and '?'.
  enum : int {
    kModel = 1000, kPackage, kInputList, kFill, kOutputDir, kExpect, kTolerance, kKeep,
    kRequests, kDuration, kWarmup, kMode, kInFlight, kThreads, kModelMode, kJson, kProfile,
  };
  // The value in the last column is what getopt_long returns for the option. --verbose and --help
  // return the letters of -v and -h, so one case serves both spellings. The row of zeros ends the
  // table and must stay last.
  static const option kLong[] = {
      {"model", required_argument, nullptr, kModel},
      {"package", required_argument, nullptr, kPackage},
      {"input_list", required_argument, nullptr, kInputList},
      {"fill", required_argument, nullptr, kFill},
      {"output_dir", required_argument, nullptr, kOutputDir},
      {"expect", required_argument, nullptr, kExpect},
      {"tolerance", required_argument, nullptr, kTolerance},
      {"keep", required_argument, nullptr, kKeep},
      {"requests", required_argument, nullptr, kRequests},
      {"duration", required_argument, nullptr, kDuration},
      {"warmup", required_argument, nullptr, kWarmup},
      {"mode", required_argument, nullptr, kMode},
      {"in-flight", required_argument, nullptr, kInFlight},
      {"threads", required_argument, nullptr, kThreads},
      {"model-mode", required_argument, nullptr, kModelMode},
      {"json", required_argument, nullptr, kJson},
      {"profile", required_argument, nullptr, kProfile},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  optind = 0;  // a fresh scan (the tests parse several command lines in one process)
  // Keeps getopt_long from printing messages of its own, so that `why` is the one place for the
  // reason.
  opterr = 0;
  auto bad = [&](const std::string& reason) {
    *why = reason;
    return ParseResult::Error;
  };
  // An empty value such as --json "" is refused because the tests after the loop read an empty
  // string as "option not given".
  auto path = [&](std::string* out) {
    if (optarg[0] == '\0') return false;
    *out = optarg;
    return true;
  };
  int c;
  long long n = 0;
  // Needed because Fill::Zero is the default too: `o->fill` alone cannot tell "--fill zero" from
  // no --fill.
  bool fillGiven = false;
  // A long option may be shortened as far as it stays unambiguous, but an exact name wins, so
  // --mode and --model are not confused with --model-mode.
  while ((c = getopt_long(argc, argv, "vh", kLong, nullptr)) != -1) {
    switch (c) {
      case kModel:
        if (!path(&o->modelJson)) return bad("--model takes a JSON file");
        break;
      case kPackage:
        if (!path(&o->packageFile)) return bad("--package takes a package file");
        break;
      case kInputList:
        if (!path(&o->inputList)) return bad("--input_list takes a file");
        break;
      case kFill:
        if (!fillOption(optarg, o)) return bad("--fill is zero, random, random:SEED or byte:N (N 0 to 255)");
        fillGiven = true;
        break;
      case kOutputDir:
        if (!path(&o->outputDir)) return bad("--output_dir takes a folder");
        break;
      case kExpect:
        if (!path(&o->expectDir)) return bad("--expect takes a folder");
        break;
      case kTolerance:
        // The lower bound is 0, so a negative tolerance can only mean that the option was not
        // given. A tolerance of 0 still selects the float32 comparison, not the one byte for byte.
        if (!tools::parseNumber(optarg, 0, 1e30, &o->tolerance)) {
          return bad("--tolerance takes a number from 0 (float32 values within it)");
        }
        break;
      case kKeep:
        if (!tools::parseInteger(optarg, 0, 1000000, &n)) return bad("--keep takes 0 to 1000000");
        o->keep = n;
        break;
      case kRequests:
        // At least 1, since 0 in `requests` means that the option is absent. The duration has a
        // lower bound above 0 for the same reason.
        if (!tools::parseInteger(optarg, 1, 1000000000, &n)) {
          return bad("--requests takes a number from 1 to 1000000000");
        }
        o->requests = n;
        break;
      case kDuration:
        // 7 * 24 * 3600 is 604800 seconds, the one week that the message names.
        if (!tools::parseNumber(optarg, 0.001, 7 * 24 * 3600, &o->duration)) {
          return bad("--duration takes seconds from 0.001 to 604800");
        }
        break;
      case kWarmup:
        if (!tools::parseInteger(optarg, 0, 1000000, &n)) return bad("--warmup takes 0 to 1000000");
        o->warmup = n;
        break;
      case kMode:
        if (std::strcmp(optarg, "queued") == 0) {
          o->blocking = false;
        } else if (std::strcmp(optarg, "blocking") == 0) {
          o->blocking = true;
        } else {
          return bad("--mode is queued or blocking");
        }
        break;
      case kInFlight:
        if (!tools::parseInteger(optarg, 1, 64, &n)) return bad("--in-flight takes 1 to 64");
        o->inFlight = static_cast<int>(n);
        o->inFlightGiven = true;
        break;
      case kThreads:
        if (!tools::parseInteger(optarg, 1, 64, &n)) return bad("--threads takes 1 to 64");
        o->threads = static_cast<int>(n);
        break;
      case kModelMode:
        if (!tools::parseInteger(optarg, 0, kMaxModelMode, &n)) {
          return bad("--model-mode takes 0 to " + std::to_string(kMaxModelMode));
        }
        o->modelMode = static_cast<int>(n);
        break;
      case kJson:
        if (!path(&o->jsonFile)) return bad("--json takes a file");
        break;
      case kProfile:
        if (!path(&o->profileDir)) return bad("--profile takes a folder");
        break;
      case 'v':
        o->verbose = true;
        break;
      case 'h':
        // Returns at once, before the tests of combinations, so --help works without a model. A
        // bad option ahead of it is still reported first.
        return ParseResult::Help;
      // getopt_long gives '?' for an unknown option as well as for a missing value, hence the
      // wording that covers both. The index is tested before argv is read.
      default: {
        const char* arg = optind >= 1 && optind <= argc ? argv[optind - 1] : "?";
        return bad(std::string("unknown option or missing value: ") + arg +
                   " (tulo_run --help lists the options)");
      }
    }
  }
  // getopt_long moves plain arguments behind the options, so a stray word is found here wherever
  // it stood.
  if (optind < argc) return bad(std::string("unexpected argument '") + argv[optind] + "'");
  // Equal emptiness means both or neither was given; exactly one of the two passes.
  if (o->modelJson.empty() == o->packageFile.empty()) {
    return bad("give the model with either --model FILE.json or --package FILE");
  }
  if (!o->inputList.empty() && fillGiven) return bad("--input_list and --fill do not go together");
  if (o->requests > 0 && o->duration > 0) return bad("--requests and --duration do not go together");
  // An explicit --in-flight 1 is accepted with blocking, as it asks for what blocking does anyway.
  if (o->blocking && o->inFlightGiven && o->inFlight != 1) {
    return bad("--in-flight is for --mode queued; a blocking request is alone on its thread");
  }
  if (o->tolerance >= 0 && o->expectDir.empty()) return bad("--tolerance goes with --expect");
  // An input list alone runs each line once. The same list with --requests 500 or --duration 10
  // counts as a timing run and follows the rules for --keep below.
  const bool listRun = !o->inputList.empty() && o->requests == 0 && o->duration == 0;
  // Tests for "given", not for a positive number, so --keep 0 is refused here too.
  if (listRun && o->keep >= 0) {
    return bad("--keep is for a timing run (--requests or --duration); an input-list run keeps "
               "every request's outputs");
  }
  // The sum of the lengths is above 0 when at least one of the two folders is given. `keep` is -1
  // when absent, so both a missing --keep and --keep 0 fail: --package p --output_dir out needs,
  // say, --keep 3.
  if (!listRun && o->expectDir.size() + o->outputDir.size() > 0 && o->keep <= 0) {
    return bad("in a timing run, --output_dir and --expect need --keep N: the first N requests' "
               "outputs are written or checked");
  }
  return ParseResult::Run;
}

}  // namespace run
}  // namespace tulo
