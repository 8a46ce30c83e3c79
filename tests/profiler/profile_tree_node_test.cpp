// Profile records and the statistics of one tree node.
#include "profiler/profile_tree_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "profiler/profile_data.h"
#include "tests/profiler/profiler_fixture.h"
#include "tests/support/log_capture.h"

namespace tulo {
namespace test {
namespace {

using std::chrono::microseconds;

TEST(ProfileData, ConstructorsSetWhatTheyAreGiven) {
  ProfileData plain;
  EXPECT_EQ(ProfileTimePoint{}, plain.getTime());
  EXPECT_EQ(-1, plain.getOpNum());
  EXPECT_FALSE(plain.getExclude());
  EXPECT_EQ(std::this_thread::get_id(), plain.getThreadId());

  const ProfileTimePoint before = profileNow();
  EntryProfileData located("/a/b/c.cc", "12", "run");
  // The constructor reads the clock itself, so only a lower bound taken beforehand can be checked.
  // Equality is allowed because two clock reads may coincide.
  EXPECT_GE(located.getTime(), before);
  EXPECT_EQ("/a/b/c.cc", located.getFile());
  EXPECT_EQ("12", located.getLine());
  EXPECT_EQ("run", located.getFunc());
  EXPECT_TRUE(located.getCustomLabel().empty());

  ExitProfileData excluded("x", true);
  EXPECT_TRUE(excluded.getExclude());
  EXPECT_EQ(-1, excluded.getOpNum());

  // Operation 0 is kept as given; the label derived from it carries no number
  // (see the label cases of the watcher tests).
  EntryProfileData operation("conv", 0);
  EXPECT_EQ(0, operation.getOpNum());
  EXPECT_FALSE(operation.getExclude());

  // The node lives on the stack, so destroying the record must not free it; it may only hold the
  // pointer.
  CalculatedProfileNode node{nullptr, 5, nullptr};
  CalculatedProfileData calculated(&node);
  EXPECT_EQ(&node, calculated.getCalculatedProfileNode());
  EXPECT_EQ(ProfileTimePoint{}, calculated.getTime());
}

TEST(ProfileData, RecordsCarryTheirCreatorsThread) {
  EntryProfileData mine("same");
  std::thread::id otherId;
  // The record has to be constructed inside the lambda, since the thread id is taken at
  // construction. Joining before the comparison makes the write to otherId visible here.
  std::thread other([&otherId] { otherId = EntryProfileData("same").getThreadId(); });
  other.join();
  EXPECT_EQ(std::this_thread::get_id(), mine.getThreadId());
  EXPECT_NE(mine.getThreadId(), otherId);
}

TEST(ProfileData, SetCustomLabelToItselfKeepsIt) {
  ProfileData record("keep");
  // If the getter hands out a reference, argument and destination are the same string, and a
  // setter that cleared its label before copying would lose the text.
  record.setCustomLabel(record.getCustomLabel());
  EXPECT_EQ("keep", record.getCustomLabel());
  record.setCustomLabel("other");
  EXPECT_EQ("other", record.getCustomLabel());
}

// A node that measured each of `values` once.
void measure(ProfileTreeNode& node, const std::vector<int64_t>& values) {
  // Assigning a duration does not replace the node: the overloaded operator= records one more
  // measurement in it.
  for (int64_t v : values) node = microseconds(v);
}

struct AverageCase {
  std::vector<int64_t> measurements;
  int64_t average;
};

TEST(ProfileTreeNode, AverageDropsTheExtremesFromFourMeasurementsOn) {
  const AverageCase cases[] = {
      {{}, 0},
      {{7}, 7},
      {{10, 30}, 20},
      {{10, 20, 30}, 20},        // plain mean up to three
      {{10, 20, 30, 1000}, 25},  // (1060 - 10 - 1000) / 2
      {{1, 2, 3, 4, 100}, 3},    // (110 - 1 - 100) / 3
      {{-7, 0, 0}, -2},          // truncated toward zero
  };
  for (const AverageCase& c : cases) {
    // Each case needs a fresh node, because measurements accumulate. This constructor starts at 0
    // iterations, whereas the label-only one starts at 1 and would break the iteration check
    // below.
    ProfileTreeNode node("n", at(0), std::thread::id());
    measure(node, c.measurements);
    node.calcAvgDuration();
    EXPECT_EQ(c.average, node.getAvgDuration().count())
        << "measurements: " << ::testing::PrintToString(c.measurements);
    EXPECT_EQ(static_cast<int32_t>(c.measurements.size()), node.getIteration());
  }
}

TEST(ProfileTreeNode, NodeWithoutMeasurementHasEmptyStatistics) {
  ProfileTreeNode node("idle", at(5), std::thread::id());
  node.calcAvgDuration();
  EXPECT_EQ(0, node.getIteration());
  EXPECT_EQ(0, node.getAvgDuration().count());
  // The limits start at opposite ends of the range so that the first measurement replaces both.
  // Until then they are not durations, so a reader must check the iteration count first.
  EXPECT_EQ(INT64_MAX, node.getMinDuration().count());
  EXPECT_EQ(INT64_MIN, node.getMaxDuration().count());
}

TEST(ProfileTreeNode, ConstructorsStartTheRightCounts) {
  ProfileTreeNode labelOnly("root");
  // A node built from a label alone counts as one iteration although no scope was ever opened on
  // it.
  EXPECT_EQ(1, labelOnly.getIteration());
  EXPECT_TRUE(labelOnly.getEntryTimes().empty());
  EXPECT_EQ(std::this_thread::get_id(), labelOnly.getThreadId());

  // Giving an entry time opens a scope: one time is pending and nothing is measured yet. Without a
  // thread argument the id stays the default one, which belongs to no running thread.
  ProfileTreeNode timed("t", at(42));
  EXPECT_EQ(0, timed.getIteration());
  EXPECT_EQ(at(42), timed.getEntryTime());
  EXPECT_EQ(std::thread::id(), timed.getThreadId());
  ASSERT_EQ(1u, timed.getEntryTimes().size());

  ProfileTreeNode owned("o", at(42), std::this_thread::get_id(), true);
  EXPECT_TRUE(owned.getExclude());
  // A time of 42 was passed, yet getEntryTime() stays at its default for this constructor, so it
  // cannot be used to find when such a scope began.
  EXPECT_EQ(ProfileTimePoint{}, owned.getEntryTime());
  EXPECT_EQ(std::this_thread::get_id(), owned.getThreadId());

  // The unsigned argument is a finished duration, so it counts as the first measurement and sets
  // current, minimum, maximum and total alike.
  ProfileTreeNode calculated("c", 9u);
  EXPECT_EQ(1, calculated.getIteration());
  EXPECT_EQ(9, calculated.getCurDuration().count());
  EXPECT_EQ(9, calculated.getMinDuration().count());
  EXPECT_EQ(9, calculated.getMaxDuration().count());
  EXPECT_EQ(9, calculated.getTotalDuration().count());
}

TEST(ProfileTreeNode, OverlappingScopesArePairedOldestFirst) {
  ProfileTreeNode node("a", at(100), std::thread::id());
  node.addEntryTime(at(150));
  // The pending entries are 100 and 150. The exit at 400 takes 100 and gives 300, then the exit at
  // 420 takes 150 and gives 270. Pairing newest first would give 250 and 320, whose sum is also
  // 570, so the total alone could not tell the two orders apart.
  node.setDuration(at(400));
  EXPECT_EQ(300, node.getCurDuration().count());
  node.setDuration(at(420));
  EXPECT_EQ(270, node.getCurDuration().count());
  EXPECT_EQ(270, node.getMinDuration().count());
  EXPECT_EQ(300, node.getMaxDuration().count());
  EXPECT_EQ(570, node.getTotalDuration().count());
  EXPECT_EQ(2, node.getIteration());
  EXPECT_TRUE(node.getEntryTimes().empty());

  // With no scope open there is nothing to measure.
  node.setDuration(at(500));
  EXPECT_EQ(2, node.getIteration());
  EXPECT_EQ(570, node.getTotalDuration().count());
}

TEST(ProfileTreeNode, ExcludedTimeReducesOnlyTheNextMeasurement) {
  ProfileTreeNode node("a", at(0), std::thread::id());
  node.updateExcludeDuration(microseconds(30));
  node.updateExcludeDuration(microseconds(20));
  // The two exclusions add up to 50, so 300 is recorded as 250, and the pending exclusion is
  // cleared for the next measurement.
  node.setDuration(at(300));
  EXPECT_EQ(250, node.getCurDuration().count());

  node = microseconds(300);
  EXPECT_EQ(300, node.getCurDuration().count());
  EXPECT_EQ(0, node.getExcludeDuration().count());
}

TEST(ProfileTreeNode, ProportionIsSelfOverTheTotalsAverage) {
  ProfileTreeNode total("total", 100u);
  // The share is taken over the average, so the average of the total has to be calculated before
  // calcProportion() reads it.
  total.calcAvgDuration();
  ProfileTreeNode child("child", 40u);
  child.setSelfDuration(microseconds(40));
  child.calcProportion(&total);
  EXPECT_DOUBLE_EQ(40.0, child.getProportionOfTotal());
  // calcProportion() fills in only the share of the total; the share of the caller keeps its
  // initial 0.
  EXPECT_EQ(0.0, child.getProportionOfCaller());

  // A total of 0 gives no share: 0, not the infinity or not-a-number of a
  // division by 0, whatever the self duration.
  ProfileTreeNode empty("empty", at(0), std::thread::id());
  empty.calcAvgDuration();
  child.calcProportion(&empty);
  EXPECT_EQ(0.0, child.getProportionOfTotal());
  empty.calcProportion(&empty);
  EXPECT_EQ(0.0, empty.getProportionOfTotal());
  // A negative self duration over 0 would be negative infinity in floating point, so the zero
  // total must be caught whatever the sign of the numerator.
  child.setSelfDuration(microseconds(-5));
  child.calcProportion(&empty);
  EXPECT_EQ(0.0, child.getProportionOfTotal());
}

TEST(ProfileTreeNode, PushChildNodeLinksBothWays) {
  // All three nodes are locals, so linking them must not transfer ownership.
  ProfileTreeNode parent("p");
  ProfileTreeNode first("first");
  ProfileTreeNode second("second");
  EXPECT_EQ(&first, parent.pushChildNode(&first));
  parent.pushChildNode(&second);
  EXPECT_EQ(&parent, first.getParent());
  // Despite its name, popChild() returns the parent and removes nothing: the next check still
  // finds both children in the order they were pushed.
  EXPECT_EQ(&parent, second.popChild());
  EXPECT_EQ((std::vector<ProfileTreeNode*>{&first, &second}), parent.getChildren());
}

TEST(ProfileTreeNode, InequalityLogsTheMismatch) {
  ProfileTreeNode node("start");
  LogCapture capture;
  // Comparing with a label has a side effect only on a mismatch; equal labels must leave the log
  // untouched.
  EXPECT_FALSE(node != "start");
  EXPECT_TRUE(capture.lines().empty());

  EXPECT_TRUE(node != "end");
  const std::vector<std::string> expected = {
      profLine("operator!=", 98,
               "The start and end points of the profiling range do not coincide with each "
               "other.\n"),
      profLine("operator!=", 99, "The start is : start, but the end is end\n"),
      profLine("operator!=", 100, "Please profile in the same scope or with the same label\n"),
  };
  EXPECT_EQ(expected, capture.messages(kProfTag));
  // This loop covers every captured line, not just those with the profiler's tag.
  for (const LogLine& line : capture.lines()) EXPECT_EQ(ANDROID_LOG_ERROR, line.priority);
}

}  // namespace
}  // namespace test
}  // namespace tulo
