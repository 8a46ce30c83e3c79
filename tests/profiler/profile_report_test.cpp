// The report printed when a watcher with healthy data is destroyed.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "profiler/profile_watcher.h"
#include "tests/profiler/profiler_fixture.h"
#include "tests/support/log_capture.h"

namespace tulo {
namespace test {
namespace {

// Checks the text a ProfileWatcher writes when it is destroyed, both to the log and to standard
// output. Each test builds a scope tree through a TreeDriver with scripted times, then hands the
// watcher to finish(), which destroys it under capture and returns the output in a Report.
// Expected text comes mostly from the fixture's row and title helpers, while some tests also
// compare literal strings, so that a helper and the report cannot drift together unnoticed. The
// log holds one entry per line, which lets tests index rows after the three leading lines.
struct Report {
  std::vector<std::string> log;  // INFO lines of the profiler tag
  std::string out;               // standard output
};

class ProfileReport : public ProfilerTest {
 protected:
  // Destroys the watcher with `flags` as the output flags and returns what it
  // wrote.
  Report finish(std::unique_ptr<ProfileWatcher> watcher, int flags) {
    // Set before the destruction below, since that is when the report is written; the flags in
    // force while the tree was built do not matter here.
    setOutputFlags(flags);
    LogCapture capture;
    testing::internal::CaptureStdout();
    // Destroys the watcher inside both captures. Left to the parameter's own lifetime, it would
    // die only after the output had been collected.
    watcher.reset();
    Report report;
    report.out = testing::internal::GetCapturedStdout();
    report.log = profLines(capture, ANDROID_LOG_INFO);
    EXPECT_TRUE(profLines(capture, ANDROID_LOG_ERROR).empty());
    return report;
  }

  // root -> A(100 less an excluded 20) -> B(40), X(20, excluded) -> Y(5); then
  // root -> C(30).
  static std::unique_ptr<ProfileWatcher> sampleTree(unsigned int modelId) {
    auto watcher = std::make_unique<ProfileWatcher>(modelId);
    TreeDriver d(*watcher);
    EXPECT_TRUE(d.enter("A", 0));
    EXPECT_TRUE(d.enter("B", 10));
    EXPECT_TRUE(d.exit("B", 50));
    EXPECT_TRUE(d.enter("X", 60, true));
    EXPECT_TRUE(d.enter("Y", 65));
    EXPECT_TRUE(d.exit("Y", 70));
    EXPECT_TRUE(d.exit("X", 80));
    EXPECT_TRUE(d.exit("A", 100));
    EXPECT_TRUE(d.enter("C", 200));
    EXPECT_TRUE(d.exit("C", 230));
    return watcher;
  }
};

// Bit 0 selects the log, bit 1 standard output, and bit 2 adds the excluded scopes. Bit 2 alone
// writes nothing, as flags 4 shows.
struct FlagsCase {
  int flags;
  bool toLog;
  bool toStdout;
  bool showsExcluded;
};

TEST_F(ProfileReport, OutputFlagsChooseTheWritersAndTheExcludedScopes) {
  const FlagsCase cases[] = {
      {0, false, false, false}, {1, true, false, false},    {2, false, true, false},
      {3, true, true, false},   {4, false, false, true},    {5, true, false, true},
      {7, true, true, true},    {0xF9, true, false, false},  // higher bits are ignored
  };
  for (const FlagsCase& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    // The share is a scope's self time over the average of its top-level scope. A lasts 100 - 20 =
    // 80 and spends 40 in B, so its self time is 40 and its share 40 / 80 = 50 %.
    std::vector<std::string> rows = {reportRow(80, 80, 80, 40, 50.00, 1, 1, "A"),
                                     reportRow(40, 40, 40, 40, 50.00, 1, 2, "B")};
    // Y is not excluded itself but goes with its parent X. X keeps 20 - 5 = 15 for itself, and 15
    // / 80 gives 18.75 %.
    if (c.showsExcluded) {
      rows.push_back(reportRow(20, 20, 20, 15, 18.75, 1, 2, "X"));
      rows.push_back(reportRow(5, 5, 5, 5, 6.25, 1, 3, "Y"));
    }
    rows.push_back(reportRow(30, 30, 30, 30, 100.00, 1, 1, "C"));

    std::vector<std::string> expectedLog;
    std::string expectedOut;
    if (c.toLog) {
      // Only the log has the start and finish lines; standard output begins with the title.
      expectedLog = {"Start printing the profiled data result...\n", reportTitle(9), kReportHeader};
      expectedLog.insert(expectedLog.end(), rows.begin(), rows.end());
      expectedLog.push_back(reportRule());
      expectedLog.push_back("Finish printing the profiled data result...\n");
    }
    if (c.toStdout) {
      expectedOut = reportTitle(9) + kReportHeader;
      for (const std::string& row : rows) expectedOut += row;
      expectedOut += reportRule();
    }

    const Report report = finish(sampleTree(9), c.flags);
    EXPECT_EQ(expectedLog, report.log);
    EXPECT_EQ(expectedOut, report.out);
  }
}

TEST_F(ProfileReport, RowLayoutIsFixed) {
  const Report report = finish(sampleTree(9), 1);
  // Three leading lines, the rows A, B and C, the rule and the finish line make 8. An assertion,
  // because the indexing below relies on it.
  ASSERT_EQ(8u, report.log.size());
  EXPECT_EQ(
      std::string("      80 us          80 us          80 us          40 us       50.00 %          "
                  "1       _A") +
          std::string(59, ' ') + "\n",
      report.log[3]);
  EXPECT_EQ(
      std::string("      40 us          40 us          40 us          40 us       50.00 %          "
                  "1       __B") +
          std::string(59, ' ') + "\n",
      report.log[4]);
  EXPECT_EQ(std::string(114, '=') + "\n", report.log[6]);
  EXPECT_EQ(
      "======================================Profile Result (Model ID : 9)"
      "======================================\n",
      report.log[1]);
}

TEST_F(ProfileReport, LabelsArePaddedToSixtyColumnsAndNeverCut) {
  const std::string longLabel(70, 'L');
  auto watcher = std::make_unique<ProfileWatcher>(9);
  TreeDriver d(*watcher);
  ASSERT_TRUE(d.enter("s", 0));
  ASSERT_TRUE(d.exit("s", 1));
  ASSERT_TRUE(d.enter(longLabel, 2));
  ASSERT_TRUE(d.exit(longLabel, 4));
  const Report report = finish(std::move(watcher), 1);
  ASSERT_EQ(7u, report.log.size());
  const std::string& shortRow = report.log[3];
  const std::string& longRow = report.log[4];
  // The tail is 7 spaces, "_s", 59 spaces of padding and the newline: 69 characters. The depth
  // underscores are not counted in the sixty columns.
  EXPECT_EQ("       _s" + std::string(59, ' ') + "\n", shortRow.substr(shortRow.size() - 69));
  EXPECT_EQ("       _" + longLabel + "\n", longRow.substr(longRow.size() - 79));
}

TEST_F(ProfileReport, ScopeThatNeverEndedShowsEmptyStatistics) {
  auto watcher = std::make_unique<ProfileWatcher>(9);
  TreeDriver d(*watcher);
  ASSERT_TRUE(d.enter("open", 0));
  const Report report = finish(std::move(watcher), 1);
  ASSERT_EQ(6u, report.log.size());
  // Self 0 over an average of 0: a share of 0.00 %, never "nan".
  EXPECT_EQ(reportRow(0, INT64_MAX, INT64_MIN, 0, 0.0, 0, 1, "open"), report.log[3]);
  // Literal searches with a space on each side show that even the widest 64-bit values stay apart
  // from the neighbouring columns.
  EXPECT_NE(std::string::npos, report.log[3].find(" 9223372036854775807 us "));
  EXPECT_NE(std::string::npos, report.log[3].find(" -9223372036854775808 us "));
  EXPECT_NE(std::string::npos, report.log[3].find("        0.00 % "));
}

TEST_F(ProfileReport, ShareUnderATotalOfZeroIsZero) {
  // A top-level scope that always lasts less than a microsecond, with a child
  // of the same: both rows show 0.00 %, never "nan" or "inf".
  auto watcher = std::make_unique<ProfileWatcher>(9);
  TreeDriver d(*watcher);
  for (int64_t t : {0, 10}) {
    ASSERT_TRUE(d.enter("quick", t));
    ASSERT_TRUE(d.enter("quicker", t));
    ASSERT_TRUE(d.exit("quicker", t));
    ASSERT_TRUE(d.exit("quick", t));
  }
  const Report report = finish(std::move(watcher), 3);
  ASSERT_EQ(7u, report.log.size());
  EXPECT_EQ(reportRow(0, 0, 0, 0, 0.0, 2, 1, "quick"), report.log[3]);
  EXPECT_EQ(reportRow(0, 0, 0, 0, 0.0, 2, 2, "quicker"), report.log[4]);
  // The labels must not contain "nan" or "inf" themselves, or these searches would fail on them.
  for (const std::string& text : {report.out, report.log[3] + report.log[4]}) {
    EXPECT_EQ(std::string::npos, text.find("nan")) << text;
    EXPECT_EQ(std::string::npos, text.find("inf")) << text;
  }
}

TEST_F(ProfileReport, EmptyTreeGivesFrameOnly) {
  // The largest 32-bit id would show as -1 if it were printed as signed.
  const Report report = finish(std::make_unique<ProfileWatcher>(4294967295u), 3);
  EXPECT_EQ((std::vector<std::string>{"Start printing the profiled data result...\n",
                                      reportTitle(4294967295u), kReportHeader, reportRule(),
                                      "Finish printing the profiled data result...\n"}),
            report.log);
  EXPECT_EQ(reportTitle(4294967295u) + kReportHeader + reportRule(), report.out);
}

}  // namespace
}  // namespace test
}  // namespace tulo
