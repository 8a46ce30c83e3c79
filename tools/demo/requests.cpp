/*
 * Pushes requests through the driver in two ways and times each one. The completion functions
 * append to a single process-wide Reports under its mutex, and the two runners take entries out of
 * it, so the runs have to follow one another: overlapping, they would consume each other's
 * completions. Both runners fill a buffer set, submit it, pick up the reported result and compare
 * the output only when that result is 0.
 */
#include "tools/demo/requests.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace tulo {
namespace demo {

namespace {

using Clock = std::chrono::steady_clock;

// Also the number of buffer sets runQueued creates, since a set belongs to one request until its
// output is checked.
constexpr int kInFlight = 8;  // queued requests in flight at once

// A status line redrawn in place with carriage returns. It stays silent when standard output is
// not a terminal, so redirected output gets no control characters.
class Progress {
 public:
  Progress(const char* mode, int total) : kMode(mode), kTotal(total), mTty(isatty(1) != 0) {}
  void update(int done) {
    if (!mTty) return;
    auto now = Clock::now();
    // Limits redrawing to once per 100 ms; the final call is exempt because it has to wipe the
    // line.
    if (done != kTotal && now - mLast < std::chrono::milliseconds(100)) return;
    mLast = now;
    std::printf("\r  %-8s %d/%d requests", kMode, done, kTotal);
    // Blanks 40 columns, enough for a line such as "300/300 requests", which takes 27 with its
    // mode column.
    if (done == kTotal) std::printf("\r%*s\r", 40, "");
    std::fflush(stdout);
  }

 private:
  const char* kMode;
  const int kTotal;
  const bool mTty;
  Clock::time_point mLast{};
};

std::string describe(int result) { return "result " + std::to_string(result); }

}  // namespace

Reports& reports() {
  static Reports r;
  return r;
}

unsigned onOpen(void*, int result, int) {
  Reports& r = reports();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.opened = true;
  r.openResult = result;
  r.cv.notify_all();
  return 0;
}

// The pointer carries the request id as its value and is not dereferenced. The result is the third
// argument here, but the second in onOpen.
unsigned onRequest(void* requestId, int, int result) {
  Reports& r = reports();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.done.emplace_back(reinterpret_cast<uintptr_t>(requestId), result);
  r.cv.notify_all();
  return 0;
}

// Sends one request at a time and reuses the model's own buffer set. A request counts as a failure
// or as a mismatch, not both, and its latency is kept either way.
ModeResult runBlocking(ud::UserDriver* d, test::SampleModel& m, int n, uint64_t firstId) {
  const uint32_t modelId = m.model()->modelId;
  Reports& reported = reports();
  ModeResult r;
  r.name = "blocking";
  Progress progress(r.name, n);
  auto& set = m.buffers();
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    const uint64_t id = firstId + i;
    m.fillInput(static_cast<uint32_t>(id), &set);
    const auto t0 = Clock::now();
    int rc = d->ExecuteTask(m.subTask(), modelId, id, set, &onRequest, __TuloRequestOptions{1}, {});
    const auto t1 = Clock::now();
    ++r.requests;
    // There is no wait here: the completion is expected to have been filed by the time ExecuteTask
    // returns. If nothing was filed, -1 remains and the request fails even with a return of 0.
    int result = -1;
    {
      std::lock_guard<std::mutex> lock(reported.mutex);
      if (!reported.done.empty()) {
        result = reported.done.back().second;
        reported.done.clear();
      }
    }
    if (rc != 0 || result != 0) {
      ++r.failures;
      std::fprintf(stderr, "tulo_demo: blocking request %llu failed: return %d, %s\n",
                   static_cast<unsigned long long>(id), rc, describe(result).c_str());
    } else {
      std::string why;
      if (!m.checkResult(&why, &set)) {
        ++r.mismatches;
        std::fprintf(stderr, "tulo_demo: blocking request %llu: %s\n",
                     static_cast<unsigned long long>(id), why.c_str());
      }
    }
    // Covers the ExecuteTask call alone, while r.seconds also includes filling inputs and checking
    // outputs.
    r.latencyUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    progress.update(i + 1);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// Tops up the requests in flight, waits for one completion, matches it by id, checks its output
// and frees its set, then starts over. Completions may arrive in any order.
ModeResult runQueued(ud::UserDriver* d, test::SampleModel& m, int n, uint64_t firstId) {
  const uint32_t modelId = m.model()->modelId;
  Reports& reported = reports();
  ModeResult r;
  r.name = "queued";
  Progress progress(r.name, n);
  // Each request in flight has a buffer set of its own.
  std::vector<test::SampleModel::BufferSet*> sets;
  for (int i = 0; i < kInFlight; ++i) sets.push_back(&m.newBufferSet());
  std::vector<int> freeSets;
  // Pushed in descending order so that taking from the back hands out set 0 first.
  for (int i = kInFlight - 1; i >= 0; --i) freeSets.push_back(i);
  struct InFlight {
    int set;
    Clock::time_point start;
  };
  std::vector<std::pair<uint64_t, InFlight>> inFlight;
  int submitted = 0, finished = 0;
  const auto start = Clock::now();
  while (finished < n) {
    while (submitted < n && !freeSets.empty()) {
      const int s = freeSets.back();
      freeSets.pop_back();
      const uint64_t id = firstId + submitted;
      m.fillInput(static_cast<uint32_t>(id), sets[s]);
      // The clock starts before the submission, so the latency includes time spent inside
      // ExecuteTask.
      inFlight.push_back({id, InFlight{s, Clock::now()}});
      int rc = d->ExecuteTask(m.subTask(), modelId, id, *sets[s], &onRequest,
                              __TuloRequestOptions{0}, {});
      ++submitted;
      ++r.requests;
      if (rc != 0) {
        ++r.failures;
        ++finished;
        std::fprintf(stderr, "tulo_demo: queued request %llu refused: return %d\n",
                     static_cast<unsigned long long>(id), rc);
        // The refused request is still the last entry, as only this loop adds to inFlight.
        inFlight.pop_back();
        freeSets.push_back(s);
      }
    }
    std::pair<uint64_t, int> report;
    {
      std::unique_lock<std::mutex> lock(reported.mutex);
      // The predicate is tested before sleeping, so a completion filed earlier is not missed.
      // After a timeout all outstanding requests count as failures and r.requests may stay below
      // n.
      if (!reported.cv.wait_for(lock, std::chrono::seconds(10),
                                [&] { return !reported.done.empty(); })) {
        std::fprintf(stderr, "tulo_demo: no completion for 10 s, %zu requests in flight\n",
                     inFlight.size());
        r.failures += static_cast<int>(inFlight.size());
        break;
      }
      report = reported.done.front();
      reported.done.pop_front();
    }
    // Taken at pickup, so time a report spent queued behind earlier output checks is part of the
    // latency.
    const auto now = Clock::now();
    auto it = std::find_if(inFlight.begin(), inFlight.end(),
                           [&](const auto& f) { return f.first == report.first; });
    if (it == inFlight.end()) {
      ++r.failures;
      std::fprintf(stderr, "tulo_demo: completion for unknown request %llu\n",
                   static_cast<unsigned long long>(report.first));
      continue;
    }
    // Copied because the erase below invalidates the iterator.
    const InFlight f = it->second;
    inFlight.erase(it);
    ++finished;
    r.latencyUs.push_back(std::chrono::duration<double, std::micro>(now - f.start).count());
    if (report.second != 0) {
      ++r.failures;
      std::fprintf(stderr, "tulo_demo: queued request %llu failed: %s\n",
                   static_cast<unsigned long long>(report.first), describe(report.second).c_str());
    } else {
      std::string why;
      if (!m.checkResult(&why, sets[f.set])) {
        ++r.mismatches;
        std::fprintf(stderr, "tulo_demo: queued request %llu: %s\n",
                     static_cast<unsigned long long>(report.first), why.c_str());
      }
    }
    // From here the next top-up may overwrite this set, so its output must have been checked
    // already.
    freeSets.push_back(f.set);
    progress.update(finished);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

}  // namespace demo
}  // namespace tulo
