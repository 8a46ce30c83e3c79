/*
 * Loads the driver for a set time and judges whether it holds up. In each round runSoak opens
 * three models, gives each one a host thread running soakRequests, joins the threads and closes
 * the models. Completions arrive through SoakReports, where a host waits for its own request id,
 * and the threads add to a shared SoakCounts. Resident memory and descriptors are measured after
 * the first round and at the end; the descriptor count decides the verdict together with the
 * failures, while memory is only printed.
 */
#include "tools/demo/soak.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/sample_model.h"
#include "ud/dsp_user_driver.h"

namespace tulo {
namespace demo {

namespace {

using Clock = std::chrono::steady_clock;

// Resident memory of this process in KiB.
long residentKb() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  // The second number of statm is the resident size in pages. With 4096-byte pages, 1000 pages
  // give 4000 KiB.
  return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// File descriptors this process has open.
int openFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // With descriptors 0, 1 and 2 open the listing has four entries, as opendir adds one, and the
  // result is 3.
  return n - 1;  // the directory's own descriptor
}

// Reports of the soak, by request id and by model id, from any thread.
class SoakReports {
 public:
  static SoakReports& get() {
    static SoakReports r;
    return r;
  }
  static unsigned onOpen(void* idAddress, int result, int) {
    SoakReports& r = get();
    std::lock_guard<std::mutex> lock(r.mMutex);
    // Here the pointer is the address of the model id and is read through, unlike the request id
    // below, which is the pointer value itself.
    r.mOpens[*static_cast<uint32_t*>(idAddress)] = result;
    r.mCv.notify_all();
    return 0;
  }
  static unsigned onRequest(void* requestId, int, int result) {
    SoakReports& r = get();
    std::lock_guard<std::mutex> lock(r.mMutex);
    r.mDone[reinterpret_cast<uintptr_t>(requestId)] = result;
    // Several hosts may be waiting for different ids, so all are woken; waking just one could pick
    // a host whose result has not come.
    r.mCv.notify_all();
    return 0;
  }
  // The open result of `modelId`, waiting at most 10 s (-1000 on time-out).
  int takeOpen(uint32_t modelId) {
    std::unique_lock<std::mutex> lock(mMutex);
    // A result filed before the wait began is found at once, since the condition is tested before
    // sleeping.
    if (!mCv.wait_for(lock, std::chrono::seconds(10), [&] { return mOpens.count(modelId) != 0; }))
      return -1000;
    int result = mOpens[modelId];
    // The same model ids come back in each round, so a result left here would answer the next
    // round's wait.
    mOpens.erase(modelId);
    return result;
  }
  // The result of request `id`, waiting at most 10 s (-1000 on time-out).
  int takeRequest(uint64_t id) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mCv.wait_for(lock, std::chrono::seconds(10), [&] { return mDone.count(id) != 0; }))
      return -1000;
    int result = mDone[id];
    // Erasing keeps the map from growing with the number of requests, which would show up in the
    // resident memory.
    mDone.erase(id);
    return result;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  std::map<uint32_t, int> mOpens;
  std::map<uint64_t, int> mDone;
};

// Atomic because the three host threads add to the same counters without a lock.
struct SoakCounts {
  std::atomic<long> queued{0}, blocking{0}, failures{0}, mismatches{0};
};

// One host thread's share of a round: `n` requests on one model, queued with
// `window` in flight (0: blocking only; -1: queued and blocking alternately).
void soakRequests(ud::UserDriver* d, test::SampleModel& m,
                  const std::vector<test::SampleModel::BufferSet*>& sets, int window, int n,
                  uint64_t firstId, SoakCounts* counts) {
  const uint32_t modelId = m.model()->modelId;
  auto check = [&](uint64_t id, int reported, const test::SampleModel::BufferSet* set) {
    std::string why;
    // The output is compared only after a zero result, so one request counts as a failure or as a
    // mismatch, not both.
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
    // A refused request is checked with its return code directly, since waiting for its completion
    // could cost 10 s. An accepted one has its result taken from the map even though the call was
    // blocking.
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
    // In the alternating mode even positions are queued and odd ones blocking, so 2000 requests
    // give 1000 of each.
    if (window < 0 && i % 2 == 1) {
      blockingOne(id);
      continue;
    }
    if (pending.size() == inFlight) {
      auto [doneId, set] = pending.front();
      pending.pop_front();
      // Results are taken in the order of submission, even if the completions arrived in another
      // order.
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
  // Collects what is still out, so that the thread does not end with results untaken before
  // runSoak closes the model.
  for (auto [id, set] : pending) check(id, SoakReports::get().takeRequest(id), sets[set]);
}

int runSoak(ud::UserDriver* d, const Options& o) {
  const uint32_t pixels = o.pixelsGiven ? o.pixels : 64;
  // Three models: custom operations on both sides, after only, none.
  std::vector<std::unique_ptr<test::SampleModel>> models;
  // By model: up to 4 queued at once, blocking only, and alternating.
  const int kWindow[] = {4, 0, -1};
  for (uint32_t k = 0; k < 3; ++k) {
    test::SampleConfig config;
    config.modelId = 21 + k;
    config.pixels = pixels;
    config.pre = k == 0;
    config.post = k <= 1;
    config.addConst = static_cast<uint8_t>(3 + k);
    models.push_back(std::make_unique<test::SampleModel>(config));
  }
  std::vector<std::vector<test::SampleModel::BufferSet*>> sets(3);
  for (size_t k = 0; k < 3; ++k) {
    // Four sets match the largest window. They are made once, before the rounds, and so do not add
    // to the memory from round to round.
    for (int i = 0; i < 4; ++i) sets[k].push_back(&models[k]->newBufferSet());
  }

  constexpr int kPerRound = 2000;  // requests per model and round
  SoakCounts counts;
  long opens = 0, startKb = 0, startRequests = 0;
  int startFds = 0;
  int openFailures = 0;
  uint64_t nextId = 1;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.soakSeconds);
  int round = 0;
  // The clock is read between rounds only: at least one round runs, and the last one is finished
  // even past the end time.
  for (; round == 0 || Clock::now() < end; ++round) {
    for (auto& m : models) {
      int rc = d->OpenModel(m->model(), &SoakReports::onOpen, TuloModelOptions{}, m->subTask());
      // OpenModel returning 0 is not yet a success; the result comes through onOpen.
      if (rc == 0) rc = SoakReports::get().takeOpen(m->model()->modelId);
      ++opens;
      if (rc != 0) {
        ++openFailures;
        std::fprintf(stderr, "tulo_demo: soak open of model %u: %d\n", m->model()->modelId, rc);
      }
    }
    std::vector<std::thread> hosts;
    for (size_t k = 0; k < 3; ++k) {
      hosts.emplace_back(soakRequests, d, std::ref(*models[k]), std::cref(sets[k]), kWindow[k],
                         kPerRound, nextId, &counts);
      // Results are stored by request id without the model, so ids must differ across hosts and
      // rounds. The first round uses 1 to 2000, 2001 to 4000 and 4001 to 6000.
      nextId += kPerRound;
    }
    // The threads hold references to the models, the sets and the counters, and the models are
    // closed next, so all of them must have ended.
    for (auto& h : hosts) h.join();
    for (auto& m : models) {
      if (int rc = d->CloseModel(m->model()->modelId); rc != 0) {
        ++openFailures;
        std::fprintf(stderr, "tulo_demo: soak close of model %u: %d\n", m->model()->modelId, rc);
      }
    }
    if (round == 0) {
      // After the first round everything has been touched once.
      startKb = residentKb();
      startFds = openFds();
      // A round makes 6000 requests, 3000 queued and 3000 blocking, so this is 6000 after the
      // first.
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
  const bool fdsFlat = endFds == startFds;
  std::printf("tulo_demo: soak %s\n", bad == 0 && fdsFlat ? "ok" : "FAILED");
  (void)opens;
  return bad == 0 && fdsFlat ? 0 : 1;
}

}  // namespace

int soak(const Options& o) {
  ud::UserDriver* d = ud::DspUserDriver::getInstanceDSP();
  if (int rc = d->Init(); rc != 0) {
    std::fprintf(stderr, "tulo_demo: Init failed: %d\n", rc);
    return 1;
  }
  // The models belong to runSoak and are gone when Shutdown is called. Shutdown follows a failed
  // soak too.
  int exitCode = runSoak(d, o);
  if (int rc = d->Shutdown(); rc != 0) {
    std::fprintf(stderr, "tulo_demo: Shutdown failed: %d\n", rc);
    exitCode = 1;
  }
  return exitCode;
}

}  // namespace demo
}  // namespace tulo
