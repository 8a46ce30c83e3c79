/*
 * Reduces a run's raw timings to summary figures and puts them out as aligned text or as JSON.
 * Both writers use the same helpers, so their figures agree, except that peak RSS is read anew by
 * each call and may have grown in between. r.figures must point to the figures of the run before
 * either is called, as its default is null.
 */
#include "tools/run/report.h"

#include <sys/resource.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/common/tool_support.h"

namespace tulo {
namespace run {

namespace {

struct Steady {
  uint64_t count = 0;
  double avg = 0, min = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
};

// Works on a copy, because percentile sorts the vector it is given and the figures are const. With
// no samples it returns zeros before the division and before front() and back(), which need an
// element.
Steady steadyFigures(const RunFigures& f) {
  Steady s;
  std::vector<double> v = f.steadyUs;
  s.count = v.size();
  if (v.empty()) return s;
  double sum = 0;
  for (double x : v) sum += x;
  s.avg = sum / double(v.size());
  s.p50 = tools::percentile(&v, 0.50);  // sorts
  s.p90 = tools::percentile(&v, 0.90);
  s.p99 = tools::percentile(&v, 0.99);
  // The ends are the minimum and maximum only once percentile has sorted v, so these two lines
  // must stay below it.
  s.min = v.front();
  s.max = v.back();
  return s;
}

// An empty vector, as after a run without warm-up, gives 0 instead of 0/0.
double average(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / double(v.size());
}

// The high-water mark of the whole process since its start, so driver start and model open count
// as well.
uint64_t peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_maxrss);  // KiB on Linux
}

// Samples per wall-clock second: 500 samples in 2 s give 250. Requests that ExecuteTask refused
// leave no sample and so do not count, while those completed with an error do.
double throughput(const Report& r) {
  return r.figures->steadySeconds > 0 ? double(r.figures->steadyUs.size()) / r.figures->steadySeconds
                                      : 0;
}

// cpuUs covers all threads of the process, so the driver's host threads are included in the share
// of each request.
double cpuPerRequest(const Report& r) {
  return r.requests > 0 ? r.figures->cpuUs / double(r.requests) : 0;
}

}  // namespace

void printReport(const Report& r) {
  const RunFigures& f = *r.figures;
  const Steady s = steadyFigures(f);
  std::printf("tulo_run: %s, %s", r.model.c_str(), r.mode.c_str());
  // A blocking worker uses a single slot, so the depth is printed for queued runs only; the JSON
  // report carries it in either mode.
  if (r.mode == "queued") std::printf(", %d in flight per thread", r.inFlight);
  std::printf(", %d host thread%s\n", r.threads, r.threads == 1 ? "" : "s");
  std::printf("  init            %10.1f us   (driver Init)\n", r.initUs);
  std::printf("  open            %10.1f us   (OpenModel to its completion)\n", r.openUs);
  std::printf("  first request   %10.1f us\n", f.firstUs);
  std::printf("  warm-up         %10.1f us   average of %zu\n", average(f.warmupUs),
              f.warmupUs.size());
  std::printf("  steady state    %10llu requests: avg %.1f  min %.1f  p50 %.1f  p90 %.1f  "
              "p99 %.1f  max %.1f us\n",
              static_cast<unsigned long long>(s.count), s.avg, s.min, s.p50, s.p90, s.p99, s.max);
  std::printf("  throughput      %10.1f requests/s\n", throughput(r));
  std::printf("  CPU time        %10.1f us per request (process)\n", cpuPerRequest(r));
  std::printf("  peak RSS        %10llu KiB\n", static_cast<unsigned long long>(peakRssKiB()));
  std::printf("  device memory   %10llu bytes held by the open model\n",
              static_cast<unsigned long long>(r.deviceMemoryBytes));
  std::printf("  failures        %10llu", static_cast<unsigned long long>(r.failures));
  if (r.mismatches > 0) {
    std::printf("   mismatching values %llu", static_cast<unsigned long long>(r.mismatches));
  }
  std::printf("\n");
}

bool writeJsonReport(const Report& r, const std::string& path, std::string* why) {
  const RunFigures& f = *r.figures;
  const Steady s = steadyFigures(f);
  // ordered_json writes keys in the order they are added, so the assignments below set the order
  // in the file.
  nlohmann::ordered_json j;
  j["model"] = r.model;
  j["mode"] = r.mode;
  j["in_flight"] = r.inFlight;
  j["threads"] = r.threads;
  j["init_us"] = r.initUs;
  j["open_us"] = r.openUs;
  j["first_request_us"] = f.firstUs;
  j["warmup_requests"] = f.warmupUs.size();
  j["warmup_avg_us"] = average(f.warmupUs);
  j["steady"] = {{"count", s.count}, {"avg_us", s.avg},  {"min_us", s.min}, {"p50_us", s.p50},
                 {"p90_us", s.p90},  {"p99_us", s.p99}, {"max_us", s.max}};
  j["throughput_rps"] = throughput(r);
  j["cpu_us_per_request"] = cpuPerRequest(r);
  j["peak_rss_kib"] = peakRssKiB();
  j["device_memory_bytes"] = r.deviceMemoryBytes;
  j["requests"] = r.requests;
  j["failures"] = r.failures;
  j["mismatches"] = r.mismatches;
  const std::string text = j.dump(2) + "\n";
  return tools::writeFile(path, text.data(), text.size(), why);
}

}  // namespace run
}  // namespace tulo
