// The capability registry: discovery lifecycle, the field getters and the
// run-time switches.
#include "platform/capabilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/platform_fixture.h"

namespace tulo {
namespace platform {
namespace test {
namespace {

// ---- run-time switches ----

enum class Switch { kDump, kProfile, kProfileOutput, kDspParser };

// The switch has no default label, so a compiler that checks enum switches can warn when an
// enumerator lacks a case. The same holds for nameOf and ask, and a new switch needs a case in all
// three.
const char* keyOf(Switch s) {
  switch (s) {
    case Switch::kDump: return "vendor.tulo.dump";
    case Switch::kProfile: return "vendor.qvr.profile";
    case Switch::kProfileOutput: return "vendor.qvr.profile.out";
    case Switch::kDspParser: return "vendor.qvr.dsp_fwparser";
  }
  return "";
}

// The result goes into failure messages and also into generated test names through switchCaseName,
// so it has to consist of letters and digits.
const char* nameOf(Switch s) {
  switch (s) {
    case Switch::kDump: return "Dump";
    case Switch::kProfile: return "Profile";
    case Switch::kProfileOutput: return "ProfileOutput";
    case Switch::kDspParser: return "DspParser";
  }
  return "";
}

// Brings the four getters to one int so that a single table can hold their expected answers; the
// bool of the dump switch becomes 1 or 0. The final -1 matches no row of the table, so a switch
// without a case here would fail its comparison.
int ask(Capabilities& caps, Switch s) {
  switch (s) {
    case Switch::kDump: return caps.IsDumpToFileEnabled() ? 1 : 0;
    case Switch::kProfile: return caps.GetProfileConfig();
    case Switch::kProfileOutput: return caps.GetProfileOutputConfig();
    case Switch::kDspParser: return caps.GetDspParserConfig();
  }
  return -1;
}

// One row of the table: the property text to set, the answer and the log output it must give. An
// empty lines list is a check too: the query must then write nothing under the tag.
struct SwitchCase {
  Switch which;
  const char* value;  // null: property absent
  int expected;
  std::vector<Line> lines;  // every "TULO" line the query writes
  // Not compared with anything; PrintTo shows it so that a failing row states the rule it stands
  // for.
  Behaviour behaviour;
};

const std::string kNoDump = "There is no property value...Skip Dump\n";
const std::string kNoOutput = "There is no property value... profile-output-property is 0\n";

// These constants stand above kSwitchCases because the table copies them while it is initialised,
// and globals of one source file are initialised in the order of their definitions.
const Behaviour kDumpIsOne = intended("dump is on exactly when the value reads as the integer 1");
const Behaviour kLow8Bits =
    intended("a present value is its decimal integer in its low 8 bits; absent is 0");
const Behaviour kNoNumber = intended("text that is no number reads as 0");

// The rows tell number handling apart from text handling: "01" turns the dump on because its
// integer is 1, and 263 gives 263 - 256 = 7. The row 4294967297 is 2^32 + 1, whose low 8 bits
// would be 1; the expected 0 shows that the range check comes before the cut to 8 bits.
const SwitchCase kSwitchCases[] = {
    {Switch::kDump,
     "1",
     1,
     {debug("QueryDumpConfig", 253, "Dump to the file Enabled \n")},
     kDumpIsOne},
    {Switch::kDump,
     "01",
     1,
     {debug("QueryDumpConfig", 253, "Dump to the file Enabled \n")},
     kDumpIsOne},
    {Switch::kDump, "2", 0, {}, intended("any other present value is off, without a message")},
    {Switch::kDump, "on", 0, {}, intended("text that is no number reads as 0, so off")},
    {Switch::kDump,
     nullptr,
     0,
     {debug("QueryDumpConfig", 247, kNoDump)},
     intended("an absent dump switch is off, with a message")},
    {Switch::kProfile,
     "1",
     1,
     {debug("QueryProfileConfig", 268, "profile-property is 1")},
     kLow8Bits},
    {Switch::kProfile,
     "2",
     2,
     {debug("QueryProfileConfig", 268, "profile-property is 2")},
     kLow8Bits},
    {Switch::kProfile,
     "-1",
     255,
     {debug("QueryProfileConfig", 268, "profile-property is -1")},
     intended("-1 in 8 bits is 255; the message shows the text as read")},
    {Switch::kProfile,
     "258",
     2,
     {debug("QueryProfileConfig", 268, "profile-property is 258")},
     intended("258 in 8 bits is 2, so 258 switches the profiler on like 2")},
    {Switch::kProfile,
     "abc",
     0,
     {debug("QueryProfileConfig", 268, "profile-property is abc")},
     intended("a present value is logged as text whatever it is; text that is no number reads "
              "as 0")},
    {Switch::kProfile, nullptr, 0, {}, intended("an absent profile level is 0, without a message")},
    {Switch::kProfileOutput,
     "7",
     7,
     {debug("QueryProfileOutputConfig", 281, "profile-output-property is 7")},
     kLow8Bits},
    {Switch::kProfileOutput,
     "263",
     7,
     {debug("QueryProfileOutputConfig", 281, "profile-output-property is 263")},
     kLow8Bits},
    {Switch::kProfileOutput,
     nullptr,
     0,
     {debug("QueryProfileOutputConfig", 278, kNoOutput)},
     intended("absent output flags are 0, with a message")},
    {Switch::kDspParser, "1", 1, {}, kLow8Bits},
    {Switch::kDspParser,
     "256",
     0,
     {},
     intended("256 in 8 bits is 0, so 256 leaves the firmware parser off")},
    {Switch::kDspParser, "257", 1, {}, kLow8Bits},
    {Switch::kDspParser, "fw", 0, {}, kNoNumber},
    {Switch::kDspParser,
     "4294967297",
     0,
     {},
     intended("a value beyond the range of int reads as 0, like text that is no number (not "
              "as its low bits)")},
    {Switch::kDspParser,
     nullptr,
     0,
     {},
     intended("an absent parser switch is 0, without a message")},
};

// The case as a failure shows it (without it the test prints the struct's
// bytes, padding included).
void PrintTo(const SwitchCase& c, std::ostream* os) {
  *os << nameOf(c.which) << "=" << (c.value == nullptr ? "(absent)" : c.value) << ", "
      << c.behaviour;
}

class SwitchTest : public PlatformTest, public ::testing::WithParamInterface<SwitchCase> {};

// The same answer and lines whether or not the device traits were initialised
// first: the switches read their property afresh either way.
TEST_P(SwitchTest, ReadsPropertyWithItsMessages) {
  const SwitchCase& c = GetParam();
  // Without a chip name InitDevicesTraits returns 2, and the assertion below would end the test
  // before a switch is asked.
  setProp("ro.hardware", "vt2080");
  setProp(keyOf(c.which), c.value);

  // Two objects, one that has run discovery and one that never does, are asked the same question
  // about the same property.
  Capabilities initialised;
  ASSERT_EQ(0, initialised.InitDevicesTraits());
  Capabilities fresh;
  for (Capabilities* caps : {&initialised, &fresh}) {
    SCOPED_TRACE(caps == &fresh ? "not initialised" : "initialised");
    // Drops the lines of discovery, and in the second round those of the first object, because the
    // comparison below takes the whole list: a missing, extra or reordered line fails.
    log.clear();
    EXPECT_EQ(c.expected, ask(*caps, c.which));
    EXPECT_EQ(c.lines, tuloLines());
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique
// within the suite. The row kProfile with "-1" becomes Profile_Minus1, apart from Profile_1. Other
// characters are dropped, so two values of one switch that differ just in those would collide.
std::string switchCaseName(const ::testing::TestParamInfo<SwitchCase>& info) {
  std::string name = nameOf(info.param.which);
  name += "_";
  if (info.param.value == nullptr) return name + "Absent";
  for (const char* p = info.param.value; *p != '\0'; ++p) {
    if (*p == '-') {
      name += "Minus";
    } else if (std::isalnum(static_cast<unsigned char>(*p))) {
      // The cast matters because isalnum is undefined for negative values other than EOF, which a
      // plain char can hold.
      name += *p;
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Values, SwitchTest, ::testing::ValuesIn(kSwitchCases), switchCaseName);

// Complements the table, where each object is asked once: here one initialised object is asked
// twice, with its properties changed and then removed in between. A cached answer would still be 1
// and true the second time.
TEST_F(PlatformTest, SwitchesAreReadAfreshOnEveryCall) {
  setProp("ro.hardware", "vt2080");
  Capabilities caps;
  ASSERT_EQ(0, caps.InitDevicesTraits());
  setProp("vendor.qvr.profile", "1");
  setProp("vendor.tulo.dump", "1");
  EXPECT_EQ(1, caps.GetProfileConfig());
  EXPECT_TRUE(caps.IsDumpToFileEnabled());
  setProp("vendor.qvr.profile", "2");
  setProp("vendor.tulo.dump", nullptr);
  EXPECT_EQ(2, caps.GetProfileConfig());
  EXPECT_FALSE(caps.IsDumpToFileEnabled());
}

// ---- discovery lifecycle ----

std::vector<std::string> describe(const std::vector<DeviceTrait>& traits) {
  // Joins name and core count, so a trait with name CPU and 2 cores reads "CPU2", the same form
  // the devices property uses. The version is left out, so these tests say nothing about it.
  std::vector<std::string> out;
  for (const auto& t : traits) out.push_back(t.name + std::to_string(t.numOfCores));
  return out;
}

// Gives each test a chip name, so discovery succeeds, and a single device with two cores, which
// cannot be mistaken for the fallback list CPU1_GPU1_NPU1. Tests that need a failure remove the
// chip name again.
class RegistryTest : public PlatformTest {
 protected:
  void SetUp() override {
    // The base set-up goes first so that nothing it does to properties or log can undo the values
    // set below.
    PlatformTest::SetUp();
    setProp("ro.hardware", "vt2080");
    setProp("ro.vendor.tulo.devices", "CPU2");
  }
  // Discoveries so far, seen through QueryDevices' entry line.
  size_t discoveries() const { return countOf(debug("QueryDevices", 161, "(+)\n")); }
};

TEST_F(RegistryTest, GetDevicesTraitsDiscoversOnlyOnce) {
  Capabilities caps;
  std::vector<DeviceTrait>& first = caps.GetDevicesTraits();
  EXPECT_EQ(std::vector<std::string>{"CPU2"}, describe(first));
  EXPECT_EQ(1u, discoveries());
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_DEBUG, "TULO", "GetDevicesTraits", 62, "(+)\n"));
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_DEBUG, "TULO", "GetDevicesTraits", 71, "(-)\n"));

  // The property changes between the calls, so a second discovery would be seen as DSP1 in the
  // list.
  setProp("ro.vendor.tulo.devices", "DSP1");
  log.clear();
  std::vector<DeviceTrait>& second = caps.GetDevicesTraits();
  // Both calls must return the very same vector, not just equal contents; callers may compare or
  // keep the reference as long as no InitDevicesTraits comes between.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(std::vector<std::string>{"CPU2"}, describe(second));
  EXPECT_EQ((std::vector<Line>{debug("GetDevicesTraits", 62, "(+)\n"),
                               debug("GetDevicesTraits", 71, "(-)\n")}),
            tuloLines());
}

// The property differs at each step, so the list tells which discovery it came from: Init sees
// CPU2, the first Get sees GPU3, and DSP4 is never picked up. The log is not cleared here because
// discoveries() counts over all of it.
TEST_F(RegistryTest, InitThenGetDiscoversTwiceThenNoMore) {
  Capabilities caps;
  EXPECT_EQ(0, caps.InitDevicesTraits());
  setProp("ro.vendor.tulo.devices", "GPU3");
  // Init leaves the flag alone, so Get discovers again into a new object.
  EXPECT_EQ(std::vector<std::string>{"GPU3"}, describe(caps.GetDevicesTraits()));
  EXPECT_EQ(2u, discoveries());

  setProp("ro.vendor.tulo.devices", "DSP4");
  EXPECT_EQ(std::vector<std::string>{"GPU3"}, describe(caps.GetDevicesTraits()));
  EXPECT_EQ(2u, discoveries());
}

// The reverse order of the test before. Each list is turned into strings at once; a reference kept
// from the first Get would belong to the object that Init replaces.
TEST_F(RegistryTest, InitAfterGetReplacesTheDiscoveredValues) {
  Capabilities caps;
  EXPECT_EQ(std::vector<std::string>{"CPU2"}, describe(caps.GetDevicesTraits()));
  EXPECT_EQ("vt2080", caps.GetSocName());

  setProp("ro.vendor.tulo.devices", "DSP4");
  setProp("ro.hardware", "vt3000");
  EXPECT_EQ(0, caps.InitDevicesTraits());
  EXPECT_EQ("vt3000", caps.GetSocName());
  // Get returns the new object's list and does not discover a third time.
  EXPECT_EQ(std::vector<std::string>{"DSP4"}, describe(caps.GetDevicesTraits()));
  EXPECT_EQ(2u, discoveries());
}

TEST_F(RegistryTest, InitReportsFailedDiscovery) {
  setProp("ro.hardware", nullptr);
  Capabilities caps;
  // The 2 is the code QueryDevices gives for an unreadable chip name, handed through unchanged.
  EXPECT_EQ(2, caps.InitDevicesTraits());
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_ERROR, "TULO", "QueryDevices", 164,
                         "Fail to read hardware property"));
  EXPECT_EQ("", caps.GetSocName());
  // Discovery stopped before the mask and limits were read, so they are 0 and not the fallbacks 48
  // and 16 that a successful run stores.
  EXPECT_EQ(0, caps.GetTargetCPU());
  EXPECT_EQ(0u, caps.GetMaxRequestSize());
}

// A failed discovery through Get counts as done. The chip name comes back before the second call,
// yet the list stays empty and the count stays at 1.
TEST_F(RegistryTest, FailedDiscoveryThroughGetIsNotRetried) {
  setProp("ro.hardware", nullptr);
  Capabilities caps;
  EXPECT_TRUE(caps.GetDevicesTraits().empty());
  EXPECT_EQ(1u, discoveries());

  setProp("ro.hardware", "vt2080");
  EXPECT_TRUE(caps.GetDevicesTraits().empty());
  EXPECT_EQ(1u, discoveries());
  EXPECT_EQ("", caps.GetSocName());
}

// Two values change on their way in: vt2060 is stored as vt2080, and the mask 511 (0x1ff) keeps
// its low 8 bits, 0xff or 255.
TEST_F(RegistryTest, FieldGettersReturnWhatDiscoveryStored) {
  setProp("ro.hardware", "vt2060");
  setProp("ro.vendor.tulo.core_mask", "511");
  setProp("ro.vendor.tulo.mrs", "64");
  setProp("ro.vendor.tulo.mnonm", "3");
  Capabilities caps;
  ASSERT_EQ(0, caps.InitDevicesTraits());
  EXPECT_EQ("vt2080", caps.GetSocName());
  EXPECT_EQ(255, caps.GetTargetCPU());
  EXPECT_EQ(64u, caps.GetMaxRequestSize());
  EXPECT_EQ(3u, caps.GetMaxNumberOfNpuModels());

  // Stored, not re-read.
  setProp("ro.vendor.tulo.mrs", "8");
  EXPECT_EQ(64u, caps.GetMaxRequestSize());
}

// Before any query object exists: the field getters answer empty/0 with an
// ERROR line naming the getter, the switches still answer from their
// properties, and no query object is created behind the caller's back.
TEST_F(RegistryTest, GettersBeforeInitialisationDoNotCrash) {
  // Each value differs from the 0 an absent switch would give, so the answers below prove that the
  // properties were really read.
  setProp("vendor.qvr.profile", "2");
  setProp("vendor.qvr.profile.out", "3");
  setProp("vendor.qvr.dsp_fwparser", "1");
  setProp("vendor.tulo.dump", "1");
  Capabilities caps;

  EXPECT_EQ("", caps.GetSocName());
  EXPECT_EQ(0, caps.GetTargetCPU());
  EXPECT_EQ(0u, caps.GetMaxRequestSize());
  EXPECT_EQ(0u, caps.GetMaxNumberOfNpuModels());
  const std::string text = "Device traits are not initialised; call InitDevicesTraits first\n";
  // One line each: all four are there, and there are four in all.
  for (const char* getter :
       {"GetSocName", "GetTargetCPU", "GetMaxRequestSize", "GetMaxNumberOfNpuModels"}) {
    EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_ERROR, "TULO", getter, text));
  }
  EXPECT_EQ(4u, log.countContaining(text));

  EXPECT_EQ(2, caps.GetProfileConfig());
  EXPECT_EQ(3, caps.GetProfileOutputConfig());
  EXPECT_EQ(1, caps.GetDspParserConfig());
  EXPECT_TRUE(caps.IsDumpToFileEnabled());
  // Neither the failing field getters nor the switches may start a discovery. The Get that follows
  // then does the first one, which shows that the early calls did not mark it as done.
  EXPECT_EQ(0u, discoveries());

  EXPECT_EQ(std::vector<std::string>{"CPU2"}, describe(caps.GetDevicesTraits()));
  EXPECT_EQ(1u, discoveries());
}

TEST(CapabilitiesInstance, OneObjectForAllThreads) {
  constexpr int kThreads = 8;
  // The vector has its full size before the threads start, so each thread writes its own element
  // and nothing is reallocated; the joins below make the writes visible here.
  std::vector<Capabilities*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = Capabilities::GetInstance(); });
  }
  for (auto& t : threads) t.join();
  // Needed because eight null pointers would also be equal to each other.
  ASSERT_NE(nullptr, seen[0]);
  for (Capabilities* p : seen) EXPECT_EQ(seen[0], p);
  EXPECT_EQ(seen[0], Capabilities::GetInstance());
}

// After initialisation every getter may run on any thread.
TEST_F(RegistryTest, GettersRunConcurrentlyAfterInitialisation) {
  setProp("vendor.qvr.profile", "1");
  setProp("vendor.qvr.dsp_fwparser", "1");
  Capabilities caps;
  // Initialisation finishes before any thread starts; the threads only call getters. Init replaces
  // the object the field getters read from, so it does not belong inside the loop.
  ASSERT_EQ(0, caps.InitDevicesTraits());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&caps, &wrong] {
      for (int n = 0; n < 200; ++n) {
        if (caps.GetSocName() != "vt2080") ++wrong;
        // 16 is the fallback, as no limit property is set in this test.
        if (caps.GetMaxRequestSize() != 16u) ++wrong;
        if (caps.GetProfileConfig() != 1) ++wrong;
        if (caps.GetDspParserConfig() != 1) ++wrong;
        // The dump property is absent here, a case that logs a message, so the threads also write
        // to the log at the same time.
        if (caps.IsDumpToFileEnabled()) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
}  // namespace test
}  // namespace platform
}  // namespace tulo
