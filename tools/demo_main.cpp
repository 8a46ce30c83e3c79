// Demo runner: builds a sample model (a BGR->BGRX conversion on the CPU, a
// DSP graph on the host DSP simulator, a de-quantisation with softmax on the
// CPU), opens it through the driver, runs requests queued and blocking,
// checks every output against a reference computed here, closes, shuts down
// and prints a summary.
#include <android/log.h>
#include <dirent.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "profiler/halvec_nn_profiler.h"
#include "tests/support/sample_model.h"
#include "ud/dsp_user_driver.h"

namespace {

using Clock = std::chrono::steady_clock;

// The same id is used for the configuration, the requests, the close, the profile and the search
// for the timeline file.
constexpr uint32_t kModelId = 1;
// runQueued makes this many buffer sets, one for each request that can be out at a time.
constexpr int kInFlight = 8;  // queued requests in flight at once

// The defaults apply to whatever the command line leaves out. pixelsGiven tells a typed --pixels
// 1024 from the default of 1024, because the soak uses 64 unless a size was asked for.
struct Options {
  int requests = 300;
  bool queued = true;
  bool blocking = true;
  bool verbose = false;
  uint32_t pixels = 1024;
  bool pixelsGiven = false;
  int soakSeconds = 0;     // 0: the ordinary run
  std::string profileDir;  // empty: no profiling
};

// The defaults and limits in this text are written out by hand, so a change to Options, to the
// soak's 64 pixels or to main's exit statuses has to be made here as well.
void usage(FILE* out) {
  std::fprintf(out,
               "usage: tulo_demo [--requests N] [--mode queued|blocking|both] [--pixels P]\n"
               "                 [--soak SECONDS] [--profile DIR] [--verbose] [--help]\n"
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
               "  --profile DIR  profile the sample model with the driver's own stages: print\n"
               "                 the report table and write the timeline file into DIR\n"
               "  --verbose      show the driver's log (all levels) on standard error\n"
               "  --help         this text\n"
               "\n"
               "Exit status: 0 when every request succeeded with the right output, 1 otherwise,\n"
               "2 for bad options.\n");
}

// Fills `o` from the command line and returns false after printing a message for input it does not
// accept; main then exits with 2. Numeric options are range-checked as long before they are
// narrowed, so the casts cannot lose anything.
bool parse(int argc, char** argv, Options* o) {
  static const option kLong[] = {
      {"requests", required_argument, nullptr, 'n'}, {"mode", required_argument, nullptr, 'm'},
      {"pixels", required_argument, nullptr, 'p'},   {"verbose", no_argument, nullptr, 'v'},
      {"soak", required_argument, nullptr, 's'},     {"profile", required_argument, nullptr, 'P'},
      {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0}};
  int c;
  // Long options return the same letters as the short ones, so one switch serves both forms.
  while ((c = getopt_long(argc, argv, "n:m:p:s:P:vh", kLong, nullptr)) != -1) {
    char* end = nullptr;
    switch (c) {
      case 'n': {
        long v = std::strtol(optarg, &end, 10);
        // strtol leaves `end` at the first character it could not use, so "12x" is refused. An
        // empty argument gives 0 and fails the lower limit, and a number too large for long is
        // clamped and fails the upper one.
        if (*end != '\0' || v < 1 || v > 10000000) {
          std::fprintf(stderr, "tulo_demo: --requests takes a number from 1 to 10000000\n");
          return false;
        }
        o->requests = static_cast<int>(v);
        break;
      }
      case 'p': {
        long v = std::strtol(optarg, &end, 10);
        // The upper limit 1 << 20 is the 1048576 of the message. 1022 lies in the range but is
        // refused, as it leaves 2 when divided by 4.
        if (*end != '\0' || v < 4 || v > (1 << 20) || v % 4 != 0) {
          std::fprintf(stderr, "tulo_demo: --pixels takes a multiple of 4 up to 1048576\n");
          return false;
        }
        o->pixels = static_cast<uint32_t>(v);
        // Set even when the value equals the default, so that runSoak respects it.
        o->pixelsGiven = true;
        break;
      }
      case 's': {
        long v = std::strtol(optarg, &end, 10);
        // Seven days in seconds, 604800.
        if (*end != '\0' || v < 1 || v > 7 * 24 * 3600) {
          std::fprintf(stderr, "tulo_demo: --soak takes a number of seconds from 1 to 604800\n");
          return false;
        }
        o->soakSeconds = static_cast<int>(v);
        break;
      }
      case 'm':
        // Both modes start switched on, so naming one switches the other off and "both" changes
        // nothing.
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
        // An empty folder name is refused here because main reads an empty profileDir as no
        // profiling.
        if (o->profileDir.empty()) {
          std::fprintf(stderr, "tulo_demo: --profile takes a folder\n");
          return false;
        }
        break;
      case 'v':
        o->verbose = true;
        break;
      case 'h':
        // Asked-for help goes to standard output with status 0 and ends the program before later
        // options are read.
        usage(stdout);
        std::exit(0);
      default:
        // An unknown option or a missing argument prints the same text on standard error.
        usage(stderr);
        return false;
    }
  }
  // Whatever getopt_long leaves after the options is a stray word, as the program takes no
  // positional arguments.
  if (optind < argc) {
    std::fprintf(stderr, "tulo_demo: unexpected argument '%s'\n", argv[optind]);
    return false;
  }
  // Tested after the loop, so the order of the two options on the command line does not matter.
  if (!o->profileDir.empty() && o->soakSeconds > 0) {
    std::fprintf(stderr, "tulo_demo: --profile and --soak do not go together\n");
    return false;
  }
  return true;
}

// ---- profiling ----

// Bits of the profile output flags: 2 the report on standard output, 8 the
// timeline file, 16 the driver's own stages.
constexpr int kProfileOutput = 2 | 8 | 16;

// Switches the profiler on for this process through the property file the
// host build reads (TULO_PROPERTY_FILE): the lines of a file already named
// there, then the profile settings. False (with a message) when the folder or
// the file cannot be written.
bool enableProfiling(const std::string& dir) {
  // The folder has to exist already; it is not created here.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(dir.c_str(), W_OK) != 0) {
    std::fprintf(stderr, "tulo_demo: --profile: %s is not a writable folder\n", dir.c_str());
    return false;
  }
  std::string lines;
  // The variable is redirected below, so the settings of a file the user already named are carried
  // over into the new one.
  if (const char* existing = std::getenv("TULO_PROPERTY_FILE")) {
    if (FILE* in = std::fopen(existing, "r")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0) lines.append(buffer, n);
      std::fclose(in);
      // Ends an unterminated last line, which would otherwise merge with the setting added next.
      if (!lines.empty() && lines.back() != '\n') lines += '\n';
    }
  }
  lines += "vendor.qvr.profile=1\n";
  // The value written is 2 + 8 + 16 = 26.
  lines += "vendor.qvr.profile.out=" + std::to_string(kProfileOutput) + "\n";
  lines += "vendor.qvr.profile.trace.dir=" + dir + "\n";
  const std::string path = dir + "/tulo_demo_pid" + std::to_string(getpid()) + ".properties";
  FILE* out = std::fopen(path.c_str(), "w");
  // A short write counts as a failure, so that a cut-off settings file is not put into use.
  if (out == nullptr || std::fwrite(lines.data(), 1, lines.size(), out) != lines.size()) {
    std::fprintf(stderr, "tulo_demo: --profile: cannot write %s\n", path.c_str());
    if (out != nullptr) std::fclose(out);
    return false;
  }
  std::fclose(out);
  // The last argument 1 replaces an existing value. Being the last step, it is not reached after a
  // failure, and the environment then stays unchanged.
  setenv("TULO_PROPERTY_FILE", path.c_str(), 1);
  return true;
}

// The system id of this process's thread named `name`, or -1.
int threadNamed(const char* name) {
  // Walks the process's own tasks, one numbered folder per thread, and compares the name in each
  // comm file. If several threads share the name, the one read last is returned.
  int found = -1;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      // Zeroed for each entry, so a thread that ends before its comm can be read leaves an empty
      // name and not the previous one.
      char comm[64] = {};
      const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
      if (FILE* f = std::fopen(path.c_str(), "r")) {
        // The kernel ends the name with a newline, which would spoil the comparison.
        if (std::fgets(comm, sizeof(comm), f) != nullptr) comm[std::strcspn(comm, "\n")] = '\0';
        std::fclose(f);
      }
      // The folder's name is the thread's system id.
      if (std::strcmp(comm, name) == 0) found = std::atoi(e->d_name);
    }
    closedir(dir);
  }
  return found;
}

// The newest timeline file of `modelId` this process wrote into `dir`.
std::string newestTrace(const std::string& dir, uint32_t modelId) {
  // The file is recognised by this start of its name, built from the model id and this process's
  // id.
  const std::string prefix =
      "tulo_trace_model" + std::to_string(modelId) + "_pid" + std::to_string(getpid());
  std::string best;
  time_t bestTime = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      struct stat st;
      const std::string path = dir + "/" + name;
      // The first file that can be examined is accepted whatever its time. After that a file must
      // be at least as new, so the later entry wins a tie.
      if (stat(path.c_str(), &st) == 0 && (best.empty() || st.st_mtime >= bestTime)) {
        // Keeps the path with the folder, ready for printing.
        best = path;
        bestTime = st.st_mtime;
      }
    }
    closedir(d);
  }
  return best;
}

// What the driver reported back, from whichever thread.
struct Reports {
  // Guards the fields below, which the driver's callbacks write and the main thread reads.
  std::mutex mutex;
  std::condition_variable cv;
  // Tells that a report has come at all, since an openResult of 0 is both the starting value and
  // success.
  bool opened = false;
  int openResult = 0;
  // Filled at the back by onRequest. runQueued takes from the front and runBlocking empties it.
  std::deque<std::pair<uint64_t, int>> done;  // request id, result
} gReports;

unsigned onOpen(void*, int result, int) {
  std::lock_guard<std::mutex> lock(gReports.mutex);
  // Flag and result are set under one lock, so a waiter that sees opened also sees the matching
  // result.
  gReports.opened = true;
  gReports.openResult = result;
  gReports.cv.notify_all();
  return 0;
}

unsigned onRequest(void* requestId, int, int result) {
  std::lock_guard<std::mutex> lock(gReports.mutex);
  // The pointer carries the request id as its value and points at nothing to be read.
  gReports.done.emplace_back(reinterpret_cast<uintptr_t>(requestId), result);
  gReports.cv.notify_all();
  return 0;
}

// The outcome of one mode. A request is counted in failures when it was refused or reported an
// error, and in mismatches when it succeeded with an output that checkResult rejects; main adds
// the two.
struct ModeResult {
  const char* name;
  int requests = 0;
  int failures = 0;
  int mismatches = 0;
  // Microseconds per request. A refused queued request has no entry, so there can be fewer entries
  // than requests.
  std::vector<double> latencyUs;
  double seconds = 0;
};

// Draws a running count on one terminal line, and nothing at all when standard output goes
// elsewhere.
class Progress {
 public:
  Progress(const char* mode, int total) : kMode(mode), kTotal(total), mTty(isatty(1) != 0) {}
  void update(int done) {
    if (!mTty) return;
    auto now = Clock::now();
    // Redraws are at least 100 ms apart, which keeps the printing from weighing on the run. The
    // final count is exempt because it triggers the wiping.
    if (done != kTotal && now - mLast < std::chrono::milliseconds(100)) return;
    mLast = now;
    std::printf("\r  %-8s %d/%d requests", kMode, done, kTotal);
    // Forty blanks cover the longest line: with 10000000 requests it is 2 + 8 + 1 + 17 + 9 = 37
    // characters.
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

// Runs the requests one at a time on a single buffer set. Each must be finished when ExecuteTask
// returns, as the function takes the filed result without waiting for it.
ModeResult runBlocking(tulo::ud::UserDriver* d, tulo::test::SampleModel& m, int n,
                       uint64_t firstId) {
  ModeResult r;
  r.name = "blocking";
  Progress progress(r.name, n);
  auto& set = m.buffers();
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    const uint64_t id = firstId + i;
    m.fillInput(static_cast<uint32_t>(id), &set);
    const auto t0 = Clock::now();
    int rc =
        d->ExecuteTask(m.subTask(), kModelId, id, set, &onRequest, __TuloRequestOptions{1}, {});
    const auto t1 = Clock::now();
    ++r.requests;
    // A request without a filed result keeps -1 and is counted as failed.
    int reported = -1;
    {
      std::lock_guard<std::mutex> lock(gReports.mutex);
      if (!gReports.done.empty()) {
        reported = gReports.done.back().second;
        // Clearing the list makes sure that what the next request finds was filed after this one.
        gReports.done.clear();
      }
    }
    if (rc != 0 || reported != 0) {
      ++r.failures;
      std::fprintf(stderr, "tulo_demo: blocking request %llu failed: return %d, %s\n",
                   static_cast<unsigned long long>(id), rc, describe(reported).c_str());
    } else {
      std::string why;
      if (!m.checkResult(&why, &set)) {
        ++r.mismatches;
        std::fprintf(stderr, "tulo_demo: blocking request %llu: %s\n",
                     static_cast<unsigned long long>(id), why.c_str());
      }
    }
    // Both time points lie directly around ExecuteTask, so preparing the input and checking the
    // output stay out of the latency, though not out of the total seconds.
    r.latencyUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    progress.update(i + 1);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// Keeps up to eight requests out at a time. The inner loop submits while there is a free buffer
// set; then one completion is taken, matched by id and checked, and its set goes back for the next
// submission.
ModeResult runQueued(tulo::ud::UserDriver* d, tulo::test::SampleModel& m, int n, uint64_t firstId) {
  ModeResult r;
  r.name = "queued";
  Progress progress(r.name, n);
  // Each request in flight has a buffer set of its own.
  std::vector<tulo::test::SampleModel::BufferSet*> sets;
  for (int i = 0; i < kInFlight; ++i) sets.push_back(&m.newBufferSet());
  std::vector<int> freeSets;
  // Filled backwards so that pop_back hands out set 0 first, then set 1.
  for (int i = kInFlight - 1; i >= 0; --i) freeSets.push_back(i);
  // What must be remembered from submission to completion: which buffers to check and release, and
  // when the clock started.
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
      // Entered before ExecuteTask, so the measured time starts ahead of the submission.
      inFlight.push_back({id, InFlight{s, Clock::now()}});
      int rc = d->ExecuteTask(m.subTask(), kModelId, id, *sets[s], &onRequest,
                              __TuloRequestOptions{0}, {});
      ++submitted;
      ++r.requests;
      if (rc != 0) {
        ++r.failures;
        // A refused request gets no completion to wait for, so it is finished right here.
        ++finished;
        std::fprintf(stderr, "tulo_demo: queued request %llu refused: return %d\n",
                     static_cast<unsigned long long>(id), rc);
        // Undoes the entry pushed just before the call, which is still the last one.
        inFlight.pop_back();
        freeSets.push_back(s);
      }
    }
    std::pair<uint64_t, int> report;
    {
      std::unique_lock<std::mutex> lock(gReports.mutex);
      // The limit applies to each wait for a completion, not to the whole run.
      if (!gReports.cv.wait_for(lock, std::chrono::seconds(10),
                                [] { return !gReports.done.empty(); })) {
        std::fprintf(stderr, "tulo_demo: no completion for 10 s, %zu requests in flight\n",
                     inFlight.size());
        // The missing requests become failures and the mode ends early, with the figures gathered
        // so far.
        r.failures += static_cast<int>(inFlight.size());
        break;
      }
      // Copied out under the lock; the matching and checking happen after it is released, so
      // callbacks are not held up by them.
      report = gReports.done.front();
      gReports.done.pop_front();
    }
    const auto now = Clock::now();
    // Completions may come in another order than the submissions, so the entry is searched by id.
    // At most eight entries make a linear search cheap.
    auto it = std::find_if(inFlight.begin(), inFlight.end(),
                           [&](const auto& f) { return f.first == report.first; });
    if (it == inFlight.end()) {
      ++r.failures;
      std::fprintf(stderr, "tulo_demo: completion for unknown request %llu\n",
                   static_cast<unsigned long long>(report.first));
      // Counted as a failure but not as finished, since none of the requests being waited for has
      // completed.
      continue;
    }
    const InFlight f = it->second;
    inFlight.erase(it);
    ++finished;
    // Measured to the moment this thread picked up the report, so time spent in the list of
    // completions is included.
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
    // Must come after checkResult, because a free set may be refilled on the next pass.
    freeSets.push_back(f.set);
    progress.update(finished);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// Takes `v` by value, since sorting must not reorder the caller's latencies.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Picks a measured value without interpolating: for 300 values the median index is 0.5 * 299 +
  // 0.5 = 150.
  size_t k = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}


// ---- soak ----

// Resident memory of this process in KiB.
long residentKb() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  // -1 stands for an unknown size, here and when the line cannot be parsed.
  if (f == nullptr) return -1;
  long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  // Pages become KiB through the page size: 250 pages of 4096 bytes are 1000 KiB.
  return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// File descriptors this process has open.
int openFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    // Leaves out "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

// Reports of the soak, by request id and by model id, from any thread.
class SoakReports {
 public:
  static SoakReports& get() {
    // One object for the process, as the static callbacks have no other way to reach it.
    static SoakReports r;
    return r;
  }
  static unsigned onOpen(void* idAddress, int result, int) {
    SoakReports& r = get();
    std::lock_guard<std::mutex> lock(r.mMutex);
    // The open callback receives the address of the model id, so the id is read through the
    // pointer.
    r.mOpens[*static_cast<uint32_t*>(idAddress)] = result;
    r.mCv.notify_all();
    return 0;
  }
  static unsigned onRequest(void* requestId, int, int result) {
    SoakReports& r = get();
    std::lock_guard<std::mutex> lock(r.mMutex);
    // Stored by id so that each host thread can wait for its own request while others complete.
    r.mDone[reinterpret_cast<uintptr_t>(requestId)] = result;
    r.mCv.notify_all();
    return 0;
  }
  // The open result of `modelId`, waiting at most 10 s (-1000 on time-out).
  int takeOpen(uint32_t modelId) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate runs before the first sleep, so a report that came early is not missed.
    if (!mCv.wait_for(lock, std::chrono::seconds(10), [&] { return mOpens.count(modelId) != 0; }))
      return -1000;
    int result = mOpens[modelId];
    // Taken out because the model is opened again under the same id in the next round, which must
    // wait for a new report.
    mOpens.erase(modelId);
    return result;
  }
  // The result of request `id`, waiting at most 10 s (-1000 on time-out).
  int takeRequest(uint64_t id) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mCv.wait_for(lock, std::chrono::seconds(10), [&] { return mDone.count(id) != 0; }))
      return -1000;
    int result = mDone[id];
    // Each result is taken once; leaving it would make the map, and with it the resident memory,
    // grow with the run.
    mDone.erase(id);
    return result;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  std::map<uint32_t, int> mOpens;
  std::map<uint64_t, int> mDone;
};

// Shared by the three host threads of a round and added up over the rounds, hence atomic.
struct SoakCounts {
  std::atomic<long> queued{0}, blocking{0}, failures{0}, mismatches{0};
};

// One host thread's share of a round: `n` requests on one model, queued with
// `window` in flight (0: blocking only; -1: queued and blocking alternately).
void soakRequests(tulo::ud::UserDriver* d, tulo::test::SampleModel& m,
                  const std::vector<tulo::test::SampleModel::BufferSet*>& sets, int window, int n,
                  uint64_t firstId, SoakCounts* counts) {
  const uint32_t modelId = m.model()->modelId;
  auto check = [&](uint64_t id, int reported, const tulo::test::SampleModel::BufferSet* set) {
    std::string why;
    // A failed request has its output left unchecked, so it is not counted a second time as a
    // mismatch.
    if (reported != 0) {
      ++counts->failures;
      std::fprintf(stderr, "tulo_demo: soak request %llu of model %u: result %d\n",
                   static_cast<unsigned long long>(id), modelId, reported);
    } else if (!m.checkResult(&why, set)) {
      ++counts->mismatches;
      std::fprintf(stderr, "tulo_demo: soak request %llu of model %u: %s\n",
                   static_cast<unsigned long long>(id), modelId, why.c_str());
    }
  };
  auto blockingOne = [&](uint64_t id) {
    m.fillInput(static_cast<uint32_t>(id), sets[0]);
    int rc = d->ExecuteTask(m.subTask(), modelId, id, *sets[0], &SoakReports::onRequest,
                            __TuloRequestOptions{1}, {});
    ++counts->blocking;
    // The return code stands in for the result when the request was refused, which avoids waiting
    // 10 s for a report.
    check(id, rc != 0 ? rc : SoakReports::get().takeRequest(id), sets[0]);
  };
  if (window == 0) {
    for (int i = 0; i < n; ++i) blockingOne(firstId + i);
    return;
  }
  const size_t inFlight = window > 0 ? static_cast<size_t>(window) : 1;
  std::deque<std::pair<uint64_t, size_t>> pending;  // request id, buffer set
  for (int i = 0; i < n; ++i) {
    const uint64_t id = firstId + i;
    // Positions 1, 3, 5 and so on are blocking in this mode, the others queued.
    if (window < 0 && i % 2 == 1) {
      blockingOne(id);
      continue;
    }
    // The window is full, so the oldest request is settled before another is submitted.
    if (pending.size() == inFlight) {
      auto [doneId, set] = pending.front();
      pending.pop_front();
      check(doneId, SoakReports::get().takeRequest(doneId), sets[set]);
    }
    // The buffer set of the request `inFlight` places back is free again.
    const size_t set = window > 0 ? static_cast<size_t>(i) % inFlight : 0;
    m.fillInput(static_cast<uint32_t>(id), sets[set]);
    int rc = d->ExecuteTask(m.subTask(), modelId, id, *sets[set], &SoakReports::onRequest,
                            __TuloRequestOptions{0}, {});
    ++counts->queued;
    if (rc != 0) {
      check(id, rc, sets[set]);
    } else {
      pending.emplace_back(id, set);
    }
  }
  // Settles the requests still out when the loop ends; main's soak closes the models once the
  // threads have returned.
  for (auto [id, set] : pending) check(id, SoakReports::get().takeRequest(id), sets[set]);
}

// Repeats open, load and close for three models until the time is up, then prints the totals.
// Returns 0 when there was no failure, mismatch or failed open or close, and the descriptor count
// is the same as after the first round.
int runSoak(tulo::ud::UserDriver* d, const Options& o) {
  const uint32_t pixels = o.pixelsGiven ? o.pixels : 64;
  // Three models: custom operations on both sides, after only, none.
  std::vector<std::unique_ptr<tulo::test::SampleModel>> models;
  // One entry per model, in the order of creation: four in flight, blocking only, alternating.
  const int kWindow[] = {4, 0, -1};
  for (uint32_t k = 0; k < 3; ++k) {
    tulo::test::SampleConfig config;
    config.modelId = 21 + k;
    config.pixels = pixels;
    config.pre = k == 0;
    config.post = k <= 1;
    // The models get ids 21, 22 and 23 with the constants 3, 4 and 5.
    config.addConst = static_cast<uint8_t>(3 + k);
    models.push_back(std::make_unique<tulo::test::SampleModel>(config));
  }
  std::vector<std::vector<tulo::test::SampleModel::BufferSet*>> sets(3);
  for (size_t k = 0; k < 3; ++k) {
    // As many sets as the largest window needs, made before the rounds and used in all of them.
    for (int i = 0; i < 4; ++i) sets[k].push_back(&models[k]->newBufferSet());
  }

  constexpr int kPerRound = 2000;  // requests per model and round
  SoakCounts counts;
  long opens = 0, startKb = 0, startRequests = 0;
  int startFds = 0;
  int openFailures = 0;
  // Request ids run on across models and rounds, as SoakReports tells requests apart by id alone.
  uint64_t nextId = 1;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.soakSeconds);
  int round = 0;
  // The first round runs regardless of the clock, and a round once begun is completed, so the soak
  // can last longer than asked.
  for (; round == 0 || Clock::now() < end; ++round) {
    for (auto& m : models) {
      int rc = d->OpenModel(m->model(), &SoakReports::onOpen, TuloModelOptions{}, m->subTask());
      // Waits for the asynchronous report only if the call itself was accepted; otherwise the
      // return code is the error.
      if (rc == 0) rc = SoakReports::get().takeOpen(m->model()->modelId);
      ++opens;
      if (rc != 0) {
        ++openFailures;
        std::fprintf(stderr, "tulo_demo: soak open of model %u: %d\n", m->model()->modelId, rc);
      }
    }
    std::vector<std::thread> hosts;
    for (size_t k = 0; k < 3; ++k) {
      // std::thread copies its arguments, so nextId is fixed at its value now, while std::ref and
      // std::cref pass the model and its sets themselves.
      hosts.emplace_back(soakRequests, d, std::ref(*models[k]), std::cref(sets[k]), kWindow[k],
                         kPerRound, nextId, &counts);
      nextId += kPerRound;
    }
    // The models must not be closed while a host is still sending requests to them.
    for (auto& h : hosts) h.join();
    for (auto& m : models) {
      if (int rc = d->CloseModel(m->model()->modelId); rc != 0) {
        // Failed closes go into the same counter as failed opens; the summary prints them as one
        // number.
        ++openFailures;
        std::fprintf(stderr, "tulo_demo: soak close of model %u: %d\n", m->model()->modelId, rc);
      }
    }
    if (round == 0) {
      // After the first round everything has been touched once.
      startKb = residentKb();
      startFds = openFds();
      // Subtracted at the end, so the memory growth is shown against the requests made after the
      // first measurement. With a single round that number is 0.
      startRequests = counts.queued + counts.blocking;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long endKb = residentKb();
  const int endFds = openFds();
  const long requests = counts.queued + counts.blocking;
  const long bad = counts.failures + counts.mismatches + openFailures;
  std::printf("tulo_demo: soak of %.0f s, %u pixels, 3 models opened and closed %d times\n",
              seconds, pixels, round);
  std::printf("  requests      %ld (queued %ld, blocking %ld), %.0f/s\n", requests,
              counts.queued.load(), counts.blocking.load(), requests / seconds);
  std::printf("  failures      %ld requests, %ld mismatches, %d opens or closes\n",
              counts.failures.load(), counts.mismatches.load(), openFailures);
  std::printf("  resident      %ld KiB after the first round, %ld KiB at the end (%+ld KiB over "
              "%ld requests)\n",
              startKb, endKb, endKb - startKb, requests - startRequests);
  std::printf("  open fds      %d after the first round, %d at the end\n", startFds, endFds);
  // Descriptors must match exactly. The resident size takes no part in the verdict, as it is only
  // reported.
  const bool fdsFlat = endFds == startFds;
  std::printf("tulo_demo: soak %s\n", bad == 0 && fdsFlat ? "ok" : "FAILED");
  (void)opens;
  return bad == 0 && fdsFlat ? 0 : 1;
}
}  // namespace

// Chooses between the soak and the ordinary run. Status 2 stands for bad options or an unusable
// profile folder, 1 for a failure of the driver, a request or the timeline, and 0 for success. The
// architecture variable is set without overwriting, so a value already in the environment stays in
// force.
int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) return 2;
  // Set before the driver is first used, so its start is covered by the choice too.
  __android_log_set_minimum_priority(o.verbose ? ANDROID_LOG_DEBUG : ANDROID_LOG_SILENT);
  // The DSP simulator reads its architecture from the environment, as a
  // device's access layer does.
  setenv("IVO_DSP_ARCH", "host-simulator", 0);

  if (o.soakSeconds > 0) {
    tulo::ud::UserDriver* d = tulo::ud::DspUserDriver::getInstanceDSP();
    if (int rc = d->Init(); rc != 0) {
      std::fprintf(stderr, "tulo_demo: Init failed: %d\n", rc);
      return 1;
    }
    int exitCode = runSoak(d, o);
    // Shutdown is called whatever the soak returned, and its failure turns a good result into 1.
    if (int rc = d->Shutdown(); rc != 0) {
      std::fprintf(stderr, "tulo_demo: Shutdown failed: %d\n", rc);
      exitCode = 1;
    }
    return exitCode;
  }

  const bool profiling = !o.profileDir.empty();
  // Comes before Init, so the property file is in place when the driver and the profiler start up.
  if (profiling && !enableProfiling(o.profileDir)) return 2;

  tulo::test::SampleConfig config;
  config.modelId = kModelId;
  config.pixels = o.pixels;
  // The sample model gets its custom CPU operation on both sides of the graph.
  config.pre = config.post = true;
  tulo::test::SampleModel model(config);

  tulo::ud::UserDriver* d = tulo::ud::DspUserDriver::getInstanceDSP();
  if (int rc = d->Init(); rc != 0) {
    std::fprintf(stderr, "tulo_demo: Init failed: %d\n", rc);
    return 1;
  }
  int exitCode = 0;
  // The model's watcher exists before the open, so the open is profiled too.
  if (profiling) StartProfiler start(kModelId);
  if (int rc = d->OpenModel(model.model(), &onOpen, TuloModelOptions{}, model.subTask()); rc != 0) {
    std::fprintf(stderr, "tulo_demo: OpenModel failed: %d\n", rc);
    d->Shutdown();
    return 1;
  }
  {
    std::unique_lock<std::mutex> lock(gReports.mutex);
    // A zero return from OpenModel does not settle the open; its result arrives through onOpen,
    // possibly on another thread.
    if (!gReports.cv.wait_for(lock, std::chrono::seconds(10), [] { return gReports.opened; }) ||
        gReports.openResult != 0) {
      std::fprintf(stderr, "tulo_demo: the model did not open on the DSP (%d)\n",
                   gReports.openResult);
      // A late onOpen would need this mutex, so it is not held while the driver shuts down.
      lock.unlock();
      d->Shutdown();
      return 1;
    }
  }

  std::vector<ModeResult> results;
  if (o.queued) results.push_back(runQueued(d, model, o.requests, 1));
  // Queued ids end at 10000000 at the latest, the limit of --requests, so ids from 1000000000 on
  // cannot meet them.
  if (o.blocking) results.push_back(runBlocking(d, model, o.requests, 1000000000ull));

  if (int rc = d->CloseModel(kModelId); rc != 0) {
    std::fprintf(stderr, "tulo_demo: CloseModel failed: %d\n", rc);
    // The run goes on after a failed close, so the driver is still shut down and the summary
    // printed.
    exitCode = 1;
  }
  std::string threads;
  if (profiling) {
    // The timeline names threads by their system ids.
    threads = "host " + std::to_string(gettid());
    // Looked up before Shutdown, while the driver's threads can still be expected to exist. A name
    // that is not found is listed as -1.
    for (const char* name : {"tulo_DOTR", "tulo_DETR", "tulo_DDTR"}) {
      threads += std::string(", ") + name + " " + std::to_string(threadNamed(name));
    }
    std::printf("tulo_demo: profile of the sample model (the driver's stages are the ud.* rows)\n");
    // Pushes the heading out before the profiler prints its table.
    std::fflush(stdout);
    FinishProfiler finish(kModelId);  // prints the report when it goes
  }
  if (int rc = d->Shutdown(); rc != 0) {
    std::fprintf(stderr, "tulo_demo: Shutdown failed: %d\n", rc);
    exitCode = 1;
  }

  std::printf(
      "tulo_demo: sample model, %u pixels: BGR->BGRX (CPU), DSP graph (simulator), "
      "dequantise+softmax (CPU)\n",
      o.pixels);
  std::printf("%-9s %9s %9s %11s %11s %11s %13s\n", "mode", "requests", "failures", "mismatches",
              "p50 (us)", "p99 (us)", "requests/s");
  int requests = 0, bad = 0;
  for (const ModeResult& r : results) {
    // The percentiles are 0 for a mode without latencies, and the rate is 0 if no time was
    // measured.
    std::printf("%-9s %9d %9d %11d %11.1f %11.1f %13.0f\n", r.name, r.requests, r.failures,
                r.mismatches, percentile(r.latencyUs, 0.50), percentile(r.latencyUs, 0.99),
                r.seconds > 0 ? r.requests / r.seconds : 0.0);
    requests += r.requests;
    bad += r.failures + r.mismatches;
  }
  // One failed or mismatched request is enough to fail the whole run.
  if (bad != 0) exitCode = 1;
  if (profiling) {
    // Searched after the profile is finished and the driver shut down. A missing file fails the
    // run even when the requests were fine.
    const std::string trace = newestTrace(o.profileDir, kModelId);
    if (trace.empty()) {
      std::fprintf(stderr, "tulo_demo: no timeline file was written into %s\n",
                   o.profileDir.c_str());
      exitCode = 1;
    } else {
      std::printf("tulo_demo: timeline: %s\n", trace.c_str());
      std::printf("tulo_demo: open it in the Perfetto UI (https://ui.perfetto.dev, \"Open trace "
                  "file\") or in chrome://tracing (\"Load\"); threads: %s\n",
                  threads.c_str());
    }
  }
  std::printf("tulo_demo: %d requests, %d failed or mismatched: %s\n", requests, bad,
              exitCode == 0 ? "ok" : "FAILED");
  return exitCode;
}
