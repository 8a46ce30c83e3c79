// The watcher: labels, the shape of the call tree, calculated subtrees,
// exclusion, mismatch handling, and its worker.
#include "profiler/profile_watcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/profiler/profiler_fixture.h"
#include "tests/support/log_capture.h"

namespace tulo {
namespace test {
namespace {

// Drives the tree of a watcher directly; nothing is ever queued on it, so its
// worker does not touch the tree. Output flags are unset, so destroying the
// watcher prints nothing.
class WatcherTree : public ProfilerTest {
 protected:
  // Gives nullptr for a label the watcher does not look up, such as a child inside a calculated
  // subtree.
  ProfileTreeNode* node(const std::string& label) { return drive.node(label); }

  // Must stay declared before the driver: members are initialized in declaration order and the
  // driver binds to *watcher. Destruction runs in reverse, so the driver goes first.
  std::unique_ptr<ProfileWatcher> watcher = std::make_unique<ProfileWatcher>(3);
  TreeDriver drive{*watcher};
};

struct LabelCase {
  const char* file;
  const char* line;
  const char* func;
  const char* custom;
  int opNum;
  const char* label;
};

// A non-empty custom label is used alone, with "_N" added only when the operation number is above
// 0. Otherwise the label is func(file:line), where the file is what follows the last slash, so
// "/a/b/" leaves it empty. Missing parts are not an error: a record with nothing set still gets
// "(:)".
TEST_F(WatcherTree, LabelsComeFromTheCustomLabelOrTheLocation) {
  const LabelCase cases[] = {
      {"", "", "", "conv", -1, "conv"},
      {"", "", "", "conv", 0, "conv"},
      {"", "", "", "conv", 1, "conv_1"},
      {"", "", "", "conv", 2, "conv_2"},
      {"/a/b/c.cc", "12", "run", "", -1, "run(c.cc:12)"},
      {"c.cc", "12", "run", "", -1, "run(c.cc:12)"},
      {"/a/b/", "7", "f", "", -1, "f(:7)"},
      {"", "", "", "", -1, "(:)"},
      {"/x/y.cc", "3", "g", "named", 4, "named_4"},  // a custom label wins
  };
  for (const LabelCase& c : cases) {
    ProfileData record(c.file, c.line, c.func);
    record.setCustomLabel(c.custom);
    // getOpNum() returns a reference, which lets the test set the number independently of the
    // location and the label.
    record.getOpNum() = c.opNum;
    EXPECT_EQ(c.label, watcher->parseLabel(&record))
        << "file '" << c.file << "' custom '" << c.custom << "' op " << c.opNum;
  }
}

TEST_F(WatcherTree, NestedScopesFormAChain) {
  ASSERT_TRUE(drive.enter("A", 0));
  ASSERT_TRUE(drive.enter("B", 10));
  ASSERT_TRUE(drive.exit("B", 50));
  ASSERT_TRUE(drive.exit("A", 100));

  ProfileTreeNode* a = node("A");
  ProfileTreeNode* b = node("B");
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  // Scopes opened while no other is open hang under a root node that the watcher supplies, so even
  // a top-level scope has a parent.
  EXPECT_EQ("DUMMY_ROOT", a->getParent()->getLabel());
  EXPECT_EQ(a, b->getParent());
  EXPECT_EQ(std::vector<ProfileTreeNode*>{b}, a->getChildren());
  // A's 100 includes the 40 spent in B; nested time is taken out only for the self time, not for
  // the measured duration.
  EXPECT_EQ(100, a->getCurDuration().count());
  EXPECT_EQ(40, b->getCurDuration().count());
  EXPECT_EQ(1, a->getIteration());
  EXPECT_EQ(1, b->getIteration());
  EXPECT_TRUE(a->getIsClosed());
  EXPECT_EQ(std::this_thread::get_id(), a->getThreadId());
}

// The exit of A has to make its parent the current scope again. If A stayed current, B would be
// attached as its child.
TEST_F(WatcherTree, SequentialScopesAreSiblings) {
  ASSERT_TRUE(drive.enter("A", 0));
  ASSERT_TRUE(drive.exit("A", 10));
  ASSERT_TRUE(drive.enter("B", 20));
  ASSERT_TRUE(drive.exit("B", 25));
  ProfileTreeNode* root = node("A")->getParent();
  EXPECT_EQ((std::vector<ProfileTreeNode*>{node("A"), node("B")}), root->getChildren());
  EXPECT_EQ(5, node("B")->getCurDuration().count());
}

TEST_F(WatcherTree, ALabelSeenBeforeKeepsItsPlaceInTheTree) {
  ASSERT_TRUE(drive.enter("A", 0));
  ASSERT_TRUE(drive.exit("A", 10));
  ASSERT_TRUE(drive.enter("B", 20));
  // The label is looked up before a node is created, so this entry reuses the node under the root
  // and only adds a pending time. B therefore gets no child, and the 15 spent in A remains part of
  // B's 80.
  ASSERT_TRUE(drive.enter("A", 30));  // while B is open
  ASSERT_TRUE(drive.exit("A", 45));
  ASSERT_TRUE(drive.exit("B", 100));

  ProfileTreeNode* a = node("A");
  ProfileTreeNode* b = node("B");
  EXPECT_EQ(a->getParent(), b->getParent());
  EXPECT_TRUE(b->getChildren().empty());
  EXPECT_EQ(2, a->getIteration());
  EXPECT_EQ(15, a->getCurDuration().count());
  EXPECT_EQ(80, b->getCurDuration().count());
}

// The first pair closes A once, after which two of its scopes may be open together. The exit at
// 400 takes the entry at 100, and the one at 420 takes the entry at 150. With the first pair that
// makes three iterations.
TEST_F(WatcherTree, OverlappingScopesOfAClosedLabelArePairedInOrder) {
  ASSERT_TRUE(drive.enter("A", 0));
  ASSERT_TRUE(drive.exit("A", 10));
  ASSERT_TRUE(drive.enter("A", 100));
  ASSERT_TRUE(drive.enter("A", 150));
  ASSERT_TRUE(drive.exit("A", 400));
  EXPECT_EQ(300, node("A")->getCurDuration().count());
  ASSERT_TRUE(drive.exit("A", 420));
  EXPECT_EQ(270, node("A")->getCurDuration().count());
  EXPECT_EQ(3, node("A")->getIteration());
}

TEST_F(WatcherTree, ExcludedScopeIsTakenOutOfEveryAncestor) {
  ASSERT_TRUE(drive.enter("O", 0));
  ASSERT_TRUE(drive.enter("A", 5));
  // Leaving X hands its 40 to both A and O, not just to its direct parent. X itself still reports
  // the 40 it measured.
  ASSERT_TRUE(drive.enter("X", 10, /*exclude=*/true));
  ASSERT_TRUE(drive.exit("X", 50));
  ASSERT_TRUE(drive.exit("A", 300));
  ASSERT_TRUE(drive.exit("O", 400));
  // The next measurement of A starts with no exclusion.
  ASSERT_TRUE(drive.enter("A", 500));
  // O is already closed here, but A remains its child. This second measurement therefore lowers
  // the average of A that is later subtracted from O.
  ASSERT_TRUE(drive.exit("A", 600));

  ProfileTreeNode* o = node("O");
  ProfileTreeNode* a = node("A");
  ProfileTreeNode* x = node("X");
  EXPECT_TRUE(x->getExclude());
  EXPECT_EQ(40, x->getCurDuration().count());
  EXPECT_EQ(255, a->getMaxDuration().count());  // 295 - 40
  // The full 600 - 500 shows that the 40 excluded earlier was used up by the first measurement.
  EXPECT_EQ(100, a->getCurDuration().count());
  EXPECT_EQ(360, o->getCurDuration().count());  // 400 - 40

  // Averages and self times are read only after this step. Self time is a node's average less the
  // averages of its children that are not excluded, which gives O 360 - 177 = 183.
  drive.trim();
  // X's average is not part of A's self time.
  EXPECT_EQ(177, a->getAvgDuration().count());  // (255 + 100) / 2
  EXPECT_EQ(177, a->getSelfDuration().count());
  EXPECT_EQ(360 - 177, o->getSelfDuration().count());
}

struct UnmatchedExitCase {
  const char* name;
  // Steps replayed successfully before the failing exit. They are spaced 10 apart, so in the
  // second case the surplus exit of A comes at 20.
  std::vector<std::pair<bool, const char*>> before;  // (is entry, label)
  const char* exitLabel;
};

TEST_F(WatcherTree, UnmatchedExitFails) {
  const UnmatchedExitCase cases[] = {
      {"exit without any entry", {}, "C"},
      {"more exits than entries", {{true, "A"}, {false, "A"}}, "A"},
  };
  for (const UnmatchedExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own watcher, so labels and open scopes left by one case cannot make the
    // exit of another match.
    ProfileWatcher local(4);
    TreeDriver localDrive(local);
    int64_t t = 0;
    for (const auto& step : c.before) {
      ASSERT_TRUE(step.first ? localDrive.enter(step.second, t) : localDrive.exit(step.second, t));
      t += 10;
    }
    // Capturing starts after the preparatory steps, so the comparison sees only what the failing
    // exit logs. An unknown label and a known one without a pending entry must give the same two
    // messages.
    LogCapture capture;
    EXPECT_FALSE(localDrive.exit(c.exitLabel, t));
    const std::vector<std::string> expected = {
        profLine("processExitProfileData", 259,
                 std::string("The end point of the scope to profile(") + c.exitLabel +
                     ") is not matched.\n"),
        profLine("processExitProfileData", 260,
                 "Please check if profiling the entry data frrom same scope is called.\n"),
    };
    EXPECT_EQ(expected, profLines(capture, ANDROID_LOG_ERROR));
  }
}

TEST_F(WatcherTree, FirstExitOutsideItsNestingFails) {
  ASSERT_TRUE(drive.enter("A", 0));
  ASSERT_TRUE(drive.enter("B", 10));
  LogCapture capture;
  // B, opened at 10, is the current scope when A ends for the first time. A does have a pending
  // entry, so this is reported as a nesting error, with a different second message from that of an
  // unmatched exit.
  EXPECT_FALSE(drive.exit("A", 20));
  const std::vector<std::string> expected = {
      profLine("processExitProfileData", 272,
               "The end point of the scope to profile(A) is not matched.\n"),
      profLine("processExitProfileData", 273,
               "Please check if these scope is in the synchronous flow.\n"),
  };
  EXPECT_EQ(expected, profLines(capture, ANDROID_LOG_ERROR));
}

TEST_F(WatcherTree, ExitOfTheRootsLabelDoesNotCloseTheRoot) {
  // A calculated node may carry any label, the root's included; ending it must
  // not move the current scope above the root.
  ASSERT_TRUE(drive.append(calculated("DUMMY_ROOT", 3)));
  LogCapture capture;
  EXPECT_FALSE(drive.exit("DUMMY_ROOT", 10));
  EXPECT_EQ(2u, profLines(capture, ANDROID_LOG_ERROR).size());
  // Entering a new scope proves that the current scope still is the root; had it moved to the
  // root's parent, there would be no node to attach to.
  EXPECT_TRUE(drive.enter("after", 20));
  EXPECT_EQ("DUMMY_ROOT", node("after")->getParent()->getLabel());
}

TEST_F(WatcherTree, CalculatedSubtreeIsAppendedUnderTheOpenScopeThenUpdated) {
  ASSERT_TRUE(drive.enter("A", 0));
  ASSERT_TRUE(drive.append(calculated("P", 5, {calculated("Q", 2), calculated("R", 3)})));

  ProfileTreeNode* a = node("A");
  ProfileTreeNode* p = node("P");
  ASSERT_NE(nullptr, p);
  // The calculated tree is copied into the open scope's position: its top becomes a child of A,
  // and Q and R follow below it in their given order.
  EXPECT_EQ(a, p->getParent());
  ASSERT_EQ(2u, p->getChildren().size());
  ProfileTreeNode* q = p->getChildren()[0];
  ProfileTreeNode* r = p->getChildren()[1];
  EXPECT_EQ("Q", q->getLabel());
  EXPECT_EQ("R", r->getLabel());
  EXPECT_EQ(nullptr, node("Q"));  // only the top of a calculated subtree is looked up
  EXPECT_EQ(nullptr, node("R"));
  EXPECT_EQ(5, p->getCurDuration().count());
  EXPECT_EQ(1, q->getIteration());

  // A repeated top label adds a measurement to the existing nodes instead of a second subtree.
  // That is why the pointers p, q and r stay usable and P still has two children.
  ASSERT_TRUE(drive.append(calculated("P", 7, {calculated("Q", 3), calculated("R", 4)})));
  EXPECT_EQ(2, p->getIteration());
  EXPECT_EQ(7, p->getCurDuration().count());
  EXPECT_EQ(3, q->getCurDuration().count());
  EXPECT_EQ(4, r->getCurDuration().count());
  EXPECT_EQ(2u, p->getChildren().size());

  // A repeat with more children: the extra one joins P.
  ASSERT_TRUE(drive.append(
      calculated("P", 9, {calculated("Q", 1), calculated("R", 1), calculated("S", 6)})));
  ASSERT_EQ(3u, p->getChildren().size());
  EXPECT_EQ("S", p->getChildren()[2]->getLabel());
  // The late child starts its own count, so S has 1 iteration while Q, present in all three
  // subtrees, has 3. Counts within a subtree need not agree.
  EXPECT_EQ(1, p->getChildren()[2]->getIteration());
  EXPECT_EQ(3, q->getIteration());

  // The open scope did not change.
  EXPECT_TRUE(drive.exit("A", 50));
  EXPECT_EQ(1, a->getIteration());
}

TEST_F(WatcherTree, NullAndWrongRecordsFail) {
  EntryProfileData entry("e");
  ExitProfileData exit("x");
  CalculatedProfileData empty(nullptr);
  struct Case {
    // The callables capture the records and the driver by reference, so those must outlive the
    // table.
    std::function<bool()> call;
    const char* func;
    int line;
    const char* text;
  };
  // Null and a record of the wrong kind are told apart when an entry is processed. For calculated
  // records, the wrong kind and a record holding a null node share one message.
  const Case cases[] = {
      {[&] { return drive.processEntry(nullptr); }, "processEntryProfileData", 224,
       "The profileData is nullptr.\n"},
      {[&] { return drive.processEntry(&exit); }, "processEntryProfileData", 229,
       "The entryProfileData is nullptr.\n"},
      {[&] { return drive.processExit(nullptr); }, "processExitProfileData", 251,
       "The profileData is nullptr.\n"},
      {[&] { return drive.processCalculated(nullptr); }, "processCalculatedProfileData", 290,
       "The profileData is nullptr.\n"},
      {[&] { return drive.processCalculated(&entry); }, "processCalculatedProfileData", 296,
       "The calculatedProfileData is nullptr.\n"},
      {[&] { return drive.processCalculated(&empty); }, "processCalculatedProfileData", 296,
       "The calculatedProfileData is nullptr.\n"},
  };
  for (const Case& c : cases) {
    // A new capture for each call keeps the messages of earlier cases out of the exact comparison.
    LogCapture capture;
    EXPECT_FALSE(c.call());
    EXPECT_EQ(std::vector<std::string>{profLine(c.func, c.line, c.text)},
              profLines(capture, ANDROID_LOG_ERROR))
        << c.func << ":" << c.line;
  }
}

// ---- the worker ----

// One step of a scripted sequence of records: an entry or an exit of `label`
// at `value` µs, or a calculated node `label` of `value` µs with one child.
struct SequenceStep {
  enum Kind { kEntry, kExit, kCalculated };
  Kind kind;
  const char* label;
  int64_t value;
  bool exclude;  // an entry or exit of an excluded scope
  const char* child;
  uint32_t childDuration;
};

SequenceStep entryAt(const char* label, int64_t us, bool exclude = false) {
  return {SequenceStep::kEntry, label, us, exclude, nullptr, 0};
}
SequenceStep exitAt(const char* label, int64_t us, bool exclude = false) {
  return {SequenceStep::kExit, label, us, exclude, nullptr, 0};
}
SequenceStep calculatedPair(const char* label, uint32_t us, const char* child, uint32_t childUs) {
  return {SequenceStep::kCalculated, label, us, false, child, childUs};
}

// A sequence that exercises every kind of record: nesting, siblings, a label
// seen again inside another scope, exclusion and a calculated subtree
// appended and updated.
const std::vector<SequenceStep> kEveryKindSequence = {
    entryAt("A", 0),
    entryAt("B", 10),
    exitAt("B", 50),
    entryAt("X", 60, /*exclude=*/true),
    exitAt("X", 80, /*exclude=*/true),
    calculatedPair("P", 5, "Q", 2),
    exitAt("A", 100),
    entryAt("C", 200),
    entryAt("B", 205),
    exitAt("B", 215),
    calculatedPair("P", 7, "Q", 4),
    exitAt("C", 230),
};

class WatcherWorker : public ProfilerTest {
 protected:
  template <typename Record>
  static Record* timed(Record* record, int64_t us) {
    // Overwrites the time stamped at construction, so durations depend only on the numbers in the
    // test. The record is returned with its own type, which lets the call be nested in a push.
    record->getTime() = at(us);
    return record;
  }

  // The record of `step`, as a profiled thread makes it.
  static ProfileData* record(const SequenceStep& step) {
    switch (step.kind) {
      case SequenceStep::kEntry:
        return timed(new EntryProfileData(step.label, step.exclude), step.value);
      case SequenceStep::kExit:
        return timed(new ExitProfileData(step.label, step.exclude), step.value);
      case SequenceStep::kCalculated:
        return new CalculatedProfileData(calculated(step.label, static_cast<uint32_t>(step.value),
                                                    {calculated(step.child, step.childDuration)}));
    }
    return nullptr;
  }

  // Queues the records of `steps` on the watcher, for its worker.
  static void pushSequence(ProfileWatcher& w, const std::vector<SequenceStep>& steps) {
    for (const SequenceStep& step : steps) w.pushProfileData(record(step));
  }

  // Hands the records of `steps` to the tree processing one at a time.
  static void driveSequence(TreeDriver& d, const std::vector<SequenceStep>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      std::unique_ptr<ProfileData> r(record(steps[i]));
      const SequenceStep::Kind kind = steps[i].kind;
      const bool processed = kind == SequenceStep::kEntry  ? d.processEntry(r.get())
                             : kind == SequenceStep::kExit ? d.processExit(r.get())
                                                           : d.processCalculated(r.get());
      ASSERT_TRUE(processed) << "step " << i << " (" << steps[i].label << ")";
    }
  }
};

TEST_F(WatcherWorker, QueuedRecordsGiveTheSameReportAsOneAtATime) {
  setOutputFlags(5);

  std::vector<std::string> oneAtATime;
  {
    auto w = std::make_unique<ProfileWatcher>(21);
    TreeDriver d(*w);
    driveSequence(d, kEveryKindSequence);
    LogCapture capture;
    w.reset();
    oneAtATime = capture.messages(kProfTag);
  }

  std::vector<std::string> queued;
  {
    auto w = std::make_unique<ProfileWatcher>(21);
    {
      // Holding the worker's mutex keeps it from processing: the whole
      // sequence is queued before it wakes.
      tulo::MutexLock hold(w->getMutex());
      pushSequence(*w, kEveryKindSequence);
    }
    LogCapture capture;
    w.reset();
    queued = capture.messages(kProfTag);
  }

  // A: 100 less the excluded 20; its self time leaves out B (25) and P (6)
  // but not X. Shares are over A's average, and over C's for C.
  const std::vector<std::string> expected = {
      "Start printing the profiled data result...\n",
      reportTitle(21),
      kReportHeader,
      reportRow(80, 80, 80, 49, 61.25, 1, 1, "A"),
      reportRow(25, 10, 40, 25, 31.25, 2, 2, "B"),
      reportRow(20, 20, 20, 20, 25.00, 1, 2, "X"),
      reportRow(6, 5, 7, 3, 3.75, 2, 2, "P"),
      reportRow(3, 2, 4, 3, 3.75, 2, 3, "Q"),
      reportRow(30, 30, 30, 30, 100.00, 1, 1, "C"),
      reportRule(),
      "Finish printing the profiled data result...\n",
  };
  EXPECT_EQ(expected, oneAtATime);
  EXPECT_EQ(oneAtATime, queued);
}

TEST_F(WatcherWorker, ProcessingStopsAtTheFirstFailureAndTheReportBecomesANotice) {
  setOutputFlags(3);
  auto w = std::make_unique<ProfileWatcher>(22);
  LogCapture capture;
  // Standard output is captured as well, to show that no partial report appears there after a
  // failure.
  testing::internal::CaptureStdout();
  {
    // Queues all five records before the worker can take the first. The inner scope must end
    // before the reset, since the worker needs this mutex to process them.
    tulo::MutexLock hold(w->getMutex());
    w->pushProfileData(timed(new EntryProfileData("A"), 0));
    w->pushProfileData(timed(new ExitProfileData("B"), 10));  // fails
    // This exit would log an error of its own, so the absence of any message about C shows that
    // processing stopped at B.
    w->pushProfileData(timed(new ExitProfileData("C"), 20));  // never processed
    // Left in the queue: released with the watcher, subtree included.
    w->pushProfileData(new CalculatedProfileData(calculated("P", 5, {calculated("Q", 2)})));
    w->pushProfileData(timed(new EntryProfileData("D"), 30));
  }
  w.reset();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  const std::vector<std::string> expected = {
      profLine("processExitProfileData", 259,
               "The end point of the scope to profile(B) is not matched.\n"),
      profLine("processExitProfileData", 260,
               "Please check if profiling the entry data frrom same scope is called.\n"),
      profLine("printProfileDataError", 124,
               "An error occurred while processing the profile data.\n"),
      profLine("printProfileDataError", 125,
               "Look into the log above, and you can uncover the cause.\n"),
  };
  EXPECT_EQ(expected, capture.messages(kProfTag));
  // The two comparisons together show that the profiler logged these four lines and nothing else,
  // all of them as errors.
  EXPECT_EQ(expected, profLines(capture, ANDROID_LOG_ERROR));
}

// The process-wide flag tells of a failed tree pass after its watcher is
// gone, until a new watcher starts afresh.
TEST_F(WatcherWorker, ProcessWideDataFlagTellsOfAFailedPass) {
  setOutputFlags(1);
  LogCapture capture;
  auto failing = std::make_unique<ProfileWatcher>(25);
  EXPECT_TRUE(profileDataIsNormal().load());
  failing->pushProfileData(timed(new EntryProfileData("A"), 0));
  failing->pushProfileData(timed(new ExitProfileData("B"), 10));  // fails the pass
  failing.reset();
  EXPECT_FALSE(profileDataIsNormal().load());
  EXPECT_EQ(1u, capture.countContaining("An error occurred while processing the profile data."));

  auto next = std::make_unique<ProfileWatcher>(26);
  EXPECT_TRUE(profileDataIsNormal().load());
  next->pushProfileData(timed(new EntryProfileData("A"), 0));
  next->pushProfileData(timed(new ExitProfileData("A"), 10));
  next.reset();
  EXPECT_TRUE(profileDataIsNormal().load()) << "a sound pass changed the flag";
}

TEST_F(WatcherWorker, MisnestedScopesReplaceTheReportWithTheNotice) {
  setOutputFlags(1);
  auto w = std::make_unique<ProfileWatcher>(23);
  // The mutex is not held in this test, so the worker may reach the bad exit any time after it is
  // pushed. The capture must therefore exist before the first push.
  LogCapture capture;
  w->pushProfileData(timed(new EntryProfileData("A"), 0));
  w->pushProfileData(timed(new EntryProfileData("B"), 10));
  w->pushProfileData(timed(new ExitProfileData("A"), 20));
  w.reset();
  EXPECT_EQ((std::vector<std::string>{
                profLine("processExitProfileData", 272,
                         "The end point of the scope to profile(A) is not matched.\n"),
                profLine("processExitProfileData", 273,
                         "Please check if these scope is in the synchronous flow.\n"),
                profLine("printProfileDataError", 124,
                         "An error occurred while processing the profile data.\n"),
                profLine("printProfileDataError", 125,
                         "Look into the log above, and you can uncover the cause.\n"),
            }),
            capture.messages(kProfTag));
}

TEST_F(WatcherWorker, ANullRecordIsSkipped) {
  setOutputFlags(1);
  auto w = std::make_unique<ProfileWatcher>(24);
  LogCapture capture;
  w->pushProfileData(timed(new EntryProfileData("A"), 0));
  // Unlike a null passed straight to the processing functions, which is a failure, a null in the
  // queue must not stop the worker or turn the report into the notice.
  w->pushProfileData(nullptr);
  w->pushProfileData(timed(new ExitProfileData("A"), 8));
  w.reset();
  EXPECT_EQ(0u, profLines(capture, ANDROID_LOG_ERROR).size());
  // The single row for A shows that the exit queued behind the null was still processed and that
  // the normal report was printed.
  EXPECT_EQ(1u, capture.countContaining("       _A "));
}

}  // namespace
}  // namespace test
}  // namespace tulo
