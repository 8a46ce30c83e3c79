/*
 * Drives a model through the DSP driver and gathers timings, failures and kept outputs.
 * DriverSession starts the driver and opens the model, BufferSets prepares operand memory, and
 * runRequests then runs an optional single-threaded warm-up followed by the measured phase. In a
 * phase, workers claim request numbers from a shared Phase, fill a buffer set and call
 * ExecuteTask, while onRequest routes each completion to the channel of the thread named in the
 * request id. Callers must provide a buffer set for each slot of each thread and stay within
 * kMaxThreads.
 */
#include "tools/run/run.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "host/osal/include/tulo_osal_test.h"
#include "ud/dsp_user_driver.h"

namespace tulo {
namespace run {

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

constexpr int kMaxThreads = 64;
// Caps the stored lines, not the count: failures beyond it still raise the total.
constexpr size_t kFailureLines = 5;

// What the driver reported back, from whichever thread. The reports outlive
// every run: a completion may come while a session closes.
struct OpenReport {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int result = 0;
  Clock::time_point at;
};
OpenReport& openReport() {
  static OpenReport r;
  return r;
}

// Takes the time inside the callback, so the open time leaves out how long the waiting thread
// needs to wake up.
unsigned onOpen(void*, int result, int) {
  OpenReport& r = openReport();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.done = true;
  r.result = result;
  r.at = Clock::now();
  r.cv.notify_all();
  return 0;
}

struct Completion {
  uint64_t id;
  int result;
  Clock::time_point at;
};

// One per host thread; a request id carries its thread in bits 32 and up.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Completion> done;
};
Channel* channels() {
  static Channel c[kMaxThreads];
  return c;
}

// Thread 2 with request 5 gives 0x300000005. Adding 1 to the thread keeps the upper half nonzero,
// and the mask keeps a large n from spilling into the thread bits. The id holds only the low 32
// bits of n, so callers keep the full number themselves.
uint64_t requestId(int thread, uint64_t n) { return (uint64_t(thread) + 1) << 32 | (n & 0xffffffffu); }

unsigned onRequest(void* id, int, int result) {
  const uint64_t value = reinterpret_cast<uintptr_t>(id);
  // An id with an empty upper half wraps around to the largest uint64_t here, so the range test
  // below drops it together with threads that are too high.
  const uint64_t thread = (value >> 32) - 1;
  if (thread >= uint64_t{kMaxThreads}) return 0;
  Channel& c = channels()[thread];
  std::lock_guard<std::mutex> lock(c.mutex);
  c.done.push_back(Completion{value, result, Clock::now()});
  c.cv.notify_all();
  return 0;
}

// User plus system time of all threads in the process. Only the difference of two readings is of
// use: 2 s and 500 us read as 2000500.
double cpuMicroseconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// One phase of the run: who claims the next request, when it ends.
struct Phase {
  bool measured = false;
  uint64_t limit = 0;  // requests; UINT64_MAX with a deadline
  Clock::time_point deadline = Clock::time_point::max();
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> completed{0};

  // The deadline is tested before a number is taken, so request numbers stay without gaps. next
  // may run past limit, as each worker takes one number too many before it stops; with limit 100
  // the numbers handed out are 0 to 99. Requests claimed before the deadline are still awaited
  // after it.
  bool claim(uint64_t* n) {
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return false;
    const uint64_t v = next.fetch_add(1);
    if (v >= limit) return false;
    *n = v;
    return true;
  }
};

struct Sample {
  uint64_t n;
  double us;
};

// What one host thread does in one phase.
class Worker {
 public:
  Worker(int thread, DriverSession& session, host::BuiltModel& model, const ModelSpec& modelSpec,
         BufferSets& sets, const Inputs& inputs, const RunSettings& settings, Phase& phase,
         RunFigures* figures, std::mutex* figuresMutex)
      : kThread(thread), mSession(session), mModel(model), mSpec(modelSpec), mSets(sets),
        mInputs(inputs), mSettings(settings), mPhase(phase), mFigures(figures),
        mFiguresMutex(figuresMutex) {}

  void run() {
    if (mSettings.blocking) {
      runBlocking();
    } else {
      runQueued();
    }
  }
  const std::vector<Sample>& samples() const { return mSamples; }

 private:
  // Gives each slot of each thread a set of its own, so no two requests in flight share memory.
  // With 4 in flight, slot 1 of thread 2 is set 2 * 4 + 1 = 9.
  std::map<int, __TuloBuffer*>& slot(int s) {
    const int slots = mSettings.blocking ? 1 : mSettings.inFlight;
    return mSets.set(static_cast<size_t>(kThread * slots + s));
  }

  // Inputs are found by position k and buffers by operand id. The copy takes its length from the
  // data, so each input's data must fit its operand's buffer.
  void fillInputs(std::map<int, __TuloBuffer*>& set, uint64_t n) {
    for (size_t k = 0; k < mSpec.inputs.size(); ++k) {
      const std::vector<uint8_t>& data = mInputs.data(n, k);
      std::memcpy(set.at(mSpec.inputs[k])->addr, data.data(), data.size());
    }
  }

  // Takes the figures mutex itself, so it must not be called with that mutex held.
  void failure(const std::string& line) {
    std::lock_guard<std::mutex> lock(*mFiguresMutex);
    ++mFigures->failures;
    if (mFigures->failureLines.size() < kFailureLines) mFigures->failureLines.push_back(line);
  }

  std::string what(uint64_t n) const {
    return std::string(mPhase.measured ? "request " : "warm-up request ") + std::to_string(n);
  }

  void finished(uint64_t n, std::map<int, __TuloBuffer*>& set, int result, double us) {
    // The sample is recorded before the result is looked at, so a request that completed with an
    // error still counts in the timings.
    mSamples.push_back(Sample{n, us});
    mPhase.completed.fetch_add(1, std::memory_order_relaxed);
    if (result != 0) {
      failure(what(n) + " failed: the driver reported " + std::to_string(result));
      return;
    }
    if (mPhase.measured && n < mSettings.keep) {
      // No lock is needed because runRequests sizes kept before the threads start and a number is
      // claimed once. The bytes are copied since the buffer set is reused by a later request.
      RequestOutputs& out = mFigures->kept[n];  // each n is one thread's
      out.clear();
      for (int id : mSpec.outputs) {
        const __TuloBuffer* b = set.at(id);
        const uint8_t* p = static_cast<const uint8_t*>(b->addr);
        out.emplace_back(p, p + b->size);
      }
      // Set last and only on success, so a failed request, or one that did not run, keeps its 0.
      mFigures->keptOk[n] = 1;
    }
  }

  // With wait false it only polls. With wait true it returns false after kWatchdogSeconds without
  // a completion; one that arrived before the wait is seen at once, because the predicate is
  // tested first.
  bool takeCompletion(Completion* c, bool wait) {
    Channel& ch = channels()[kThread];
    std::unique_lock<std::mutex> lock(ch.mutex);
    if (wait && !ch.cv.wait_for(lock, std::chrono::seconds(kWatchdogSeconds),
                                [&] { return !ch.done.empty(); })) {
      return false;
    }
    if (ch.done.empty()) return false;
    *c = ch.done.front();
    ch.done.pop_front();
    return true;
  }

  // Expects the completion to be in the channel by the time ExecuteTask returns, so it polls
  // instead of waiting. The time is that of the call itself, without the filling of the inputs.
  void runBlocking() {
    auto& set = slot(0);
    const __TuloRequestOptions options{1};
    uint64_t n = 0;
    while (mPhase.claim(&n)) {
      fillInputs(set, n);
      const uint64_t id = requestId(kThread, n);
      const auto t0 = Clock::now();
      const int rc = mSession.driver()->ExecuteTask(&mModel.subTask, mSession.modelId(), id, set,
                                                    &onRequest, options, {});
      const auto t1 = Clock::now();
      Completion c{};
      // Taken before rc is examined, so that a completion reported along with a refusal is not
      // left for the next request to find.
      const bool reported = takeCompletion(&c, false);
      if (rc != 0) {
        failure(what(n) + " refused: ExecuteTask returned " + std::to_string(rc));
        mPhase.completed.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (!reported || c.id != id) {
        failure(what(n) + ": no completion reached the host");
        mPhase.completed.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      finished(n, set, c.result, microseconds(t1 - t0));
    }
  }

  // Keeps up to inFlight requests going: it fills every free slot, then waits for one completion,
  // which frees a slot again. Once claiming ends, it drains what is still in flight, so no
  // completion of this phase is left to be mistaken for one of the next, whose ids start over.
  void runQueued() {
    struct InFlight {
      uint64_t id;
      uint64_t n;
      int slot;
      Clock::time_point start;
    };
    const __TuloRequestOptions options{0};
    std::vector<int> free;
    // Pushed in descending order, so the first slot taken from the back is 0.
    for (int s = mSettings.inFlight - 1; s >= 0; --s) free.push_back(s);
    std::vector<InFlight> inFlight;
    bool claiming = true;
    while (true) {
      uint64_t n = 0;
      while (claiming && !free.empty()) {
        if (!mPhase.claim(&n)) {
          claiming = false;
          break;
        }
        const int s = free.back();
        free.pop_back();
        auto& set = slot(s);
        fillInputs(set, n);
        const uint64_t id = requestId(kThread, n);
        // Recorded before the call because the start time must precede it; the completion may
        // arrive on another thread before ExecuteTask returns. Only this thread changes the
        // vector, so a refusal can undo the entry with pop_back.
        inFlight.push_back(InFlight{id, n, s, Clock::now()});
        const int rc = mSession.driver()->ExecuteTask(&mModel.subTask, mSession.modelId(), id,
                                                      set, &onRequest, options, {});
        if (rc != 0) {
          inFlight.pop_back();
          free.push_back(s);
          failure(what(n) + " refused: ExecuteTask returned " + std::to_string(rc));
          mPhase.completed.fetch_add(1, std::memory_order_relaxed);
        }
      }
      if (inFlight.empty()) {
        if (!claiming) return;
        continue;
      }
      Completion c{};
      if (!takeCompletion(&c, true)) {
        // Counts everything in flight as failed at once and adds its line even when kFailureLines
        // is reached. The slots are not reused, as the driver may still hold their buffers.
        std::lock_guard<std::mutex> lock(*mFiguresMutex);
        mFigures->stuck = true;
        mFigures->failures += inFlight.size();
        mFigures->failureLines.push_back(
            "host thread " + std::to_string(kThread) + ": no completion for " +
            std::to_string(kWatchdogSeconds) + " s, " + std::to_string(inFlight.size()) +
            " requests in flight (the first: " + what(inFlight.front().n) + ")");
        return;
      }
      // Completions may come in another order than the requests were sent, so they are matched by
      // id.
      auto it = std::find_if(inFlight.begin(), inFlight.end(),
                             [&](const InFlight& f) { return f.id == c.id; });
      if (it == inFlight.end()) {
        failure("a completion for request id " + std::to_string(c.id) +
                " that this thread has not in flight");
        continue;
      }
      const InFlight f = *it;
      inFlight.erase(it);
      finished(f.n, slot(f.slot), c.result, microseconds(c.at - f.start));
      // The slot is freed only after finished has copied the outputs; freed earlier, the next
      // inputs could go into buffers still being read.
      free.push_back(f.slot);
    }
  }

  const int kThread;
  DriverSession& mSession;
  host::BuiltModel& mModel;
  const ModelSpec& mSpec;
  BufferSets& mSets;
  const Inputs& mInputs;
  const RunSettings& mSettings;
  Phase& mPhase;
  RunFigures* mFigures;
  std::mutex* mFiguresMutex;
  std::vector<Sample> mSamples;
};

// A progress line on a terminal, for runs over a second.
class Progress {
 public:
  // Starts the thread only if standard error is a terminal; otherwise the object does nothing and
  // the destructor returns at once.
  Progress(const Phase& phase, const RunSettings& settings)
      : mPhase(phase), mSettings(settings), mStart(Clock::now()) {
    if (isatty(STDERR_FILENO) != 0) mThread = std::thread([this] { loop(); });
  }
  ~Progress() {
    if (!mThread.joinable()) return;
    {
      // mStop changes under the mutex so that loop cannot miss it between testing the flag and
      // going to sleep. After the join, mShown can be read without the lock.
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
    }
    mCv.notify_all();
    mThread.join();
    if (mShown) std::fprintf(stderr, "\r%60s\r", "");
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mMutex);
    // wait_for returns false on each 250 ms timeout, which leads to an update, and true once mStop
    // is set, which ends the loop.
    while (!mCv.wait_for(lock, std::chrono::milliseconds(250), [&] { return mStop; })) {
      const double seconds = std::chrono::duration<double>(Clock::now() - mStart).count();
      if (seconds < 1) continue;
      const unsigned long long done = mPhase.completed.load(std::memory_order_relaxed);
      if (mSettings.requests > 0) {
        std::fprintf(stderr, "\rtulo_run: %llu/%llu requests", done,
                     static_cast<unsigned long long>(mSettings.requests));
      } else {
        std::fprintf(stderr, "\rtulo_run: %llu requests, %.0f/%.0f s", done, seconds,
                     mSettings.duration);
      }
      mShown = true;
    }
  }

  const Phase& mPhase;
  const RunSettings& mSettings;
  const Clock::time_point mStart;
  std::mutex mMutex;
  std::condition_variable mCv;
  bool mStop = false;
  bool mShown = false;
  std::thread mThread;
};

void runPhase(DriverSession& session, host::BuiltModel& model, const ModelSpec& spec,
              BufferSets& sets, const Inputs& inputs, const RunSettings& settings, Phase& phase,
              int threads, RunFigures* figures, std::vector<Sample>* samples) {
  // Can live on the stack because the workers have finished before this function returns.
  std::mutex figuresMutex;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    workers.push_back(std::make_unique<Worker>(t, session, model, spec, sets, inputs, settings,
                                               phase, figures, &figuresMutex));
  }
  // A single worker runs on the calling thread, which spares starting one.
  if (threads == 1) {
    workers[0]->run();
  } else {
    std::vector<std::thread> running;
    for (auto& w : workers) running.emplace_back([&w] { w->run(); });
    for (std::thread& t : running) t.join();
  }
  for (auto& w : workers) samples->insert(samples->end(), w->samples().begin(), w->samples().end());
  // Threads finish in any order; sorting by request number puts request 0 first if it has a
  // sample, which runRequests relies on.
  std::sort(samples->begin(), samples->end(),
            [](const Sample& a, const Sample& b) { return a.n < b.n; });
}

}  // namespace

DriverSession::DriverSession() : mDriver(ud::DspUserDriver::getInstanceDSP()) {}

DriverSession::~DriverSession() {
  std::string ignored;
  finish(&ignored);
}

bool DriverSession::init(double* us, std::string* why) {
  const auto t0 = Clock::now();
  const int rc = mDriver->Init();
  *us = microseconds(Clock::now() - t0);
  if (rc != 0) {
    *why = "the driver did not start: Init returned " + std::to_string(rc);
    return false;
  }
  // Set only after Init succeeded, so finish does not shut down a driver that did not start.
  mStarted = true;
  return true;
}

bool DriverSession::open(host::BuiltModel& model, int32_t mode, double* us, uint64_t* deviceBytes,
                         std::string* why) {
  OpenReport& report = openReport();
  {
    std::lock_guard<std::mutex> lock(report.mutex);
    // Cleared before OpenModel, since the callback may come before that call returns; clearing it
    // afterwards could erase the report and leave the wait to time out.
    report.done = false;
  }
  const uint64_t before = forTest_tulo_mem_live_bytes();
  TuloModelOptions options{};
  options.modePreference = static_cast<ModePreference>(mode);
  mModelId = model.model->modelId;
  const auto t0 = Clock::now();
  const int rc = mDriver->OpenModel(model.model.get(), &onOpen, options, &model.subTask);
  if (rc != 0) {
    *why = "the driver refused the model: OpenModel returned " + std::to_string(rc) +
           " (its log line above says why)";
    return false;
  }
  // From here the driver holds a record of the model, which a close removes.
  mModelOpen = true;
  std::unique_lock<std::mutex> lock(report.mutex);
  // A timeout or a refusal reported by the DSP leaves mModelOpen set, so finish still closes the
  // model.
  if (!report.cv.wait_for(lock, std::chrono::seconds(kWatchdogSeconds),
                          [&] { return report.done; })) {
    *why = "the model's open did not complete within " + std::to_string(kWatchdogSeconds) + " s";
    return false;
  }
  *us = microseconds(report.at - t0);
  if (report.result != 0) {
    *why = "the DSP refused the model: its open completed with " + std::to_string(report.result) +
           " (its log line above says why)";
    return false;
  }
  const uint64_t after = forTest_tulo_mem_live_bytes();
  *deviceBytes = after > before ? after - before : 0;
  return true;
}

// Closes the model before shutting the driver down, and tries the shutdown even if the close
// failed; why keeps the first error. Each flag is cleared before its call, so a second finish,
// such as the one from the destructor, repeats nothing.
bool DriverSession::finish(std::string* why) {
  bool ok = true;
  if (mModelOpen) {
    mModelOpen = false;
    if (const int rc = mDriver->CloseModel(mModelId); rc != 0) {
      *why = "CloseModel returned " + std::to_string(rc);
      ok = false;
    }
  }
  if (mStarted) {
    mStarted = false;
    if (const int rc = mDriver->Shutdown(); rc != 0) {
      if (ok) *why = "Shutdown returned " + std::to_string(rc);
      ok = false;
    }
  }
  return ok;
}

bool BufferSets::make(host::BuiltModel& model, const ModelSpec& spec, size_t count,
                      std::string* why) {
  for (size_t i = 0; i < count; ++i) {
    // Starts as a copy of the model's map, so it points to the model's buffers until the loop
    // below replaces the entry of each operand in the spec.
    auto set = std::make_unique<std::map<int, __TuloBuffer*>>(model.buffers);
    // The first set is the model's own buffers.
    if (i > 0) {
      for (const OperandSpec& o : spec.operands) {
        void* addr = model.model->memoryManager->AllocateBuffer(o.size);
        if (addr == nullptr) {
          *why = "no device memory for the buffers of request slot " + std::to_string(i);
          return false;
        }
        // Each descriptor has its own heap object, so the pointers held in the sets stay valid
        // when mBuffers grows.
        mBuffers.push_back(std::make_unique<__TuloBuffer>(__TuloBuffer{addr, o.size}));
        (*set)[o.id] = mBuffers.back().get();
      }
    }
    mSets.push_back(std::move(set));
  }
  return true;
}

void runRequests(DriverSession& session, host::BuiltModel& model, const ModelSpec& spec,
                 BufferSets& sets, const Inputs& inputs, const RunSettings& settings,
                 RunFigures* figures) {
  // Removes completions left over from an earlier run, whose ids could equal those of this one.
  for (int t = 0; t < kMaxThreads; ++t) {
    std::lock_guard<std::mutex> lock(channels()[t].mutex);
    channels()[t].done.clear();
  }
  figures->kept.assign(settings.keep, RequestOutputs{});
  figures->keptOk.assign(settings.keep, 0);
  std::vector<Sample> warm, steady;
  if (settings.warmup > 0) {
    Phase phase;
    phase.limit = settings.warmup;
    runPhase(session, model, spec, sets, inputs, settings, phase, 1, figures, &warm);
    // A stuck warm-up ends the run here: a late completion could otherwise pass for the measured
    // request with the same id.
    if (figures->stuck) return;
  }
  Phase phase;
  phase.measured = true;
  phase.limit = settings.requests > 0 ? settings.requests : UINT64_MAX;
  const double cpu0 = cpuMicroseconds();
  const auto t0 = Clock::now();
  if (settings.requests == 0) {
    // The cast is needed because a duration in double seconds does not convert by itself to the
    // clock's integer ticks.
    phase.deadline = t0 + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(settings.duration));
  }
  {
    Progress progress(phase, settings);
    runPhase(session, model, spec, sets, inputs, settings, phase, settings.threads, figures,
             &steady);
  }
  // Read after all workers are done, so the time includes draining the requests still in flight at
  // the deadline.
  figures->steadySeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  figures->cpuUs = cpuMicroseconds() - cpu0;
  for (const Sample& s : warm) figures->warmupUs.push_back(s.us);
  for (const Sample& s : steady) figures->steadyUs.push_back(s.us);
  // The first request is number 0 of the warm-up, or of the measured phase if the warm-up has no
  // sample for it. A refused request has no sample, so the test of n keeps a later one from being
  // reported as the first.
  if (!warm.empty() && warm.front().n == 0) {
    figures->firstUs = warm.front().us;
  } else if (!steady.empty() && steady.front().n == 0) {
    figures->firstUs = steady.front().us;
  }
}

}  // namespace run
}  // namespace tulo
