// How events get from the profiled threads to the watcher: each thread writes
// into its own channel without waking the worker, the worker drains the
// channels on its own schedule, a channel that fills up wakes it early, and
// the finish takes in whatever the threads wrote before it; threads that
// ended, a worker held back and threads still pushing at the finish lose
// nothing they wrote before it. The random rounds at the end replay from
// their seed:
//   TULO_PROFILE_ORDER_SEED=<seed> profiler_test --gtest_filter='ProfileDrain.Random*'
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "profiler/halvec_nn_profiler.h"
#include "profiler/profile_event_channel.h"
#include "tests/profiler/profiler_fixture.h"
#include "tests/support/log_capture.h"

namespace tulo {
namespace test {
namespace {

using std::chrono::milliseconds;

// Long enough that within a test only a filling channel or the finish wakes
// the worker.
constexpr uint64_t kHourUs = 3600ull * 1000 * 1000;
// How long a test waits for something that must happen.
constexpr milliseconds kPatience{20000};

class ProfileDrain : public ProfilerTest {
 protected:
  void SetUp() override {
    ProfilerTest::SetUp();
    setOutputFlags(5);  // log, excluded scopes shown
    setProfileProperty("1");
  }
  void TearDown() override {
    forTest_setProfileDrainPeriod(0);
    ProfilerTest::TearDown();
  }

  // How many measurements the watcher of `modelId` holds for `label` (0 when
  // the label has not been processed yet), read as the worker would.
  static int measured(unsigned int modelId, const std::string& label) {
    ProfileWatcher* watcher = HalvecNnProfiler::getProfileWatcher(modelId);
    if (watcher == nullptr) return -1;
    ProfileTreeNode* node = TreeDriver(*watcher).node(label);
    if (node == nullptr) return 0;
    tulo::MutexLock hold(watcher->getMutex());
    return node->getIteration();
  }

  static void scopes(const char* label, unsigned int modelId, int count) {
    for (int i = 0; i < count; ++i) {
      profileFrom(label, modelId);
      profileUntil(label, modelId);
    }
  }

  // Runs `write` on a thread of its own while `watcher`'s worker is held, so
  // that nothing it writes is read meanwhile; false when the thread did not
  // finish within kPatience (it waited for the held worker).
  template <typename Write>
  static bool writeWhileWorkerHeld(ProfileWatcher& watcher, Write write) {
    Gate written;
    std::thread writer;
    bool writerDone = false;
    {
      tulo::MutexLock hold(watcher.getMutex());
      writer = std::thread([&] {
        write();
        written.open();
      });
      writerDone = written.waitFor(kPatience);
    }
    writer.join();
    return writerDone;
  }

  static std::map<std::string, ReportRow> finishAndRead(unsigned int modelId, LogCapture& capture) {
    { FinishProfiler finish(modelId); }
    EXPECT_EQ(0u, capture.countContaining("An error occurred")) << "model " << modelId;
    return reportRows(profLines(capture, ANDROID_LOG_INFO));
  }
};

TEST_F(ProfileDrain, EventsAloneDoNotWakeTheWorkerAndTheFinishTakesThemIn) {
  constexpr unsigned int kModel = 61;
  forTest_setProfileDrainPeriod(kHourUs);
  LogCapture capture;
  StartProfiler start(kModel);
  scopes("calm", kModel, 100);
  // Room for a worker woken by the events to (wrongly) take them in.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(0, measured(kModel, "calm")) << "the worker was woken by events";
  const std::map<std::string, ReportRow> rows = finishAndRead(kModel, capture);
  ASSERT_EQ(1u, rows.count("_calm"));
  EXPECT_EQ(100, rows.at("_calm").occurrences);
}

TEST_F(ProfileDrain, AFillingChannelWakesTheWorkerBeforeItsPeriod) {
  constexpr unsigned int kModel = 62;
  constexpr int kScopes = 20000;  // far beyond what a channel holds before it asks
  forTest_setProfileDrainPeriod(kHourUs);
  LogCapture capture;
  StartProfiler start(kModel);
  scopes("fill", kModel, kScopes);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (measured(kModel, "fill") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_GT(measured(kModel, "fill"), 0) << "stuck: the worker was not woken by a filling channel";
  const std::map<std::string, ReportRow> rows = finishAndRead(kModel, capture);
  ASSERT_EQ(1u, rows.count("_fill"));
  EXPECT_EQ(kScopes, rows.at("_fill").occurrences);
}

TEST_F(ProfileDrain, AFullChannelGrowsWhileTheWorkerIsHeldAndLosesNothing) {
  constexpr unsigned int kModel = 63;
  constexpr int kScopes = 100000;  // megabytes of events, none drained meanwhile
  LogCapture capture;
  StartProfiler start(kModel);
  scopes("flood", kModel, 1);
  ProfileWatcher* watcher = HalvecNnProfiler::getProfileWatcher(kModel);
  ASSERT_NE(nullptr, watcher);
  ASSERT_TRUE(writeWhileWorkerHeld(*watcher, [] { scopes("flood", kModel, kScopes); }))
      << "stuck: the writer waited for the held worker";
  const std::map<std::string, ReportRow> rows = finishAndRead(kModel, capture);
  ASSERT_EQ(1u, rows.count("_flood"));
  EXPECT_EQ(1 + kScopes, rows.at("_flood").occurrences);
}

// A channel's blocks stay with it while it lives, and go back to the system
// once its thread has ended and its watcher has finished: none is lost when
// the channel goes.
TEST_F(ProfileDrain, AChannelsBlocksGoBackToTheSystemOnceItsThreadAndWatcherAreDone) {
  constexpr unsigned int kModel = 64;
  constexpr int kScopes = 100000;  // about 300 blocks, none read meanwhile
  LogCapture capture;
  const size_t before = forTest_mappedEventBlocks();
  size_t grown = 0;
  StartProfiler start(kModel);
  ProfileWatcher* watcher = HalvecNnProfiler::getProfileWatcher(kModel);
  ASSERT_NE(nullptr, watcher);
  ASSERT_TRUE(writeWhileWorkerHeld(*watcher, [&] {
    scopes("ebb", kModel, kScopes);
    grown = forTest_mappedEventBlocks() - before;
  })) << "stuck: the writer waited for the held worker";
  const std::map<std::string, ReportRow> rows = finishAndRead(kModel, capture);
  ASSERT_EQ(1u, rows.count("_ebb"));
  EXPECT_EQ(kScopes, rows.at("_ebb").occurrences);
  // Each scope is two events of 24 bytes, a block holds 16 KiB less a line.
  EXPECT_GE(grown, size_t{2} * kScopes * 24 / 16320);
  // A few more than needed at most: mappings grow by doubling, up to 16 blocks.
  EXPECT_LE(grown, size_t{2} * kScopes * 24 / 16320 + 32);
  EXPECT_EQ(before, forTest_mappedEventBlocks());
}

struct EndedThreadsCase {
  const char* name;
  uint64_t drainPeriodUs;
};

TEST_F(ProfileDrain, EventsOfThreadsThatEndedBeforeTheFinishAreInTheReport) {
  // One thread after another, each gone before the next starts (a later one
  // may get an earlier one's id); with a short period the worker retires the
  // channels of the ended threads between them, with a long one the finish
  // finds them all.
  constexpr int kThreads = 6;
  constexpr int kScopesEach = 300;
  const EndedThreadsCase cases[] = {{"drained between threads", 200},
                                    {"drained at finish", kHourUs}};
  unsigned int model = 64;
  for (const EndedThreadsCase& c : cases) {
    SCOPED_TRACE(c.name);
    forTest_setProfileDrainPeriod(c.drainPeriodUs);
    LogCapture capture;
    StartProfiler start(model);
    scopes("ended", model, 1);
    for (int t = 0; t < kThreads; ++t) {
      std::thread([model] {
        scopes("ended", model, kScopesEach);
        profileAppend(calculated("gone", 3), model);
      }).join();
      if (c.drainPeriodUs < kHourUs) std::this_thread::sleep_for(milliseconds(2));
    }
    const std::map<std::string, ReportRow> rows = finishAndRead(model, capture);
    ASSERT_EQ(1u, rows.count("_ended"));
    EXPECT_EQ(1 + kThreads * kScopesEach, rows.at("_ended").occurrences);
    ASSERT_EQ(1u, rows.count("_gone"));
    EXPECT_EQ(kThreads, rows.at("_gone").occurrences);
    ++model;
  }
}

TEST_F(ProfileDrain, ProfileWatchingFollowsTheWatcherFromEveryThread) {
  constexpr unsigned int kModel = 66;
  EXPECT_EQ(0, profileWatching(kModel));
  StartProfiler start(kModel);
  // From a thread that has never written to the model (the registry's answer)
  // and from one that has (its own channel's).
  int fresh = -1;
  std::thread([&] { fresh = profileWatching(kModel); }).join();
  EXPECT_EQ(1, fresh);
  scopes("seen", kModel, 1);
  EXPECT_EQ(1, profileWatching(kModel));
  { FinishProfiler finish(kModel); }
  EXPECT_EQ(0, profileWatching(kModel));
  int later = -1;
  std::thread([&] { later = profileWatching(kModel); }).join();
  EXPECT_EQ(0, later);
}

// The report rows written to standard output, by indented label, whole
// however long the label: the label is what follows the occurrences column.
std::map<std::string, int> occurrencesByLabel(const std::string& out) {
  std::map<std::string, int> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    long long avg, min, max, self;
    double share;
    int occurrences;
    int end = 0;
    if (std::sscanf(line.c_str(), "%lld us %lld us %lld us %lld us %lf %% %d%n", &avg, &min, &max,
                    &self, &share, &occurrences, &end) != 6) {
      continue;
    }
    std::string label = line.substr(static_cast<size_t>(end));
    label.erase(0, label.find_first_not_of(' '));
    label.erase(label.find_last_not_of(' ') + 1);
    rows[label] = occurrences;
  }
  return rows;
}

// A label of `length` bytes that no other length shares.
std::string labelOfLength(char lead, size_t length) {
  std::string label(length, static_cast<char>('a' + length % 26));
  label[0] = lead;
  return label;
}

TEST_F(ProfileDrain, LabelsOfEveryLengthComeThroughTheEndsOfBlocks) {
  // Rounds of scopes and spans whose labels run from one byte to past the
  // longest that travels inline, so that events end blocks at every kind of
  // offset and labels are written again at the start of the next block.
  constexpr unsigned int kModel = 67;
  constexpr int kRounds = 24;
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 64; ++n) lengths.push_back(n);
  for (size_t n : {100u, 255u, 256u, 511u, 1000u, 1023u, 1024u, 1025u, 1500u}) lengths.push_back(n);
  setOutputFlags(2);  // standard output: a log line would be cut at 1,024 bytes
  LogCapture capture;
  testing::internal::CaptureStdout();
  {
    StartProfiler start(kModel);
    for (int round = 0; round < kRounds; ++round) {
      for (size_t n : lengths) {
        const std::string scope = labelOfLength('S', n);
        profileFrom(scope.c_str(), kModel);
        profileUntil(scope.c_str(), kModel);
        profileSpan(labelOfLength('P', n).c_str(), kModel, profileStamp());
        profileCounter(labelOfLength('C', n).c_str(), kModel, 0, static_cast<int64_t>(n));
      }
    }
    FinishProfiler finish(kModel);
  }
  const std::map<std::string, int> rows =
      occurrencesByLabel(testing::internal::GetCapturedStdout());
  EXPECT_TRUE(profLines(capture, ANDROID_LOG_ERROR).empty());
  for (size_t n : lengths) {
    SCOPED_TRACE("length " + std::to_string(n));
    const auto scope = rows.find("_" + labelOfLength('S', n));
    ASSERT_NE(rows.end(), scope);
    EXPECT_EQ(kRounds, scope->second);
    // A span's label longer than an event carries is cut to what it carries.
    const auto span = rows.find("_" + labelOfLength('P', n).substr(0, 1024));
    ASSERT_NE(rows.end(), span);
    EXPECT_EQ(kRounds, span->second);
  }
  EXPECT_EQ(2 * lengths.size(), rows.size());
}

// ---- leaf scopes ----
//
// The worker takes an entry followed at once by its exit as one measurement.
// That must give what the two events one after the other give: an exit ends
// the oldest open scope of its label, whichever thread opened it; an excluded
// scope of another thread that falls inside counts; and an exit of another
// label ends nothing.

// How long the scopes below hold; a measurement that pairs the wrong ends is
// about zero or twice this.
constexpr milliseconds kHold{50};

// A scope of `label` that lasts kHold: the label's first, so that the
// shortest measurement tells a wrong pairing.
void heldScope(const char* label, unsigned int modelId) {
  profileFrom(label, modelId);
  std::this_thread::sleep_for(kHold);
  profileUntil(label, modelId);
}

// The report has `count` measurements of the top-level `label`, none shorter
// than kHold (less a margin for the conversion of the stamps).
void expectHeldMeasurements(const std::map<std::string, ReportRow>& rows, const char* label,
                            int count) {
  const auto row = rows.find(std::string("_") + label);
  ASSERT_NE(rows.end(), row) << label;
  EXPECT_EQ(count, row->second.occurrences) << label;
  EXPECT_GE(row->second.min, 1000 * kHold.count() * 8 / 10) << label;
}

TEST_F(ProfileDrain, ALeafScopeInsideAnOpenScopeOfItsLabelEndsTheOlderOne) {
  // Entries t1, t2 and exits e2, e1 with kHold between t1 and t2 and between
  // e2 and e1: paired oldest first, both measurements are kHold; the leaf
  // taken on its own would make one of them about 0.
  constexpr unsigned int kModel = 70;
  LogCapture capture;
  StartProfiler start(kModel);
  heldScope("nest", kModel);
  profileFrom("nest", kModel);
  std::this_thread::sleep_for(kHold);
  profileFrom("nest", kModel);
  profileUntil("nest", kModel);
  std::this_thread::sleep_for(kHold);
  profileUntil("nest", kModel);
  expectHeldMeasurements(finishAndRead(kModel, capture), "nest", 3);
}

TEST_F(ProfileDrain, ALeafScopeWhileAnotherThreadHoldsItsLabelOpenEndsTheOlderOne) {
  // The other thread's entry, kHold, this thread's leaf, kHold, the other's
  // exit; the worker is held, so that one pass takes in both channels.
  constexpr unsigned int kModel = 71;
  LogCapture capture;
  StartProfiler start(kModel);
  heldScope("shared", kModel);
  ProfileWatcher* watcher = HalvecNnProfiler::getProfileWatcher(kModel);
  ASSERT_NE(nullptr, watcher);
  Gate opened, leafDone;
  bool leafSeen = false;
  ASSERT_TRUE(writeWhileWorkerHeld(*watcher, [&] {
    std::thread other([&] {
      profileFrom("shared", kModel);
      opened.open();
      leafSeen = leafDone.waitFor(kPatience);
      profileUntil("shared", kModel);
    });
    if (opened.waitFor(kPatience)) {
      std::this_thread::sleep_for(kHold);
      profileFrom("shared", kModel);
      profileUntil("shared", kModel);
      std::this_thread::sleep_for(kHold);
    }
    leafDone.open();
    other.join();
  })) << "stuck: the writers waited for the held worker";
  ASSERT_TRUE(leafSeen) << "stuck: the other thread never saw the leaf scope's end";
  expectHeldMeasurements(finishAndRead(kModel, capture), "shared", 3);
}

TEST_F(ProfileDrain, AnExcludedScopeOfAnotherThreadInsideALeafScopeIsTakenOut) {
  // "outer" encloses the excluded "inside" once, which makes it inside's
  // parent. Later another thread's "inside" falls within one of this thread's
  // "outer" scopes, whose entry and exit lie next to each other in its channel:
  // the excluded time must still come off that scope, not the next one.
  constexpr unsigned int kModel = 72;
  constexpr milliseconds kExcluded{200};
  LogCapture capture;
  StartProfiler start(kModel);
  profileFrom("outer", kModel);
  profileExcludeFrom("inside", kModel);
  profileExcludeUntil("inside", kModel);
  profileUntil("outer", kModel);
  ProfileWatcher* watcher = HalvecNnProfiler::getProfileWatcher(kModel);
  ASSERT_NE(nullptr, watcher);
  // The other thread is running before "outer" opens, so that the scope
  // holds little besides the excluded one: two hand-overs through gates,
  // not a thread's start and end, which a loaded machine can stretch.
  Gate go, excludedDone;
  bool goSeen = false;
  bool excludedSeen = false;
  ASSERT_TRUE(writeWhileWorkerHeld(*watcher, [&] {
    std::thread other([&] {
      goSeen = go.waitFor(kPatience);
      profileExcludeFrom("inside", kModel);
      std::this_thread::sleep_for(kExcluded);
      profileExcludeUntil("inside", kModel);
      excludedDone.open();
    });
    profileFrom("outer", kModel);
    go.open();
    excludedSeen = excludedDone.waitFor(kPatience);
    profileUntil("outer", kModel);
    other.join();
  })) << "stuck: the writers waited for the held worker";
  ASSERT_TRUE(goSeen) << "stuck: the other thread never saw \"outer\" open";
  ASSERT_TRUE(excludedSeen) << "stuck: the other thread's excluded scope never ended";
  // One more, after which an excluded time charged late would show.
  profileFrom("outer", kModel);
  profileUntil("outer", kModel);
  const std::map<std::string, ReportRow> rows = finishAndRead(kModel, capture);
  ASSERT_EQ(1u, rows.count("_outer"));
  ASSERT_EQ(1u, rows.count("__inside"));
  EXPECT_EQ(3, rows.at("_outer").occurrences);
  EXPECT_EQ(2, rows.at("__inside").occurrences);
  EXPECT_GE(rows.at("__inside").max, 200000);
  EXPECT_LT(rows.at("_outer").max, 100000);
  EXPECT_GE(rows.at("_outer").min, 0);
}

struct MismatchedPairCase {
  const char* name;
  const char* entryLabel;
  int entryOp;
  const char* exitLabel;
  int exitOp;
};

TEST_F(ProfileDrain, AnExitOfAnotherLabelRightAfterAnEntryIsUnmatched) {
  // Both labels had their first scope; the exit right after the other label's
  // entry ends nothing, and processing stops at it.
  const MismatchedPairCase cases[] = {
      {"one byte apart", "ab", -1, "ac", -1},
      {"apart past the eighth byte", "abcdefgh_x", -1, "abcdefgh_y", -1},
      {"one a prefix of the other", "abc", -1, "abcd", -1},
      {"another operation", "op", 1, "op", 2},
  };
  unsigned int model = 73;
  for (const MismatchedPairCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    {
      StartProfiler start(model);
      // The entry's label last, so that the worker's recent labels know it
      // even where the two share a slot.
      profileFrom2(c.exitLabel, model, c.exitOp);
      profileUntil2(c.exitLabel, model, c.exitOp);
      profileFrom2(c.entryLabel, model, c.entryOp);
      profileUntil2(c.entryLabel, model, c.entryOp);
      profileFrom2(c.entryLabel, model, c.entryOp);
      profileUntil2(c.exitLabel, model, c.exitOp);
      FinishProfiler finish(model);
    }
    EXPECT_EQ(1u, capture.countContaining("is not matched")) << "model " << model;
    ++model;
  }
}

// ---- random rounds ----
//
// Several threads push seeded random sequences of scopes, operation scopes,
// excluded scopes, spans, request stages, counters, calculated subtrees and
// bursts that fill their channel, while the worker sleeps for a seeded period
// (or is held for a while). Every label had its first scope alone, so any
// interleaving is valid; the report must then hold exactly one measurement per
// completed scope, or, when the finish comes while the threads still push,
// at least every scope completed before it and at most every scope sent.

enum Label : int {
  kPlain0,
  kPlain1,
  kPlain2,
  kOperation,  // "op" with operation number 2: row op_2
  kExcluded,
  kSpan,
  kRequest,
  kCalculated,
  kPart,  // the calculated node's child
  kBurst,
  kLabelCount
};
const char* const kLabelNames[kLabelCount] = {"p0",   "p1",  "p2",   "op",   "x",
                                              "span", "req", "calc", "part", "burst"};
// The report row of each label: top-level scopes, the calculated child below
// its parent.
const char* const kRows[kLabelCount] = {"_p0",   "_p1",  "_p2",   "_op_2",  "_x",
                                        "_span", "_req", "_calc", "__part", "_burst"};

struct RoundOptions {
  uint64_t seed = 0;
  int threads = 0;
  int steps = 0;
  uint64_t drainPeriodUs = 0;
  bool finishWhilePushing = false;
  int holdWorkerMs = 0;  // the main thread holds the worker this long mid-round

  static RoundOptions fromSeed(uint64_t seed) {
    std::mt19937_64 random(seed);
    RoundOptions o;
    o.seed = seed;
    o.threads = 2 + static_cast<int>(random() % 3);
    o.steps = 100 + static_cast<int>(random() % 200);
    const uint64_t periods[] = {50, 500, 5000, kHourUs};
    o.drainPeriodUs = periods[random() % 4];
    o.finishWhilePushing = random() % 2 == 0;
    o.holdWorkerMs = random() % 3 == 0 ? static_cast<int>(random() % 20) : 0;
    return o;
  }
};

// What one thread has completed, per label; read by the main thread while the
// thread runs.
struct Progress {
  std::atomic<int> done[kLabelCount] = {};
  std::atomic<int> steps{0};
};

void runStep(std::mt19937_64& random, unsigned int model, Progress& progress) {
  const auto complete = [&](Label label) {
    progress.done[label].fetch_add(1, std::memory_order_release);
  };
  switch (random() % 9) {
    case 0:
    case 1: {  // plain scopes, nested
      const Label outer = static_cast<Label>(random() % 3);
      const Label inner = static_cast<Label>((outer + 1 + random() % 2) % 3);
      profileFrom(kLabelNames[outer], model);
      profileFrom(kLabelNames[inner], model);
      profileUntil(kLabelNames[inner], model);
      complete(inner);
      profileUntil(kLabelNames[outer], model);
      complete(outer);
      break;
    }
    case 2: {
      {
        ScopedProfiling scope(kLabelNames[kOperation], model, 2);
      }
      complete(kOperation);
      break;
    }
    case 3:
      profileExcludeFrom(kLabelNames[kExcluded], model);
      profileExcludeUntil(kLabelNames[kExcluded], model);
      complete(kExcluded);
      break;
    case 4:
      profileSpan(kLabelNames[kSpan], model, profileStamp());
      complete(kSpan);
      break;
    case 5: {  // a request stage and a counter sample, as the driver makes them
      const ProfileRequest request{random() % 1000, 1, PROFILE_FLOW_BEGIN};
      profileFrom(kLabelNames[kRequest], model);
      const uint64_t start = profileStamp();
      profileRequestUntil(kLabelNames[kRequest], model, start, &request);
      complete(kRequest);
      profileCounter("depth", model, 0, static_cast<int64_t>(random() % 8));
      break;
    }
    case 6:
      profileAppend(calculated(kLabelNames[kCalculated], 5, {calculated(kLabelNames[kPart], 2)}),
                    model);
      complete(kCalculated);
      complete(kPart);
      break;
    case 7: {  // enough to fill the channel and ask the worker in
      const int count = 2000 + static_cast<int>(random() % 4000);
      for (int i = 0; i < count; ++i) {
        profileFrom(kLabelNames[kBurst], model);
        profileUntil(kLabelNames[kBurst], model);
        complete(kBurst);
      }
      break;
    }
    default:
      if (random() % 2 == 0) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
      }
      break;
  }
}

// Every label's first scope, alone and at the top level.
void primeLabels(unsigned int model) {
  for (Label label : {kPlain0, kPlain1, kPlain2, kBurst}) {
    profileFrom(kLabelNames[label], model);
    profileUntil(kLabelNames[label], model);
  }
  { ScopedProfiling scope(kLabelNames[kOperation], model, 2); }
  profileExcludeFrom(kLabelNames[kExcluded], model);
  profileExcludeUntil(kLabelNames[kExcluded], model);
  profileSpan(kLabelNames[kSpan], model, profileStamp());
  profileFrom(kLabelNames[kRequest], model);
  profileUntil(kLabelNames[kRequest], model);
  profileAppend(calculated(kLabelNames[kCalculated], 5, {calculated(kLabelNames[kPart], 2)}),
                model);
}

// The profiler's INFO lines: the report.
std::vector<std::string> reportLines(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const LogLine& line : capture.lines()) {
    if (line.tag == kProfTag && line.priority == ANDROID_LOG_INFO) out.push_back(line.message);
  }
  return out;
}

// Runs one round; failures name the seed.
void runRound(const RoundOptions& o, unsigned int model) {
  SCOPED_TRACE("replay: TULO_PROFILE_ORDER_SEED=" + std::to_string(o.seed));
  forTest_setProfileDrainPeriod(o.drainPeriodUs);
  LogCapture capture;
  StartProfiler start(model);
  primeLabels(model);

  std::vector<std::unique_ptr<Progress>> progress;
  for (int t = 0; t < o.threads; ++t) progress.push_back(std::make_unique<Progress>());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 random(o.seed * 31 + static_cast<uint64_t>(t) + 1);
      for (int i = 0; i < o.steps && !stop.load(std::memory_order_acquire); ++i) {
        runStep(random, model, *progress[t]);
        progress[t]->steps.fetch_add(1, std::memory_order_release);
      }
    });
  }
  const auto stepsDone = [&] {
    int total = 0;
    for (const auto& p : progress) total += p->steps.load(std::memory_order_acquire);
    return total;
  };
  const auto waitForSteps = [&](int target) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (stepsDone() < target && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return stepsDone() >= target;
  };

  std::mt19937_64 random(o.seed);
  const int all = o.threads * o.steps;
  if (o.holdWorkerMs > 0) {
    ASSERT_TRUE(waitForSteps(static_cast<int>(random() % static_cast<uint64_t>(all / 2))))
        << "stuck: the threads made no progress before the worker was held";
    ProfileWatcher* watcher = HalvecNnProfiler::getProfileWatcher(model);
    ASSERT_NE(nullptr, watcher);
    tulo::MutexLock hold(watcher->getMutex());
    std::this_thread::sleep_for(milliseconds(o.holdWorkerMs));
  }

  int before[kLabelCount] = {};
  if (o.finishWhilePushing) {
    const bool reached = waitForSteps(all / 4 + static_cast<int>(random() % (all / 2)));
    for (const auto& p : progress) {
      for (int l = 0; l < kLabelCount; ++l) before[l] += p->done[l].load(std::memory_order_acquire);
    }
    { FinishProfiler finish(model); }
    stop.store(true, std::memory_order_release);
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(reached) << "stuck: the threads made no progress before the finish";
  } else {
    for (std::thread& thread : threads) thread.join();
    for (const auto& p : progress) {
      for (int l = 0; l < kLabelCount; ++l) before[l] += p->done[l].load(std::memory_order_acquire);
    }
    FinishProfiler finish(model);
  }
  int sent[kLabelCount] = {};
  for (const auto& p : progress) {
    for (int l = 0; l < kLabelCount; ++l) sent[l] += p->done[l].load(std::memory_order_acquire);
  }

  EXPECT_EQ(0u, capture.countContaining("An error occurred"));
  EXPECT_EQ(0u, capture.countContaining("is not matched"));
  const std::map<std::string, ReportRow> rows = reportRows(reportLines(capture));
  for (int l = 0; l < kLabelCount; ++l) {
    SCOPED_TRACE(kRows[l]);
    ASSERT_EQ(1u, rows.count(kRows[l]));
    const int reported = rows.at(kRows[l]).occurrences - 1;  // less the label's first scope
    if (o.finishWhilePushing) {
      EXPECT_GE(reported, before[l]) << "a scope completed before the finish is missing";
      EXPECT_LE(reported, sent[l]) << "more scopes reported than sent";
    } else {
      EXPECT_EQ(sent[l], reported);
    }
  }
}

uint64_t baseSeed() {
  const char* text = getenv("TULO_PROFILE_ORDER_SEED");
  if (text != nullptr && *text != '\0') return strtoull(text, nullptr, 10);
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// Waits until every event block mapped since `before` has gone back to the
// system, that is until every channel made since then is destroyed; false
// after kPatience.
bool blocksBackTo(size_t before) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (forTest_mappedEventBlocks() != before) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Profiles from the destructor of a thread-local object that outlives the
// thread's channel cache: the thread is ending and can no longer cache.
constexpr unsigned int kExitModel = 90;
// Whether the ending thread also pushes a record to the watcher itself, last.
std::atomic<bool> gPushToWatcherAtExit{true};
struct ProfilesAtThreadExit {
  ~ProfilesAtThreadExit() {
    for (int i = 0; i < 3; ++i) {
      profileFrom("at_exit", kExitModel);
      profileUntil("at_exit", kExitModel);
    }
    profileAppend(calculated("appended_at_exit", 4), kExitModel);
    if (!gPushToWatcherAtExit.load()) return;
    if (ProfileWatcher* watcher = HalvecNnProfiler::getProfileWatcher(kExitModel)) {
      watcher->pushProfileData(new CalculatedProfileData(calculated("pushed_at_exit", 5)));
    }
  }
};

// Whatever a thread profiles while it ends (its cache of channels already
// gone) reaches the report, and the channel it wrote into is let go of: the
// worker retires it, and its blocks go back to the system while the watcher
// still runs. The thread may or may not have profiled before.
TEST_F(ProfileDrain, AThreadProfilingAsItEndsKeepsItsEventsAndLetsGoOfItsChannel) {
  forTest_setProfileDrainPeriod(200);
  LogCapture capture;
  const size_t before = forTest_mappedEventBlocks();
  StartProfiler start(kExitModel);
  const struct {
    const char* what;
    bool profiledBefore;
    bool pushToWatcher;
  } cases[] = {
      {"first events at its end", false, true},
      {"profiled before", true, true},
      {"profiled before, through the front ends only at its end", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool profiledBefore = c.profiledBefore;
    gPushToWatcherAtExit = c.pushToWatcher;
    std::thread([profiledBefore] {
      // Made before the thread's first event, so destroyed after its cache.
      thread_local ProfilesAtThreadExit atExit;
      (void)atExit;
      if (profiledBefore) scopes("alive", kExitModel, 2);
    }).join();
    EXPECT_TRUE(blocksBackTo(before))
        << "stuck: the ended thread's channel was not released (" << forTest_mappedEventBlocks()
        << " blocks mapped, " << before << " before)";
  }
  const std::map<std::string, ReportRow> rows = finishAndRead(kExitModel, capture);
  ASSERT_EQ(1u, rows.count("_at_exit"));
  EXPECT_EQ(9, rows.at("_at_exit").occurrences);
  ASSERT_EQ(1u, rows.count("_appended_at_exit"));
  EXPECT_EQ(3, rows.at("_appended_at_exit").occurrences);
  ASSERT_EQ(1u, rows.count("_pushed_at_exit"));
  EXPECT_EQ(2, rows.at("_pushed_at_exit").occurrences);
  ASSERT_EQ(1u, rows.count("_alive"));
  EXPECT_EQ(4, rows.at("_alive").occurrences);
  EXPECT_EQ(before, forTest_mappedEventBlocks());
}

// Threads that ended leave detached channels behind: once drained, the
// worker retires them while the watcher runs, and nothing they wrote is lost.
TEST_F(ProfileDrain, ChannelsOfEndedThreadsAreRetiredWhileTheWatcherRuns) {
  constexpr unsigned int kModel = 91;
  constexpr int kThreads = 4;
  forTest_setProfileDrainPeriod(200);
  LogCapture capture;
  const size_t before = forTest_mappedEventBlocks();
  StartProfiler start(kModel);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([] { scopes("ended", kModel, 50); });
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(blocksBackTo(before)) << "stuck: channels of ended threads were not retired ("
                                    << forTest_mappedEventBlocks() << " blocks mapped, " << before
                                    << " before)";
  const std::map<std::string, ReportRow> rows = finishAndRead(kModel, capture);
  ASSERT_EQ(1u, rows.count("_ended"));
  EXPECT_EQ(kThreads * 50, rows.at("_ended").occurrences);
}

// A thread that profiles into more models than its cache of channels holds,
// round after round, evicts a channel for every model it comes back to and
// takes it up again: no event is lost, and once the thread has ended and the
// models are finished no channel is left behind.
TEST_F(ProfileDrain, EvictedChannelsAreLetGoOfRoundAfterRound) {
  constexpr unsigned int kFirst = 92;
  constexpr unsigned int kModels = tulo_profiler_internal::kCachedChannels + 3;
  constexpr int kRounds = 5;
  LogCapture capture;
  const size_t before = forTest_mappedEventBlocks();
  std::vector<std::unique_ptr<StartProfiler>> starts;
  for (unsigned int m = 0; m < kModels; ++m) starts.push_back(std::make_unique<StartProfiler>(kFirst + m));
  std::thread([] {
    for (int round = 0; round < kRounds; ++round) {
      for (unsigned int m = 0; m < kModels; ++m) scopes("visit", kFirst + m, 1);
    }
  }).join();
  for (unsigned int m = 0; m < kModels; ++m) {
    SCOPED_TRACE(kFirst + m);
    const std::map<std::string, ReportRow> rows = finishAndRead(kFirst + m, capture);
    ASSERT_EQ(1u, rows.count("_visit"));
    EXPECT_EQ(kRounds, rows.at("_visit").occurrences);
    capture.clear();
  }
  EXPECT_TRUE(blocksBackTo(before)) << "evicted channels were kept (" << forTest_mappedEventBlocks()
                                    << " blocks mapped, " << before << " before)";
}

TEST_F(ProfileDrain, RandomPushesAndFinishesLoseNothingWrittenBeforeTheFinish) {
  const char* replay = getenv("TULO_PROFILE_ORDER_SEED");
  const uint64_t seed = baseSeed();
  const int rounds = replay != nullptr && *replay != '\0' ? 1 : 8;
  printf("profile orders: base seed %llu, %d rounds\n", static_cast<unsigned long long>(seed),
         rounds);
  for (int i = 0; i < rounds; ++i) {
    const RoundOptions o = RoundOptions::fromSeed(seed + static_cast<uint64_t>(i));
    printf("round %d: seed %llu, %d threads x %d steps, period %llu us, %s%s\n", i,
           static_cast<unsigned long long>(o.seed), o.threads, o.steps,
           static_cast<unsigned long long>(o.drainPeriodUs),
           o.finishWhilePushing ? "finish while pushing" : "finish after the threads",
           o.holdWorkerMs > 0 ? ", worker held" : "");
    runRound(o, 70 + static_cast<unsigned int>(i));
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace test
}  // namespace tulo
