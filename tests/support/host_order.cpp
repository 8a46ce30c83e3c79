/*
 * Puts the driver under random load from several host threads for a set time and checks that its
 * answers add up. Host threads open, close and execute models, completion functions make further
 * driver calls, and an optional thread shuts the driver down and starts it again. Requests and
 * opens are noted under mMutex before they are sent, and completions find the notes through
 * gRound, so one Round can run at a time. mEpoch counts the shutdowns and decides which reports
 * are still owed. After the load, run() drains, shuts down, looks for leaks and runs one more
 * model.
 */
#include "tests/support/host_order.h"

#include <android/log.h>
#include <cutils/properties.h>
#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "host/dal/include/dsp_sim.h"
#include "host/osal/include/tulo_osal_test.h"
#include "profiler/halvec_nn_profiler.h"
#include "tests/support/sample_model.h"
#include "ud/dsp_user_driver.h"

namespace tulo {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kIds[] = {901, 902, 903, 904};
constexpr int kIdCount = 4;
// otherVariantMatches() finds the partner of variant v as 1 - v, which works for exactly two.
constexpr int kVariants = 2;      // two host models for each id
constexpr int kNestedIdIndex = 2;  // 903 has no custom operations: nested requests use it
constexpr uint32_t kSanityId = 950;
// A host thread with this many queued requests outstanding sends its next one as blocking, which
// keeps the queue bounded.
constexpr int kMaxQueuedPerThread = 16;

// The driver's log lines are dropped while a round runs: thousands a second.
void dropLine(const struct __android_logger_data*, const char*) {}

ud::UserDriver* driver() { return ud::DspUserDriver::getInstanceDSP(); }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

int openFdCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n - 1;  // the directory's own descriptor
}

// What a completion function does besides noting the report.
enum class Then : uint8_t { Nothing, Execute, Close, Open, Shutdown, Init };

// One request the host sent, from before its ExecuteTask until the end.
struct Request {
  uint64_t epoch = 0;   // the epoch read before ExecuteTask
  bool exact = false;   // the epoch did not change while ExecuteTask ran
  bool blocking = false;
  bool settled = false;  // ExecuteTask has returned
  bool accepted = false;
  int thread = -1;       // host thread index; -1 for nested requests
  // Can rise before settled does, because a completion may run while ExecuteTask is still busy.
  int reports = 0;
  int result = 0;
  Then then = Then::Nothing;
  uint32_t thenId = 0;
};

// What one thread is doing now, for the watchdog.
struct Slot {
  // The fields after name are atomic because the owning thread writes them while the watchdog
  // reads them without a lock. The second set holds a call made from a completion that runs inside
  // another driver call.
  std::string name;
  std::atomic<const char*> call{nullptr};
  std::atomic<uint32_t> arg{0};
  std::atomic<int64_t> since{0};
  std::atomic<const char*> nestedCall{nullptr};
  std::atomic<uint32_t> nestedArg{0};
  std::atomic<int64_t> nestedSince{0};
  std::atomic<uint64_t> calls{0};
};

class Round;
// The completion functions are static and get no pointer to the Round, so they look here. run()
// sets it before the first Init and clears it after the last Shutdown.
std::atomic<Round*> gRound{nullptr};
thread_local Slot* tlsSlot = nullptr;

// Marks a driver call on this thread's slot for its scope.
class CallMark {
 public:
  CallMark(Slot* slot, const char* call, uint32_t arg) : mSlot(slot) {
    if (mSlot == nullptr) return;
    // A call already marked on this slot means that this one is nested, and it goes to the second
    // set so the outer call keeps its start time. The name is stored last: the watchdog takes a
    // non-null name as the sign that the argument and the time are in place.
    mNested = mSlot->call.load() != nullptr;
    (mNested ? mSlot->nestedArg : mSlot->arg).store(arg);
    (mNested ? mSlot->nestedSince : mSlot->since).store(nowMs());
    (mNested ? mSlot->nestedCall : mSlot->call).store(call);
    mSlot->calls.fetch_add(1);
  }
  ~CallMark() {
    if (mSlot != nullptr) (mNested ? mSlot->nestedCall : mSlot->call).store(nullptr);
  }
  CallMark(const CallMark&) = delete;
  CallMark& operator=(const CallMark&) = delete;

 private:
  Slot* mSlot;
  bool mNested = false;
};

class Round {
 public:
  explicit Round(const HostOrderOptions& options) : mOptions(options) {}

  HostOrderReport run();

  static unsigned onRequest(void* requestId, int subTaskId, int result);
  static unsigned onOpen(void* idAddress, int result, int);
  static unsigned onOpenThenClose(void* idAddress, int result, int);

 private:
  struct HostModel {
    std::unique_ptr<SampleModel> sample;
    // Buffer sets: each host thread one for queued and one for blocking
    // requests (so no two threads' kernels write the same buffer), and one
    // for requests sent from completion functions.
    std::vector<SampleModel::BufferSet*> queued, blocking;
    SampleModel::BufferSet* nested = nullptr;
  };

  // Takes mMutex itself; code that already holds it must use faultLocked(), as one thread cannot
  // lock a std::mutex twice.
  void fault(const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    faultLocked(text);
  }
  void faultLocked(const std::string& text) {
    if (mReport.faults.size() < 50) mReport.faults.push_back(text);
  }
  // The seed lets a failing round be repeated with the same options and random sequences, though
  // the threads may interleave differently.
  std::string where() const {
    std::ostringstream s;
    s << " (seed " << mOptions.seed << ")";
    return s.str();
  }

  void makeModels();
  void hostThread(int index);
  void shutdownThread();
  void watchdog();
  void dumpStuck(const Slot& slot, int64_t now);

  Slot* slotForThisThread();
  bool otherVariantMatches(const HostModel& m, const SampleModel::BufferSet& set);
  void sendRequest(int thread, HostModel& m, SampleModel::BufferSet& set, bool blocking, Then then,
                   uint32_t thenId, uint32_t seed);
  void sendOpen(HostModel& m, bool closeInCompletion);
  void sendClose(uint32_t id, const char* what);
  void completionThen(Then then, uint32_t thenId);
  Then pickThen(std::mt19937_64& rng, uint32_t* thenId);

  bool drain();
  void checkEnd();
  void sanityRun();

  const HostOrderOptions mOptions;
  HostModel mModels[kIdCount][kVariants];
  std::unique_ptr<SampleModel> mSanity;

  // Guards mRequests, mOpensOutstanding, mQueuedInFlight and mReport. It must not be held during a
  // driver call, because completions lock it too and a blocking ExecuteTask has to see its
  // completion run before it returns.
  std::mutex mMutex;
  std::condition_variable mChanged;
  // Entries stay until the Round ends, so a second or late report still finds its request.
  std::unordered_map<uint64_t, Request> mRequests;
  std::map<std::pair<uint64_t, uint32_t>, int> mOpensOutstanding;  // (epoch, id) -> opens
  std::vector<int> mQueuedInFlight;                                // per host thread
  HostOrderReport mReport;

  // Raised by shutdownThread() under mMutex after each Shutdown returns. Reading it before and
  // after a call tells whether a shutdown was noted in between.
  std::atomic<uint64_t> mEpoch{0};
  // Starts at 1, so no request's number turns into a null pointer on its way through the
  // completion.
  std::atomic<uint64_t> mNextRequestId{1};
  std::atomic<bool> mSending{true};
  std::atomic<bool> mWatching{true};
  Clock::time_point mDeadline;

  std::vector<std::unique_ptr<Slot>> mSlots;  // host threads, shutdown thread, main
  std::vector<std::unique_ptr<Slot>> mPipelineSlots;
  std::atomic<size_t> mPipelineSlotsUsed{0};
};

void Round::makeModels() {
  const int threads = mOptions.hostThreads;
  for (int i = 0; i < kIdCount; ++i) {
    for (int v = 0; v < kVariants; ++v) {
      // The two variants of an id differ in sub-task id and constant: 901 gets 9010 with 3 and
      // 9011 with 13. Index 2 gets neither pre nor post, which is what kNestedIdIndex relies on.
      SampleConfig c;
      c.modelId = kIds[i];
      c.subTaskId = 10 * kIds[i] + static_cast<uint32_t>(v);
      c.pre = i == 0 || i == 3;
      c.post = i == 0 || i == 1;
      c.addConst = static_cast<uint8_t>(3 + 10 * v + i);
      HostModel& m = mModels[i][v];
      m.sample = std::make_unique<SampleModel>(c);
      for (int t = 0; t < threads; ++t) {
        m.queued.push_back(&m.sample->newBufferSet());
        m.blocking.push_back(&m.sample->newBufferSet());
      }
      m.nested = &m.sample->newBufferSet();
    }
  }
  SampleConfig c;
  c.modelId = kSanityId;
  c.pre = c.post = true;
  mSanity = std::make_unique<SampleModel>(c);
}

// Host threads set tlsSlot themselves; another thread claims the next pipeline slot the first time
// it comes here and keeps it. With all 64 taken the result is null, which CallMark accepts, and
// that thread's calls go unwatched.
Slot* Round::slotForThisThread() {
  if (tlsSlot != nullptr) return tlsSlot;
  // A pipeline thread running a completion function.
  const size_t i = mPipelineSlotsUsed.fetch_add(1);
  if (i >= mPipelineSlots.size()) return nullptr;
  Slot* slot = mPipelineSlots[i].get();
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  slot->name = std::string("pipeline thread ") + name;
  tlsSlot = slot;
  return slot;
}

// Finds the pair that m belongs to by address and checks the set against the partner's expected
// output. A model outside mModels, such as the one in sanityRun(), has no partner and gives false.
bool Round::otherVariantMatches(const HostModel& m, const SampleModel::BufferSet& set) {
  for (auto& variants : mModels) {
    for (int v = 0; v < kVariants; ++v) {
      if (&variants[v] != &m) continue;
      std::string why;
      return variants[1 - v].sample->checkResult(&why, &set);
    }
  }
  return false;
}

Then Round::pickThen(std::mt19937_64& rng, uint32_t* thenId) {
  *thenId = kIds[rng() % kIdCount];
  // Of 100 possible rolls 6 execute, 4 close, 3 open, 1 shuts down, 1 initialises and 85 do
  // nothing: a roll of 12 is past 6 and 10 but below 13, so it opens.
  const unsigned roll = static_cast<unsigned>(rng() % 100);
  if (roll < 6) return Then::Execute;
  if (roll < 10) return Then::Close;
  if (roll < 13) return Then::Open;
  if (roll < 14) return Then::Shutdown;
  if (roll < 15) return Then::Init;
  return Then::Nothing;
}

void Round::sendRequest(int thread, HostModel& m, SampleModel::BufferSet& set, bool blocking,
                        Then then, uint32_t thenId, uint32_t seed) {
  const uint64_t id = mNextRequestId.fetch_add(1);
  const uint64_t epoch = mEpoch.load();
  {
    // The record must exist before ExecuteTask, since onRequest() treats an unknown id as a fault
    // and may run before the call returns.
    std::lock_guard<std::mutex> lock(mMutex);
    Request& r = mRequests[id];
    r.epoch = epoch;
    r.blocking = blocking;
    r.thread = thread;
    r.then = then;
    r.thenId = thenId;
  }
  // Just blocking requests get fresh input. A queued one may share its set with earlier ones still
  // running, so its input is left alone and its output is not checked here.
  if (blocking) m.sample->fillInput(seed, &set);
  const uint32_t modelId = m.sample->model()->modelId;
  __TuloRequestOptions options{blocking ? 1 : 0};
  int code;
  {
    CallMark mark(tlsSlot, blocking ? "ExecuteTask(blocking)" : "ExecuteTask(queued)", modelId);
    code = driver()->ExecuteTask(m.sample->subTask(), modelId, id, set, &Round::onRequest, options,
                                 {});
  }
  bool checkOutput = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    Request& r = mRequests[id];
    r.settled = true;
    r.accepted = code == 0;
    // shutdownThread() raises the epoch under the same mutex. If it is unchanged here, the request
    // belongs to that one epoch; otherwise a shutdown may or may not have discarded it, and no
    // report is demanded.
    r.exact = mEpoch.load() == epoch;
    ++mReport.calls;
    std::ostringstream s;
    s << "request " << id << " of model " << modelId << (blocking ? " (blocking)" : " (queued)");
    // Codes 1, 6, 14 and 16 count as a plain refusal, which calls in random order have to expect.
    // A refused request must not be reported.
    if (code != 0 && code != 1 && code != 6 && code != 14 && code != 16) {
      faultLocked(s.str() + ": ExecuteTask returned " + std::to_string(code) + where());
    }
    if (code != 0 && r.reports != 0) {
      faultLocked(s.str() + ": refused with " + std::to_string(code) + " but reported" + where());
    }
    if (code == 0) {
      ++mReport.accepted;
      if (blocking && r.reports != 1) {
        faultLocked(s.str() + ": ExecuteTask returned 0 after " + std::to_string(r.reports) +
                    " reports" + where());
      }
      checkOutput = blocking && r.reports == 1 && r.result == 0;
      // A request reported before this point is not counted, and onRequest() lowers the count just
      // for settled, exact requests, so up and down match.
      if (!blocking && thread >= 0 && r.reports == 0 && r.exact) ++mQueuedInFlight[thread];
    }
    if (code == 0 || r.reports != 0) mChanged.notify_all();
  }
  // The id may be open with the other host model of the id, whose graph then
  // ran: either model's output is right.
  std::string why;
  if (checkOutput && !m.sample->checkResult(&why, &set) && !otherVariantMatches(m, set)) {
    fault("request " + std::to_string(id) + " of model " + std::to_string(modelId) +
          " (blocking): wrong output: " + why + where());
  }
}

void Round::sendOpen(HostModel& m, bool closeInCompletion) {
  const uint32_t id = m.sample->model()->modelId;
  const uint64_t epoch = mEpoch.load();
  {
    // Counted before the call, because onOpen() may run before OpenModel returns and would find
    // nothing waiting. A refusal takes the count back under the same epoch, even if mEpoch has
    // moved on.
    std::lock_guard<std::mutex> lock(mMutex);
    ++mOpensOutstanding[{epoch, id}];
  }
  TuloModelOptions options{static_cast<ModePreference>(0)};
  int code;
  {
    CallMark mark(tlsSlot, "OpenModel", id);
    code = driver()->OpenModel(m.sample->model(),
                               closeInCompletion ? &Round::onOpenThenClose : &Round::onOpen,
                               options, m.sample->subTask());
  }
  std::lock_guard<std::mutex> lock(mMutex);
  ++mReport.calls;
  if (code == 0) {
    ++mReport.opens;
  } else {
    --mOpensOutstanding[{epoch, id}];
    if (code != 1 && code != 6) {
      faultLocked("OpenModel(" + std::to_string(id) + ") returned " + std::to_string(code) +
                  where());
    }
  }
  mChanged.notify_all();
}

void Round::sendClose(uint32_t id, const char* what) {
  int code;
  {
    CallMark mark(tlsSlot, what, id);
    code = driver()->CloseModel(id);
  }
  std::lock_guard<std::mutex> lock(mMutex);
  ++mReport.calls;
  if (code == 0) ++mReport.closes;
  if (code != 0 && code != 1 && code != 6 && code != 14) {
    faultLocked(std::string(what) + "(" + std::to_string(id) + ") returned " +
                std::to_string(code) + where());
  }
}

// Makes the follow-up driver call of a completion. The callers have released mMutex by then, which
// sendRequest(), sendOpen() and sendClose() lock again.
void Round::completionThen(Then then, uint32_t thenId) {
  if (then == Then::Nothing) return;
  Slot* slot = slotForThisThread();
  Slot* saved = tlsSlot;
  tlsSlot = slot;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mReport.nested;
  }
  int index = 0;
  while (index < kIdCount && kIds[index] != thenId) ++index;
  switch (then) {
    case Then::Execute: {
      // Queued, on the model without custom operations, so that the nested
      // buffer set is only ever written by the execute thread.
      HostModel& m = mModels[kNestedIdIndex][thenId % kVariants];
      // Thread -1 keeps the request out of the per-thread counts, and Then::Nothing ends the
      // chain, so nested requests cannot breed more. thenId picks the variant: 901 % 2 is 1, 902 %
      // 2 is 0.
      sendRequest(-1, m, *m.nested, false, Then::Nothing, 0, 0);
      break;
    }
    case Then::Close:
      sendClose(thenId, "CloseModel in a completion");
      break;
    case Then::Open:
      sendOpen(mModels[index][thenId % kVariants], false);
      break;
    case Then::Shutdown: {
      int code;
      {
        CallMark mark(tlsSlot, "Shutdown in a completion", 0);
        code = driver()->Shutdown();
      }
      // A shutdown from inside a completion must be refused with 1, so the epoch stays as it is.
      if (code != 1) fault("Shutdown in a completion returned " + std::to_string(code) + where());
      break;
    }
    case Then::Init: {
      // The driver is up while a completion runs: Init has nothing to do.
      int code;
      {
        CallMark mark(tlsSlot, "Init in a completion", 0);
        code = driver()->Init();
      }
      if (code != 0) fault("Init in a completion returned " + std::to_string(code) + where());
      break;
    }
    case Then::Nothing:
      break;
  }
  tlsSlot = saved;
}

// requestId is not an address but the request's number cast to a pointer. The report is checked
// and noted under mMutex, and the follow-up call comes after the lock is released.
unsigned Round::onRequest(void* requestId, int subTaskId, int result) {
  Round* self = gRound.load();
  const uint64_t id = reinterpret_cast<uintptr_t>(requestId);
  Then then = Then::Nothing;
  uint32_t thenId = 0;
  {
    std::lock_guard<std::mutex> lock(self->mMutex);
    auto it = self->mRequests.find(id);
    std::ostringstream s;
    s << "request " << id;
    if (it == self->mRequests.end()) {
      self->faultLocked(s.str() + " reported but never sent" + self->where());
      return 0;
    }
    Request& r = it->second;
    ++self->mReport.reported;
    if (r.settled && !r.accepted) self->faultLocked(s.str() + " reported after its refusal" + self->where());
    if (r.reports != 0) self->faultLocked(s.str() + " reported twice" + self->where());
    // The epoch rises after Shutdown returns, so a report made during the shutdown itself passes.
    // An unsettled request cannot be judged, as exact is not known yet.
    if (r.settled && r.exact && self->mEpoch.load() != r.epoch) {
      self->faultLocked(s.str() + " reported after the Shutdown that ended its epoch returned" +
                        self->where());
    }
    if (subTaskId < 0) self->faultLocked(s.str() + " reported with a negative sub-task id");
    ++r.reports;
    r.result = result;
    if (r.thread >= 0 && !r.blocking && r.settled && r.exact &&
        self->mQueuedInFlight[r.thread] > 0) {
      --self->mQueuedInFlight[r.thread];
    }
    then = r.then;
    thenId = r.thenId;
    self->mChanged.notify_all();
  }
  self->completionThen(then, thenId);
  return 0;
}

unsigned Round::onOpen(void* idAddress, int /*result*/, int) {
  Round* self = gRound.load();
  const uint32_t id = *static_cast<const uint32_t*>(idAddress);
  std::lock_guard<std::mutex> lock(self->mMutex);
  // An open counts under the epoch read before its call; a call that a
  // Shutdown + Init overtook was accepted in the next epoch.
  const uint64_t epoch = self->mEpoch.load();
  int* outstanding = &self->mOpensOutstanding[{epoch, id}];
  // An open noted in epoch 3 and accepted after the restart reports in epoch 4, finds nothing
  // under 4 and settles the count under 3. In epoch 0 there is nothing earlier, and 0 - 1 would
  // wrap round.
  if (*outstanding <= 0 && epoch > 0) outstanding = &self->mOpensOutstanding[{epoch - 1, id}];
  if (*outstanding <= 0) {
    self->faultLocked("open completion of model " + std::to_string(id) +
                      " without an open waiting for it" + self->where());
  } else {
    --*outstanding;
  }
  self->mChanged.notify_all();
  return 0;
}

unsigned Round::onOpenThenClose(void* idAddress, int result, int x) {
  const uint32_t id = *static_cast<const uint32_t*>(idAddress);
  onOpen(idAddress, result, x);
  gRound.load()->completionThen(Then::Close, id);
  return 0;
}

void Round::hostThread(int index) {
  tlsSlot = mSlots[static_cast<size_t>(index)].get();
  std::mt19937_64 rng(mOptions.seed * 1000003u + static_cast<uint64_t>(index) * 7919u + 1);
  uint32_t seq = 0;
  while (Clock::now() < mDeadline) {
    const int idIndex = static_cast<int>(rng() % kIdCount);
    HostModel& m = mModels[idIndex][rng() % kVariants];
    const unsigned roll = static_cast<unsigned>(rng() % 100);
    uint32_t thenId = 0;
    const Then then = pickThen(rng, &thenId);
    // Of 100 possible rolls 14 open, 12 close, 36 send a queued request, 28 a blocking one and 10
    // pause for up to 299 us. About one open in eight closes its model from the completion.
    if (roll < 14) {
      sendOpen(m, rng() % 8 == 0);
    } else if (roll < 26) {
      sendClose(kIds[idIndex], "CloseModel");
    } else if (roll < 90) {
      bool blocking = roll >= 62;
      if (!blocking) {
        std::lock_guard<std::mutex> lock(mMutex);
        blocking = mQueuedInFlight[static_cast<size_t>(index)] >= kMaxQueuedPerThread;
      }
      SampleModel::BufferSet& set =
          blocking ? *m.blocking[static_cast<size_t>(index)] : *m.queued[static_cast<size_t>(index)];
      sendRequest(index, m, set, blocking, then, thenId, ++seq);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    }
  }
  tlsSlot = nullptr;
}

void Round::shutdownThread() {
  tlsSlot = mSlots[static_cast<size_t>(mOptions.hostThreads)].get();
  std::mt19937_64 rng(mOptions.seed * 31u + 17u);
  while (true) {
    // The pause is 20 to 269 ms. The loop can end before a Shutdown but not between it and Init,
    // so after a successful restart the driver is up when run() drains.
    const auto pause = std::chrono::milliseconds(20 + rng() % 250);
    if (Clock::now() + pause >= mDeadline) break;
    std::this_thread::sleep_for(pause);
    int code;
    {
      CallMark mark(tlsSlot, "Shutdown", 0);
      code = driver()->Shutdown();
    }
    {
      std::lock_guard<std::mutex> lock(mMutex);
      ++mReport.shutdowns;
      ++mReport.calls;
      // The epoch must rise after Shutdown returns and before Init. If it rose after Init, a
      // request accepted by the restarted driver could settle under the old epoch, and its
      // rightful report would look late.
      mEpoch.fetch_add(1);
      // Requests still queued at the shutdown were discarded.
      for (int& n : mQueuedInFlight) n = 0;
      if (code != 0) faultLocked("Shutdown returned " + std::to_string(code) + where());
      mChanged.notify_all();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
    {
      CallMark mark(tlsSlot, "Init", 0);
      code = driver()->Init();
    }
    if (code != 0) fault("Init returned " + std::to_string(code) + where());
  }
  tlsSlot = nullptr;
}

void Round::dumpStuck(const Slot& slot, int64_t now) {
  const char* call = slot.call.load();
  const char* nested = slot.nestedCall.load();
  fprintf(stderr, "  %-28s ", slot.name.c_str());
  if (call == nullptr) {
    fprintf(stderr, "not in the driver");
  } else {
    fprintf(stderr, "in %s(%u) for %.1f s", call, slot.arg.load(),
            static_cast<double>(now - slot.since.load()) / 1000.0);
  }
  if (nested != nullptr) {
    fprintf(stderr, ", inside it %s(%u) for %.1f s", nested, slot.nestedArg.load(),
            static_cast<double>(now - slot.nestedSince.load()) / 1000.0);
  }
  fprintf(stderr, " [%llu calls]\n", static_cast<unsigned long long>(slot.calls.load()));
}

// Wakes every 50 ms and aborts the process once a marked call is older than stuckSeconds. It reads
// the slots without mMutex, which a stuck thread may be holding.
void Round::watchdog() {
  const int64_t limit = static_cast<int64_t>(mOptions.stuckSeconds) * 1000;
  while (mWatching.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t now = nowMs();
    bool stuck = false;
    auto late = [&](const Slot& s) {
      return (s.call.load() != nullptr && now - s.since.load() > limit) ||
             (s.nestedCall.load() != nullptr && now - s.nestedSince.load() > limit);
    };
    for (const auto& s : mSlots) stuck = stuck || late(*s);
    for (const auto& s : mPipelineSlots) stuck = stuck || late(*s);
    if (!stuck) continue;
    fprintf(stderr,
            "host-order watchdog: a call has not returned within %d s (seed %llu); "
            "what every thread is doing:\n",
            mOptions.stuckSeconds, static_cast<unsigned long long>(mOptions.seed));
    for (const auto& s : mSlots) dumpStuck(*s, now);
    const size_t used = std::min(mPipelineSlotsUsed.load(), mPipelineSlots.size());
    for (size_t i = 0; i < used; ++i) dumpStuck(*mPipelineSlots[i], now);
    fflush(stderr);
    abort();
  }
}

bool Round::drain() {
  // Every request and open accepted since the last Shutdown is reported.
  CallMark mark(mSlots.back().get(), "waiting for the reports of accepted calls", 0);
  std::unique_lock<std::mutex> lock(mMutex);
  const uint64_t epoch = mEpoch.load();
  // A request from an older epoch, or one that a shutdown overlapped, may have been discarded, so
  // waiting for its report could last until the timeout. Unsettled requests are waited for in
  // every case.
  auto done = [&] {
    for (const auto& e : mRequests) {
      const Request& r = e.second;
      if (!r.settled) return false;
      if (r.accepted && r.reports == 0 && r.exact && r.epoch == epoch) return false;
    }
    for (const auto& e : mOpensOutstanding) {
      if (e.first.first == epoch && e.second > 0) return false;
    }
    return true;
  };
  return mChanged.wait_for(lock, std::chrono::seconds(mOptions.stuckSeconds), done);
}

// Sorts the accepted requests without a report: those that surely belong to the current epoch are
// faults, the others count as discarded by a shutdown. The Shutdown in run() does not raise
// mEpoch, so the last epoch still compares as current.
void Round::checkEnd() {
  std::lock_guard<std::mutex> lock(mMutex);
  const uint64_t epoch = mEpoch.load();
  for (const auto& e : mRequests) {
    const Request& r = e.second;
    if (!r.accepted || r.reports != 0) continue;
    if (r.exact && r.epoch == epoch) {
      faultLocked("request " + std::to_string(e.first) + " was accepted and never reported" +
                  where());
    } else {
      ++mReport.discarded;
    }
  }
  for (const auto& e : mOpensOutstanding) {
    if (e.first.first == epoch && e.second > 0) {
      faultLocked("an open of model " + std::to_string(e.first.second) +
                  " was accepted and never reported" + where());
    }
  }
}

void Round::sanityRun() {
  // The driver opens and runs a model after all that.
  if (driver()->Init() != 0) return fault("Init after the round failed" + where());
  TuloModelOptions options{static_cast<ModePreference>(0)};
  const uint64_t epoch = mEpoch.load();
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mOpensOutstanding[{epoch, kSanityId}];
  }
  if (driver()->OpenModel(mSanity->model(), &Round::onOpen, options, mSanity->subTask()) != 0) {
    return fault("the model after the round was not opened" + where());
  }
  if (!drain()) return fault("the open after the round was not reported" + where());
  HostModel m;
  m.sample = std::move(mSanity);
  // Blocking goes first because it fills the input, which the queued request then uses again.
  for (bool blocking : {true, false}) {
    // Reads the number that sendRequest() is about to take, which holds because the host threads
    // have ended and send nothing in between.
    const uint64_t id = mNextRequestId.load();
    sendRequest(-1, m, m.sample->buffers(), blocking, Then::Nothing, 0, 77);
    if (!drain()) fault("the request after the round was not reported" + where());
    std::lock_guard<std::mutex> lock(mMutex);
    const Request& r = mRequests[id];
    if (!r.accepted || r.reports != 1 || r.result != 0) {
      faultLocked(std::string("the ") + (blocking ? "blocking" : "queued") +
                  " request after the round failed" + where());
    }
  }
  std::string why;
  if (!m.sample->checkResult(&why)) fault("the output after the round is wrong: " + why + where());
  if (driver()->CloseModel(kSanityId) != 0) fault("the model after the round did not close");
  if (dsp_sim::loadedCount() != 0) fault("a graph stayed loaded after the last close");
  // Gives the model back to the Round, so that it lives on past the Shutdown that follows in
  // run().
  mSanity = std::move(m.sample);
}

HostOrderReport Round::run() {
  makeModels();
  dsp_sim::reset();
  if (mOptions.profiled) {
    forTest_property_set("vendor.qvr.profile", "1");
    forTest_property_set("vendor.qvr.profile.out", "16");
    for (uint32_t id : kIds) StartProfiler start(id);
  }
  // Taken after the models and the profiling are set up, so what those hold is part of the
  // baseline and does not count as left over.
  const size_t memBaseline = forTest_tulo_mem_live_count();
  const int fdBaseline = openFdCount();

  const int threads = mOptions.hostThreads;
  for (int i = 0; i < threads; ++i) {
    mSlots.push_back(std::make_unique<Slot>());
    mSlots.back()->name = "host thread " + std::to_string(i);
  }
  mSlots.push_back(std::make_unique<Slot>());
  mSlots.back()->name = "shutdown thread";
  mSlots.push_back(std::make_unique<Slot>());
  mSlots.back()->name = "main thread";
  for (int i = 0; i < 64; ++i) mPipelineSlots.push_back(std::make_unique<Slot>());
  mQueuedInFlight.assign(static_cast<size_t>(threads), 0);
  gRound.store(this);

  std::thread dog([this] { watchdog(); });
  if (driver()->Init() != 0) fault("Init at the start failed" + where());
  mDeadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(mOptions.seconds * 1000));
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back([this, i] { hostThread(i); });
  if (mOptions.shutdowns) workers.emplace_back([this] { shutdownThread(); });
  for (std::thread& t : workers) t.join();

  // Drains before the Shutdown, which may discard what is still queued and so hide a lost report.
  if (!drain()) fault("accepted calls were not reported after the host threads stopped" + where());
  {
    CallMark mark(mSlots.back().get(), "Shutdown", 0);
    if (driver()->Shutdown() != 0) fault("the last Shutdown failed" + where());
  }
  checkEnd();
  if (dsp_sim::loadedCount() != 0) {
    fault(std::to_string(dsp_sim::loadedCount()) + " graphs loaded after Shutdown" + where());
  }
  if (dsp_sim::deviceRefs() != 0) {
    fault(std::to_string(dsp_sim::deviceRefs()) + " device references after Shutdown" + where());
  }
  if (forTest_tulo_mem_live_count() != memBaseline) {
    fault(std::to_string(forTest_tulo_mem_live_count() - memBaseline) +
          " device memories left after Shutdown" + where());
  }
  if (openFdCount() != fdBaseline) {
    fault(std::to_string(openFdCount() - fdBaseline) + " file descriptors left after Shutdown" +
          where());
  }
  {
    // This thread has no tlsSlot, so the marks inside sendRequest() do nothing. This mark covers
    // the whole run, and the one in drain() nests in it.
    CallMark mark(mSlots.back().get(), "the run after the round", kSanityId);
    sanityRun();
    if (driver()->Shutdown() != 0) fault("Shutdown after the run after the round failed");
  }
  mWatching.store(false);
  dog.join();
  gRound.store(nullptr);
  if (mOptions.profiled) {
    for (uint32_t id : kIds) FinishProfiler finish(id);
    forTest_property_unset("vendor.qvr.profile");
    forTest_property_unset("vendor.qvr.profile.out");
    { StartProfiler off(0); }
  }
  std::lock_guard<std::mutex> lock(mMutex);
  return mReport;
}

}  // namespace

HostOrderOptions HostOrderOptions::fromSeed(uint64_t seed, double seconds) {
  std::mt19937_64 rng(seed);
  HostOrderOptions o;
  o.seed = seed;
  o.seconds = seconds;
  o.hostThreads = 4;
  // The order of the draws matters: shutdowns takes the first number and profiled the second, so
  // swapping them changes what a known seed runs. About half the seeds get shutdowns and a third
  // get profiling.
  o.shutdowns = (rng() % 2) == 0;
  o.profiled = (rng() % 3) == 0;
  return o;
}

std::string HostOrderReport::summary() const {
  std::ostringstream s;
  s << calls << " calls, " << accepted << " requests accepted, " << reported << " reported, "
    << discarded << " discarded by a shutdown, " << opens << " opens, " << closes << " closes, "
    << shutdowns << " shutdowns, " << nested << " calls from completions";
  return s.str();
}

HostOrderReport runHostOrderRound(const HostOrderOptions& options) {
  __android_log_set_logger(dropLine);
  Round round(options);
  HostOrderReport report = round.run();
  if (options.verbose) {
    printf("host orders: seed %llu, %.1f s, %d host threads%s%s: %s\n",
           static_cast<unsigned long long>(options.seed), options.seconds, options.hostThreads,
           options.shutdowns ? ", shutdowns" : "", options.profiled ? ", stages profiled" : "",
           report.summary().c_str());
    fflush(stdout);
  }
  return report;
}

}  // namespace test
}  // namespace tulo
