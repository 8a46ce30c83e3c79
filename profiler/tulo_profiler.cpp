/*
 * Pairs begin and end timestamps by position and reduces the finished runs of a name to one
 * latency figure. BEGIN appends to beginTimes and files the position under the name, END appends
 * to endTimes, and PRINT joins the two vectors through the filed positions before printTime
 * formats the result. Neither vector shrinks, so a position stays valid after its name is cleared.
 * The mutexes are held one at a time, except in END, which takes endMutex inside indexMutex.
 */
#include "profiler/tulo_profiler.h"

#include <stdio.h>

#include <algorithm>
#include <sstream>

namespace {

const char* const kNameNotFound = "Function Name is not found!!";
const char* const kNoRuns = "vector size is zero!!";

timeval wallClock() {
  timeval t{};
  gettimeofday(&t, nullptr);
  return t;
}

// Microseconds from `begin` to `end`. A wall clock that stepped back between
// the two gives 0 rather than a wrapped-around figure.
uint64_t latencyOf(const timeval& begin, const timeval& end) {
  // The fields are widened to signed 64 bits because the microsecond part may be negative: from 1
  // s 900000 us to 2 s 100000 us gives 1000000 - 800000 = 200000.
  const int64_t us =
      (static_cast<int64_t>(end.tv_sec) - static_cast<int64_t>(begin.tv_sec)) * 1000000 +
      (static_cast<int64_t>(end.tv_usec) - static_cast<int64_t>(begin.tv_usec));
  return us > 0 ? static_cast<uint64_t>(us) : 0u;
}

}  // namespace

TuloProfiler* TuloProfiler::getInstance() {
  static TuloProfiler instance;
  return &instance;
}

TuloProfiler::TuloProfiler(Clock clock) : clock(clock != nullptr ? clock : &wallClock) {}

timeval TuloProfiler::now() const { return clock(); }

void TuloProfiler::BEGIN(std::string name) {
  const timeval t = now();
  int32_t position;
  {
    // The push and the reading of its position share one lock, so two threads cannot get the same
    // position.
    tulo::MutexLock lock(beginMutex);
    beginTimes.push_back(t);
    position = static_cast<int32_t>(beginTimes.size() - 1);
  }
  tulo::MutexLock lock(indexMutex);
  funcIndices[name].push_back(position);
}

void TuloProfiler::END(std::string name) {
  tulo::MutexLock lock(indexMutex);
  // The name is only checked for existence and does not choose the slot. An unknown name returns
  // before anything is appended, since an extra end time would shift the pairing of later runs.
  if (funcIndices.find(name) == funcIndices.end()) {
    puts(kNameNotFound);
    return;
  }
  const timeval t = now();
  tulo::MutexLock endLock(endMutex);
  endTimes.push_back(t);
}

std::pair<std::string, std::string> TuloProfiler::PRINT(std::string name, std::string mode) {
  std::pair<std::string, std::string> result("0", "0");

  std::vector<int32_t> listed;
  {
    tulo::MutexLock lock(indexMutex);
    auto it = funcIndices.find(name);
    if (it == funcIndices.end()) {
      puts(kNameNotFound);
      return result;
    }
    listed = it->second;
  }

  // Only runs whose END has been recorded are measured; the others stay
  // listed for a later PRINT.
  std::vector<int32_t> done;
  std::vector<Run> runs;
  {
    tulo::MutexLock lock(endMutex);
    for (int32_t position : listed) {
      // With three end times recorded, positions 0 to 2 are finished and position 3 is still open.
      if (position >= 0 && static_cast<size_t>(position) < endTimes.size()) {
        done.push_back(position);
        runs.push_back(Run{timeval{}, endTimes[static_cast<size_t>(position)]});
      }
    }
  }
  if (done.empty()) {
    puts(kNoRuns);
    return result;
  }
  {
    tulo::MutexLock lock(beginMutex);
    for (size_t k = 0; k < done.size(); ++k) {
      // The begin time is there for any listed position, because BEGIN stores it before filing the
      // position.
      runs[k].begin = beginTimes[static_cast<size_t>(done[k])];
    }
  }

  const size_t n = runs.size();
  if (n == 1) {
    result = printTime(latencyOf(runs[0].begin, runs[0].end), name);
  } else if (mode == "BLOCKING") {
    uint64_t sum = 0;
    uint64_t smallest = UINT64_MAX;
    uint64_t largest = 0;
    for (const Run& run : runs) {
      const uint64_t latency = latencyOf(run.begin, run.end);
      sum += latency;
      smallest = std::min(smallest, latency);
      largest = std::max(largest, latency);
    }
    // Two runs are simply averaged, as dropping both extremes would leave a division by zero.
    // Latencies of 10, 20 and 60 give (90 - 10 - 60) / 1 = 20.
    const uint64_t value = n == 2 ? sum / 2 : (sum - smallest - largest) / (n - 2);
    result = printTime(value, name);
  } else if (mode == "NON-BLOCKING") {
    // One span covers all runs: three runs from a first begin at 0 to a last end at 30000 us give
    // 10000.
    result = printTime(latencyOf(runs.front().begin, runs.back().end) / n, name);
  }

  // Forget exactly the measured runs: runs that BEGIN listed meanwhile, and
  // runs still open, stay.
  std::sort(done.begin(), done.end());
  tulo::MutexLock lock(indexMutex);
  std::vector<int32_t>& pending = funcIndices[name];
  pending.erase(std::remove_if(pending.begin(), pending.end(),
                               [&done](int32_t position) {
                                 // The search needs the sorted order; threads may file positions
                                 // out of order, as BEGIN releases beginMutex before taking
                                 // indexMutex.
                                 return std::binary_search(done.begin(), done.end(), position);
                               }),
                pending.end());
  return result;
}

void TuloProfiler::CLEAR(std::string name) {
  tulo::MutexLock lock(indexMutex);
  auto it = funcIndices.find(name);
  if (it == funcIndices.end()) {
    puts(kNameNotFound);
    return;
  }
  // The name keeps its map entry, so END still accepts it and a run already begun still gets its
  // end slot.
  it->second.clear();
}

std::pair<std::string, std::string> printTime(unsigned long latencyUs, std::string name) {
  // 1234567 us splits into 1, 234 and 567 and prints as 1,234,567. Only the groups after the first
  // are zero-padded.
  const unsigned long s = latencyUs / 1000000;
  const unsigned long m = (latencyUs % 1000000) / 1000;
  const unsigned long u = latencyUs % 1000;

  char text[64];
  if (latencyUs >= 1000000) {
    snprintf(text, sizeof(text), "%lu,%03lu,%03lu", s, m, u);
  } else if (latencyUs >= 1000) {
    snprintf(text, sizeof(text), "%lu,%03lu", m, u);
  } else {
    snprintf(text, sizeof(text), "%lu", u);
  }
  std::pair<std::string, std::string> result(text, "0");

  // The latency text is the figure between the brackets, so one line form
  // serves all three magnitudes.
  if (name.find("ExecuteModel") != std::string::npos) {
    // 16000 us gives 1 / 0.016 = 62.5, returned as 62.5 but printed as 62.50.
    const double fps = 1 / (latencyUs / 1000000.0);
    std::ostringstream rate;
    rate << fps;
    result.second = rate.str();
    printf("%s() latency [ %s ] us, [ %.2lf ] fps\n", name.c_str(), text, fps);
  } else {
    printf("%s() latency [ %s ] us\n", name.c_str(), text);
  }
  return result;
}
