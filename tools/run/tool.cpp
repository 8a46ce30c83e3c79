#include "tools/run/tool.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/common/tool_profile.h"
#include "tools/common/tool_support.h"
#include "tools/run/inputs.h"
#include "tools/run/model_json.h"
#include "tools/run/options.h"
#include "tools/run/outputs.h"
#include "tools/run/package_model.h"
#include "tools/run/report.h"
#include "tools/run/run.h"

namespace tulo {
namespace run {

namespace {

constexpr uint64_t kMaxKeptBytes = 1ull << 30;
constexpr size_t kMismatchLines = 10;

int fail(int code, const std::string& why) {
  std::fprintf(stderr, "tulo_run: %s\n", why.c_str());
  return code;
}

// Finishes the model's profile on every way out once it was started.
class ProfileScope {
 public:
  ProfileScope(tools::ProfileSession* session, uint32_t modelId)
      : mSession(session), kModelId(modelId) {
    if (mSession != nullptr) mSession->start(kModelId);
  }
  ~ProfileScope() { end(); }
  void end() {
    if (mSession != nullptr) mSession->finish(kModelId, "the model");
    mSession = nullptr;
  }

 private:
  tools::ProfileSession* mSession;
  const uint32_t kModelId;
};

uint64_t operandBytes(const ModelSpec& spec, const std::vector<int>& ids) {
  uint64_t total = 0;
  for (int id : ids) total += spec.operand(id)->size;
  return total;
}

}  // namespace

int runTool(int argc, char** argv) {
  Options o;
  std::string why;
  switch (parse(argc, argv, &o, &why)) {
    case ParseResult::Help:
      usage(stdout);
      return 0;
    case ParseResult::Error:
      return fail(2, why);
    case ParseResult::Run:
      break;
  }
  tools::setLogLevel(o.verbose);
  // The DSP simulator reads its architecture from the environment, as a
  // device's access layer does.
  const char* arch = std::getenv("IVO_DSP_ARCH");
  if (arch == nullptr || arch[0] == '\0') setenv("IVO_DSP_ARCH", "host-simulator", 1);

  tools::ProfileSession profile("tulo_run");
  if (!o.profileDir.empty() && !profile.enable(o.profileDir, &why)) return fail(2, why);

  ModelSpec spec;
  const bool read = o.modelJson.empty() ? packageModel(o.packageFile, &spec, &why)
                                        : readModelJson(o.modelJson, &spec, &why);
  if (!read) return fail(2, why);
  if (o.modelMode >= 0) spec.mode = o.modelMode;

  Inputs inputs;
  if (!o.inputList.empty()) {
    if (!inputs.readList(o.inputList, spec, &why)) return fail(2, why);
  } else {
    inputs.fill(o, spec);
  }

  const bool listRun = !o.inputList.empty() && o.requests == 0 && o.duration == 0;
  RunSettings settings;
  settings.blocking = o.blocking;
  settings.inFlight = o.blocking ? 1 : o.inFlight;
  settings.threads = o.threads;
  settings.duration = o.duration;
  settings.requests = listRun ? inputs.lines()
                              : (o.requests > 0 ? uint64_t(o.requests) : (o.duration > 0 ? 0 : 100));
  settings.warmup = o.warmup >= 0 ? uint64_t(o.warmup) : (listRun ? 0 : 10);
  settings.keep = listRun ? settings.requests : (o.keep > 0 ? uint64_t(o.keep) : 0);
  if (settings.requests > 0 && settings.keep > settings.requests) settings.keep = settings.requests;
  if (o.outputDir.empty() && o.expectDir.empty()) settings.keep = 0;

  const uint64_t outputBytes = operandBytes(spec, spec.outputs);
  if (settings.keep * outputBytes > kMaxKeptBytes) {
    return fail(2, "the outputs of " + std::to_string(settings.keep) + " requests would take " +
                       std::to_string(settings.keep * outputBytes) + " bytes, more than the " +
                       std::to_string(kMaxKeptBytes) + " this keeps: ask for fewer");
  }
  const size_t slots = size_t(settings.threads) * size_t(settings.inFlight);
  uint64_t modelBytes = 0;
  for (const OperandSpec& op : spec.operands) modelBytes += op.size;
  if (slots * modelBytes > kMaxBufferBytes) {
    return fail(2, std::to_string(settings.threads) + " threads with " +
                       std::to_string(settings.inFlight) + " requests in flight need " +
                       std::to_string(slots * modelBytes) + " bytes of buffers, more than the " +
                       std::to_string(kMaxBufferBytes) + " this runs with");
  }
  if (!o.expectDir.empty() &&
      !checkExpected(o.expectDir, spec, settings.keep, o.tolerance, &why)) {
    return fail(2, why);
  }
  if (!o.outputDir.empty() && !tools::makeFolders(o.outputDir, nullptr)) {
    return fail(2, "--output_dir " + o.outputDir + ": " + std::strerror(errno));
  }
  if (!o.jsonFile.empty() && access(tools::folderOf(o.jsonFile).c_str(), W_OK) != 0) {
    return fail(2, "--json " + o.jsonFile + ": its folder is not writable");
  }

  std::unique_ptr<host::BuiltModel> model = buildModel(spec, &why);
  if (model == nullptr) return fail(1, why);
  BufferSets sets;
  if (!sets.make(*model, spec, slots, &why)) return fail(1, why);

  Report report;
  report.model = spec.source;
  report.mode = o.blocking ? "blocking" : "queued";
  report.inFlight = settings.inFlight;
  report.threads = settings.threads;
  RunFigures figures;
  report.figures = &figures;
  {
    DriverSession session;
    if (!session.init(&report.initUs, &why)) return fail(1, why);
    ProfileScope profiled(o.profileDir.empty() ? nullptr : &profile, spec.modelId);
    if (!session.open(*model, spec.mode, &report.openUs, &report.deviceMemoryBytes, &why)) {
      return fail(2, why);
    }
    runRequests(session, *model, spec, sets, inputs, settings, &figures);
    if (figures.stuck) session.abandonModel();
    if (!session.finish(&why)) {
      std::fprintf(stderr, "tulo_run: %s\n", why.c_str());
      ++figures.failures;
    }
    profiled.end();
  }
  report.requests = figures.steadyUs.size();
  for (const std::string& line : figures.failureLines) {
    std::fprintf(stderr, "tulo_run: %s\n", line.c_str());
  }
  report.failures = figures.failures;

  int exitCode = figures.failures > 0 || figures.stuck ? 1 : 0;
  std::vector<Mismatch> mismatches;
  uint64_t mismatchedRequests = 0;
  for (uint64_t n = 0; n < settings.keep; ++n) {
    if (!figures.keptOk[n]) {
      if (!o.expectDir.empty()) {
        ++report.mismatches;
        ++mismatchedRequests;
        if (mismatches.size() < kMismatchLines) {
          mismatches.push_back(Mismatch{n, "(all)", 0, "outputs", "no outputs: it did not succeed"});
        }
      }
      continue;
    }
    if (!o.outputDir.empty() && !writeOutputs(o.outputDir, n, spec, figures.kept[n], &why)) {
      std::fprintf(stderr, "tulo_run: --output_dir: %s\n", why.c_str());
      exitCode = 1;
      break;
    }
    if (!o.expectDir.empty()) {
      const uint64_t differing = compareOutputs(o.expectDir, n, spec, figures.kept[n],
                                                o.tolerance, kMismatchLines, &mismatches);
      report.mismatches += differing;
      if (differing > 0) ++mismatchedRequests;
    }
  }
  for (const Mismatch& m : mismatches) {
    std::fprintf(stderr, "tulo_run: mismatch: request %llu, %s, offset %llu: expected %s, got %s\n",
                 static_cast<unsigned long long>(m.request), m.operand.c_str(),
                 static_cast<unsigned long long>(m.offset), m.expected.c_str(), m.got.c_str());
  }
  if (report.mismatches > 0) {
    std::fprintf(stderr, "tulo_run: %llu values differ from %s in %llu of %llu requests\n",
                 static_cast<unsigned long long>(report.mismatches), o.expectDir.c_str(),
                 static_cast<unsigned long long>(mismatchedRequests),
                 static_cast<unsigned long long>(settings.keep));
    exitCode = 1;
  }

  printReport(report);
  if (!o.outputDir.empty() && settings.keep > 0) {
    std::printf("tulo_run: outputs of %llu requests in %s\n",
                static_cast<unsigned long long>(settings.keep), o.outputDir.c_str());
  }
  if (!o.expectDir.empty() && report.mismatches == 0) {
    std::printf("tulo_run: outputs of %llu requests match %s\n",
                static_cast<unsigned long long>(settings.keep), o.expectDir.c_str());
  }
  if (!o.jsonFile.empty() && !writeJsonReport(report, o.jsonFile, &why)) {
    std::fprintf(stderr, "tulo_run: --json: %s\n", why.c_str());
    exitCode = 1;
  }
  if (!o.profileDir.empty() && !profile.reportTimeline(spec.modelId)) exitCode = 1;
  std::fflush(stdout);
  return exitCode;
}

}  // namespace run
}  // namespace tulo
