// Device discovery: devices, chip name, NPU version, core mask and limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/capabilities.h"
#include "tests/platform/platform_fixture.h"

namespace tulo {
namespace platform {
namespace test {
namespace {

// The directory itself is missing, so opening the file fails and getNpuVersion falls back to its
// built-in text.
const char kMissingVersionPath[] = "/tmp/tulo-no-such-dir/version";
const char kDefaultVersionPath[] = "/sys/devices/platform/npu@17800000/version";
// Compared byte for byte with what getNpuVersion returns, spelling and the missing final newline
// included, so it has to change together with that text.
const std::string kDefaultVersion =
    "NCP version: 8\nMailbox verison: 4\nCMD version: 6\nUser API version: 3";

// Discovery with a readable chip name and an NPU version file that does not
// exist, so the NPU's version is the default text.
class DiscoveryTest : public PlatformTest {
 protected:
  // Devices, core mask and limits are left unset on purpose: a test that does not set them sees
  // their fallbacks.
  void SetUp() override {
    PlatformTest::SetUp();
    setProp("ro.hardware", "vt2080");
    setProp("ro.vendor.tulo.npu.version.path", kMissingVersionPath);
  }
};

// ---- devices ----

struct Core {
  const char* name;
  // The count after the cut to 8 bits, as the trait holds it, not as the property text gives it.
  int cores;
};

// The label becomes the test's name, so it has to be unique and made of letters and digits. A row
// with skipped set also needs a value, because the expected warning quotes the property text.
struct DevicesCase {
  const char* label;
  const char* value;           // null: property absent
  std::vector<Core> expected;  // traits, in order
  const char* skipped;         // device whose count is unusable, or null
  Behaviour behaviour;
};

// Worked through: "DSP2_CPU8" lists CPU first although it comes last in the text; 300 - 256 = 44;
// -1 has the low 8 bits 255. An unreadable or too large count (99999999999 is above 2147483647)
// drops the device instead of giving it 0 cores, while the other devices in the text are still
// found.
const DevicesCase kDevicesCases[] = {
    {"Absent",
     nullptr,
     {{"CPU", 1}, {"GPU", 1}, {"NPU", 1}},
     nullptr,
     intended("an absent or empty devices property reads as CPU1_GPU1_NPU1")},
    {"AllFour",
     "CPU1_GPU1_NPU1_DSP1",
     {{"CPU", 1}, {"GPU", 1}, {"NPU", 1}, {"DSP", 1}},
     nullptr,
     intended("each known name in the text gives one trait with the count after it")},
    {"FixedOrderLastCountRunsToEnd",
     "DSP2_CPU8",
     {{"CPU", 8}, {"DSP", 2}},
     nullptr,
     intended("traits come in the order CPU, GPU, NPU, DSP whatever the text's order; a count "
              "runs to the next '_' or to the end of the text")},
    {"CountKeepsLow8Bits",
     "CPU300",
     {{"CPU", 44}},
     nullptr,
     intended("a count keeps its low 8 bits (300 - 256 = 44), in the trait and in the debug "
              "line alike")},
    {"CountStopsAtNonDigit",
     "CPU12abc_GPU3",
     {{"CPU", 12}, {"GPU", 3}},
     nullptr,
     intended("a count is read as a decimal number up to its first non-digit")},
    {"NameFoundInsideWord",
     "XNPU3",
     {{"NPU", 3}},
     nullptr,
     intended("a name is looked for as a plain substring, so NPU is found inside XNPU3")},
    {"FirstOccurrenceWins",
     "GPU2_GPU5",
     {{"GPU", 2}},
     nullptr,
     intended("a name's first occurrence gives its count; each name gives at most one trait")},
    {"NegativeCount",
     "CPU-1",
     {{"CPU", 255}},
     nullptr,
     quirkKept("the decimal conversion takes a sign and the count keeps its low 8 bits, so -1 "
               "reads as 255 cores; kept so that every count goes through the one conversion "
               "(the one that makes CPU300 read as 44) and the trait and the debug line agree")},
    {"NoKnownName",
     "MCU4",
     {},
     nullptr,
     intended("only CPU, GPU, NPU and DSP make traits; a text without them gives none")},
    {"EmptyCountSkipsDevice",
     "CPU_GPU1",
     {{"GPU", 1}},
     "CPU",
     intended("a count that is no number leaves that device out, with a warning naming it")},
    {"OverflowingCountSkipsDevice",
     "CPU99999999999_DSP1",
     {{"DSP", 1}},
     "CPU",
     intended("a count beyond the range of int leaves that device out, with a warning naming "
              "it")},
};

class DevicesTest : public DiscoveryTest, public ::testing::WithParamInterface<DevicesCase> {};

TEST_P(DevicesTest, TraitsFollowTheDevicesProperty) {
  const DevicesCase& c = GetParam();
  SCOPED_TRACE(::testing::Message() << c.behaviour);
  // A null value leaves the property absent, which makes the first row test the fallback list.
  setProp("ro.vendor.tulo.devices", c.value);
  AndroidDevicesQuery query;
  ASSERT_EQ(0, query.QueryDevices());

  // Ends the test on a wrong size, since the loop below uses the indexes of expected on the
  // traits.
  ASSERT_EQ(c.expected.size(), query.devicesTraits.size());
  size_t checkedLines = 0;
  for (size_t i = 0; i < c.expected.size(); ++i) {
    const DeviceTrait& t = query.devicesTraits[i];
    SCOPED_TRACE(t.name);
    EXPECT_EQ(c.expected[i].name, t.name);
    // The braces refuse a narrowing conversion, and as an int the count is printed as a number in
    // a failure, not as a character.
    EXPECT_EQ(c.expected[i].cores, int{t.numOfCores});
    // The fixture's version path does not exist, so the NPU carries the default text; the other
    // devices have a fixed version.
    EXPECT_EQ(t.name == "NPU" ? kDefaultVersion : "v1.0", t.version);
    // Built from the expected count, so "CPU300" must be logged as "CPU checked, num of cores: 44"
    // and not with 300.
    const std::string checked =
        std::string(c.expected[i].name) + " checked, num of cores: " +
        std::to_string(c.expected[i].cores);
    EXPECT_TRUE(loggedLine(log, ANDROID_LOG_DEBUG, "TULO", "QueryDevices", 213, checked));
  }
  // The loop above proves that each expected line is there; this count proves that there are no
  // more, for instance one for a skipped device.
  for (const auto& l : tuloLines()) {
    if (l.second.find(" checked, num of cores: ") != std::string::npos) ++checkedLines;
  }
  EXPECT_EQ(c.expected.size(), checkedLines);
  // One exit line per known name, found or not.
  EXPECT_EQ(4u, countOf(debug("QueryDevices", 231, "(-)\n")));

  // The shorter text catches a warning about any device, so the rows without a skipped device are
  // checked as well.
  const size_t warned = log.countContaining(" has no valid core count in ");
  if (c.skipped == nullptr) {
    EXPECT_EQ(0u, warned);
  } else {
    EXPECT_EQ(1u, warned);
    // The full message, for example: CPU has no valid core count in "CPU_GPU1", skipped. Together
    // with the count of 1 it shows that no other device was warned about.
    EXPECT_EQ(1u, log.countContaining(std::string(c.skipped) + " has no valid core count in \"" +
                                      c.value + "\", skipped\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(Values, DevicesTest, ::testing::ValuesIn(kDevicesCases),
                         [](const ::testing::TestParamInfo<DevicesCase>& info) {
                           return std::string(info.param.label);
                         });

// The fixture sets no devices property, so this is the plain fallback path. It writes two warnings
// but still returns 0: an absent list is not a failure.
TEST_F(DiscoveryTest, AbsentDevicesPropertyFallsBackWithWarnings) {
  AndroidDevicesQuery query;
  ASSERT_EQ(0, query.QueryDevices());
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_INFO, "TULO", "QueryDevices", 173,
                         "property length: 0, devices: "));
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_WARN, "TULO", "QueryDevices", 176,
                         "There is no property value."));
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_WARN, "TULO", "QueryDevices", 177,
                         "[Default] Set device to CPU1_GPU1_NPU1"));
}

TEST_F(DiscoveryTest, PresentDevicesPropertyIsLoggedWithItsLength) {
  setProp("ro.vendor.tulo.devices", "DSP2_CPU8");
  AndroidDevicesQuery query;
  ASSERT_EQ(0, query.QueryDevices());
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_INFO, "TULO", "QueryDevices", 173,
                         "property length: 9, devices: DSP2_CPU8"));
  EXPECT_EQ(0u, log.countContaining("[Default] Set device"));
}

// One object runs discovery twice, and the second run has less to report: four devices become one,
// and the limit goes from 32 back to its default 16. Traits added to the old list, or a limit kept
// from before, would show.
TEST_F(DiscoveryTest, RunningAgainReplacesEverything) {
  setProp("ro.vendor.tulo.devices", "CPU1_GPU1_NPU1_DSP1");
  setProp("ro.vendor.tulo.mrs", "32");
  AndroidDevicesQuery query;
  ASSERT_EQ(0, query.QueryDevices());
  ASSERT_EQ(4u, query.devicesTraits.size());

  setProp("ro.vendor.tulo.devices", "DSP2");
  setProp("ro.vendor.tulo.mrs", nullptr);
  setProp("ro.hardware", "vt2040");
  ASSERT_EQ(0, query.QueryDevices());
  ASSERT_EQ(1u, query.devicesTraits.size());
  EXPECT_EQ("DSP", query.devicesTraits[0].name);
  EXPECT_EQ(16u, query.maxRequestSize);
  EXPECT_EQ("vt2080", query.socName);
}

TEST_F(DiscoveryTest, FieldsComeFromTheirProperties) {
  setProp("ro.vendor.tulo.core_mask", "511");
  setProp("ro.vendor.tulo.mrs", "64");
  setProp("ro.vendor.tulo.mnonm", "3");
  AndroidDevicesQuery query;
  ASSERT_EQ(0, query.QueryDevices());
  // The property's 511 does not fit the 8-bit field, which is why the expected value is not the
  // number set above.
  EXPECT_EQ(255, query.targetCpu);  // 0x1ff, low 8 bits
  EXPECT_EQ(64u, query.maxRequestSize);
  EXPECT_EQ(3u, query.maxNumberOfNpuModels);
}

// Besides the chip name and the version path no property is set. 48 is 0x30, bits 4 and 5, and the
// limit on NPU models has the default 0.
TEST_F(DiscoveryTest, FieldsFallBackToDefaults) {
  AndroidDevicesQuery query;
  ASSERT_EQ(0, query.QueryDevices());
  EXPECT_EQ(48, query.targetCpu);
  EXPECT_EQ(16u, query.maxRequestSize);
  EXPECT_EQ(0u, query.maxNumberOfNpuModels);
}

// ---- chip name ----

TEST_F(DiscoveryTest, ChipNameIsNormalised) {
  const Behaviour renamed = intended("exactly vt2040, vt2060 and vt2080X are read as vt2080");
  const Behaviour exact = intended(
      "only those three exact names are renamed (letter case included); any other "
      "name stays as read");
  // The rows that stay unchanged sit close to the renamed ones: another letter case, or one letter
  // added. They would fail if the match ignored case or looked just at the start of the name.
  const struct {
    const char* value;
    const char* chip;
    Behaviour behaviour;
  } cases[] = {
      {"vt2040", "vt2080", renamed}, {"vt2060", "vt2080", renamed}, {"vt2080X", "vt2080", renamed},
      {"vt2080", "vt2080", exact},   {"VT2060", "VT2060", exact},   {"Vt2040", "Vt2040", exact},
      {"vt2080x", "vt2080x", exact}, {"vt2060a", "vt2060a", exact}, {"vt3000", "vt3000", exact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << ", " << c.behaviour);
    setProp("ro.hardware", c.value);
    log.clear();
    // A non-empty start value shows that the function replaces the text and does not append to it.
    std::string out = "stale";
    EXPECT_EQ(0, readHardwareProperty(out));
    EXPECT_EQ(c.chip, out);
    // This line reports the property as read, while the later one shows the name after renaming.
    // For vt2040 the first has length 6 and vt2040, the second has vt2080.
    const std::string read = "property length : " + std::to_string(std::string(c.value).size()) +
                             ", value : " + c.value;
    EXPECT_EQ((std::vector<Line>{debug("readHardwareProperty", 48, "(+)\n"),
                                 info("readHardwareProperty", 54, read),
                                 info("readHardwareProperty", 75,
                                      std::string("Halvec Chipname : ") + c.chip + "\n"),
                                 debug("readHardwareProperty", 76, "(-)\n")}),
              tuloLines());
  }
}

// The function's own code for an absent name is 3; QueryDevices answers the same situation with 2,
// as the next test shows. The log ends at the error, without the closing (-) line.
TEST_F(DiscoveryTest, AbsentChipNameFailsAndEmptiesTheName) {
  setProp("ro.hardware", nullptr);
  std::string out = "stale";
  EXPECT_EQ(3, readHardwareProperty(out));
  EXPECT_EQ("", out);
  EXPECT_EQ((std::vector<Line>{debug("readHardwareProperty", 48, "(+)\n"),
                               info("readHardwareProperty", 54, "property length : 0, value : "),
                               error("readHardwareProperty", 56, "There is no property value.")}),
            tuloLines());
}

// A failed run reads nothing more and keeps the previous run's values, except
// the chip name, which it empties.
TEST_F(DiscoveryTest, AbsentChipNameStopsDiscovery) {
  // The first run fills the object with values that differ from the fallbacks, so values kept
  // after the failed run can be told from values set to defaults.
  setProp("ro.vendor.tulo.devices", "CPU4_DSP1");
  setProp("ro.vendor.tulo.mrs", "64");
  setProp("ro.vendor.tulo.core_mask", "255");
  AndroidDevicesQuery query;
  ASSERT_EQ(0, query.QueryDevices());

  setProp("ro.hardware", nullptr);
  // These two change as well, so a run that went on reading after the failure would show GPU9 or
  // 8.
  setProp("ro.vendor.tulo.devices", "GPU9");
  setProp("ro.vendor.tulo.mrs", "8");
  log.clear();
  EXPECT_EQ(2, query.QueryDevices());
  // The one field that does not survive. Callers can tell from it, or from the return value, that
  // the remaining fields belong to an earlier run.
  EXPECT_EQ("", query.socName);
  ASSERT_EQ(2u, query.devicesTraits.size());
  EXPECT_EQ("CPU", query.devicesTraits[0].name);
  EXPECT_EQ(4, query.devicesTraits[0].numOfCores);
  EXPECT_EQ(255, query.targetCpu);
  EXPECT_EQ(64u, query.maxRequestSize);
  // The list stops at the error: no device, mask or limit line follows, and there is no (-) line.
  EXPECT_EQ((std::vector<Line>{debug("QueryDevices", 161, "(+)\n"),
                               debug("readHardwareProperty", 48, "(+)\n"),
                               info("readHardwareProperty", 54, "property length : 0, value : "),
                               error("readHardwareProperty", 56, "There is no property value."),
                               error("QueryDevices", 164, "Fail to read hardware property")}),
            tuloLines());
}

// ---- core mask ----

TEST_F(DiscoveryTest, CoreMask) {
  const Behaviour asRead =
      intended("the mask is the decimal value; QueryDevices keeps its low 8 bits");
  const Behaviour fallback = intended("an absent mask, or one that reads as 0, is 48 (0x30)");
  // The mask column holds the full 32 bits that getAffinityCoreProperty returns, and hex holds the
  // same number as the log prints it, in lower case without a prefix. For 511 that is 1ff.
  const struct {
    const char* value;  // null: absent
    uint32_t mask;
    const char* hex;
    Behaviour behaviour;
  } cases[] = {
      {nullptr, 48, "30", fallback},
      {"0", 48, "30", fallback},
      {"255", 255, "ff", asRead},
      {"511", 511, "1ff", asRead},
      {"abc", 48, "30", intended("text that is no number reads as 0, and 0 is 48")},
      {"-1", 0xffffffffu, "ffffffff",
       quirkKept("a negative value is returned as its 32-bit pattern (all bits set, every core "
                 "in targetCpu); kept because callers read the property's integer as 32 bits "
                 "here as they do for the limits, where a negative text gives its pattern")},
      {"12", 12, "c", asRead},
      {"99999999999", 48, "30",
       intended("a value beyond the range of int reads as 0, like text that is no number, so "
                "48")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.value ? c.value : "absent") << ", " << c.behaviour);
    setProp("ro.vendor.tulo.core_mask", c.value);
    log.clear();
    EXPECT_EQ(c.mask, getAffinityCoreProperty());
    std::vector<Line> expected{debug("getAffinityCoreProperty", 118, "(+)\n")};
    // Just the absent property has a warning. The texts "0" and "abc" also end at 48, but
    // silently.
    if (c.value == nullptr) {
      expected.push_back(warn("getAffinityCoreProperty", 126, "There is no property value."));
    }
    expected.push_back(
        info("getAffinityCoreProperty", 135, std::string("NPU core mask : ") + c.hex + "\n"));
    expected.push_back(debug("getAffinityCoreProperty", 136, "(-)\n"));
    EXPECT_EQ(expected, tuloLines());

    // The second half of the row: a whole discovery with the same property. Its field holds 8
    // bits, so 511 (0x1ff) and 0xffffffff both arrive as 255.
    AndroidDevicesQuery query;
    ASSERT_EQ(0, query.QueryDevices());
    EXPECT_EQ(static_cast<uint8_t>(c.mask), query.targetCpu);
  }
}

// ---- limits ----

TEST_F(DiscoveryTest, Limits) {
  const char* const mrs = "ro.vendor.tulo.mrs";
  const char* const mnonm = "ro.vendor.tulo.mnonm";
  const std::string f = "readPropAsUint32";
  // The default is part of each row because readPropAsUint32 takes it from its caller. The
  // warnings are listed in the order in which they must appear.
  const struct {
    const char* key;
    const char* value;  // null: absent
    uint32_t defaultValue;
    uint32_t expected;
    std::vector<Line> warnings;
    // Kept apart from expected because the two can differ: "-1" is returned as 4294967295 but
    // logged as -1. Where the default is used, the line shows the default and not the property's
    // text.
    const char* shown;  // the value as the info line shows it
    Behaviour behaviour;
  } cases[] = {
      {mrs,
       nullptr,
       16,
       16,
       {warn(f, 148, "prop not found: ro.vendor.tulo.mrs"),
        warn(f, 151, "got 0, use default 16\n")},
       "16",
       intended("an absent limit is its default, with both warnings")},
      {mrs,
       "0",
       16,
       16,
       {warn(f, 151, "got 0, use default 16\n")},
       "16",
       intended("a limit that reads as 0 is its default, with one warning")},
      {mrs,
       "none",
       16,
       16,
       {warn(f, 151, "got 0, use default 16\n")},
       "16",
       intended("text that is no number reads as 0, so the default")},
      {mrs,
       "9999999999",
       16,
       16,
       {warn(f, 151, "got 0, use default 16\n")},
       "16",
       intended("a value beyond the range of int reads as 0, like text that is no number, so "
                "the default")},
      {mrs, "32", 16, 32, {}, "32", intended("a present limit is its decimal value")},
      {mrs,
       "-1",
       16,
       0xffffffffu,
       {},
       "-1",
       intended("a negative value is returned as its 32-bit two's-complement pattern; the info "
                "line prints it signed")},
      {mnonm,
       nullptr,
       0,
       0,
       {warn(f, 148, "prop not found: ro.vendor.tulo.mnonm"),
        warn(f, 151, "got 0, use default 0\n")},
       "0",
       intended("an absent limit is its default, with both warnings")},
      {mnonm, "5", 0, 5, {}, "5", intended("a present limit is its decimal value")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.key << "=" << (c.value ? c.value : "(absent)") << ", " << c.behaviour);
    // Each row sets or removes its own key, so what an earlier row left under the same key does
    // not reach it.
    setProp(c.key, c.value);
    log.clear();
    EXPECT_EQ(c.expected, readPropAsUint32(c.key, c.defaultValue));
    // The expected order is entry line, warnings if there are any, the resulting value, exit line.
    // Absent gives two warnings, a text that reads as 0 gives one.
    std::vector<Line> expected{debug(f, 141, "(+)\n")};
    expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
    expected.push_back(info(f, 154, std::string("prop: ") + c.key + "=" + c.shown + "\n"));
    expected.push_back(debug(f, 155, "(-)\n"));
    EXPECT_EQ(expected, tuloLines());
  }
}

// ---- NPU version ----

TEST_F(DiscoveryTest, NpuVersionIsTheWholeFile) {
  // One line is longer than the reader's 255-character chunks.
  const std::string content = "NCP version: 9\nMailbox verison: 5\n" + std::string(300, 'x') +
                              "\n\nUser API version: 4\n";
  // The line of 300 characters needs more than one chunk of the reader, and the empty line and the
  // final newline show that line ends are kept. The object has to live until the version is read.
  TempFile file(content);
  setProp("ro.vendor.tulo.npu.version.path", file.path().c_str());
  std::string version = "stale";
  EXPECT_EQ(0, getNpuVersion(version));
  EXPECT_EQ(content, version);
  // The length in the first line is that of the path property, not of the version text.
  EXPECT_EQ((std::vector<Line>{info("getNpuVersion", 85,
                                    "version length: " + std::to_string(file.path().size()) +
                                        ", path: " + file.path()),
                               debug("getNpuVersion", 99, "path: " + file.path()),
                               debug("getNpuVersion", 113, "NPU version: " + content)}),
            tuloLines());
}

// Three devices with the NPU in the middle, so a version given to the wrong trait, or to all of
// them, is noticed.
TEST_F(DiscoveryTest, NpuTraitCarriesTheVersionFile) {
  const std::string content = "NCP version: 9\nCMD version: 7\n";
  TempFile file(content);
  setProp("ro.vendor.tulo.npu.version.path", file.path().c_str());
  setProp("ro.vendor.tulo.devices", "CPU1_NPU2_DSP1");
  AndroidDevicesQuery query;
  ASSERT_EQ(0, query.QueryDevices());
  ASSERT_EQ(3u, query.devicesTraits.size());
  EXPECT_EQ("v1.0", query.devicesTraits[0].version);
  EXPECT_EQ(content, query.devicesTraits[1].version);
  EXPECT_EQ("v1.0", query.devicesTraits[2].version);
}

TEST_F(DiscoveryTest, UnopenableVersionFileGivesDefaultText) {
  std::string version = "stale";
  // A file that cannot be opened is not a failure: the function returns 0 and fills in the default
  // text, with a warning in the log.
  EXPECT_EQ(0, getNpuVersion(version));
  EXPECT_EQ(kDefaultVersion, version);
  // 15 + 19 + 15 + 19 characters for the four lines, the first three with their newline.
  EXPECT_EQ(68u, version.size());
  EXPECT_EQ((std::vector<Line>{
                info("getNpuVersion", 85,
                     "version length: " + std::to_string(sizeof(kMissingVersionPath) - 1) +
                         ", path: " + kMissingVersionPath),
                debug("getNpuVersion", 99, std::string("path: ") + kMissingVersionPath),
                warn("getNpuVersion", 108,
                     "Failed to open version! Will use default version information\n"),
                debug("getNpuVersion", 113, "NPU version: " + kDefaultVersion)}),
            tuloLines());
}

TEST_F(DiscoveryTest, AbsentVersionPathUsesTheSysfsFile) {
  // On a machine where this file exists its content would be returned, and the comparison with the
  // default text below would mean nothing.
  if (access(kDefaultVersionPath, F_OK) == 0) GTEST_SKIP() << "this machine has an NPU";
  // Removes the path the fixture has set, so the built-in path is used.
  setProp("ro.vendor.tulo.npu.version.path", nullptr);
  std::string version;
  EXPECT_EQ(0, getNpuVersion(version));
  EXPECT_EQ(kDefaultVersion, version);
  EXPECT_EQ((std::vector<Line>{
                info("getNpuVersion", 85, "version length: 0, path: "),
                warn("getNpuVersion", 90, "There is no property value."),
                warn("getNpuVersion", 91,
                     "[Default] Set version path to /sys/devices/platform/npu@17800000/version"),
                debug("getNpuVersion", 99, std::string("path: ") + kDefaultVersionPath),
                warn("getNpuVersion", 108,
                     "Failed to open version! Will use default version information\n"),
                debug("getNpuVersion", 113, "NPU version: " + kDefaultVersion)}),
            tuloLines());
}

// Every 64th character is a newline, the others run through the alphabet: index 63 is a newline,
// index 64 is 'm' (64 % 26 = 12). The two periods first meet again after 832 characters, so a
// chunk of about 256 bytes that is lost or read twice changes the text. It contains no NUL, which
// would end the version early.
std::string patterned(size_t size) {
  std::string s;
  s.reserve(size);
  for (size_t i = 0; i < size; ++i) s += (i % 64 == 63) ? '\n' : static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(DiscoveryTest, VersionReadIsBounded) {
  const size_t limit = kNpuVersionReadLimit;
  // Pins the constant because the warning text checked below spells out 4096.
  ASSERT_EQ(4096u, limit);
  // The sizes sit at the edges: an empty file, one full chunk of 255 characters and one more,
  // exactly the limit, one byte over it, and 1 MiB.
  for (size_t size : {size_t{0}, size_t{255}, size_t{256}, limit, limit + 1, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string content = patterned(size);
    TempFile file(content);
    setProp("ro.vendor.tulo.npu.version.path", file.path().c_str());
    log.clear();
    std::string version;
    EXPECT_EQ(0, getNpuVersion(version));
    // For 4097 bytes the first 4096 are returned with one warning. For 4096 the text is complete
    // and there is no warning, so the reader has to tell a file that ends at the limit from one
    // that goes on.
    EXPECT_EQ(content.substr(0, limit), version);
    EXPECT_EQ(size > limit ? 1u : 0u,
              log.countContaining("version file is longer than 4096 bytes, the rest is ignored\n"));
  }
}

TEST_F(DiscoveryTest, EndlessVersionFileIsCutAtTheLimit) {
  // This device delivers NUL bytes without end, so a reader without a limit would never return.
  setProp("ro.vendor.tulo.npu.version.path", "/dev/zero");
  std::string version = "stale";
  EXPECT_EQ(0, getNpuVersion(version));
  // Text ends at its first NUL byte.
  EXPECT_EQ("", version);
  EXPECT_EQ(1u, log.countContaining("version file is longer than 4096 bytes"));
}

TEST_F(DiscoveryTest, VersionTextEndsAtNulByte) {
  // The explicit length is needed because a string built from the bare literal would stop at the
  // NUL. It counts 15 characters up to the newline, the NUL, 7 for "garbage" and the literal's own
  // terminator: 24.
  TempFile file(std::string("NCP version: 9\n\0garbage", 24));
  setProp("ro.vendor.tulo.npu.version.path", file.path().c_str());
  std::string version;
  EXPECT_EQ(0, getNpuVersion(version));
  EXPECT_EQ("NCP version: 9\n", version);
}

TEST_F(DiscoveryTest, VersionReadErrorKeepsWhatWasRead) {
  // A directory opens but cannot be read.
  setProp("ro.vendor.tulo.npu.version.path", "/tmp");
  std::string version = "stale";
  EXPECT_EQ(0, getNpuVersion(version));
  // Nothing was read before the error, so the result is empty. The default text belongs to a
  // failed open, and the last check confirms that this case is not reported as one.
  EXPECT_EQ("", version);
  EXPECT_EQ(1u, log.countContaining("reading the version file failed (errno "));
  EXPECT_EQ(0u, log.countContaining("Failed to open version!"));
}

TEST_F(DiscoveryTest, VersionFifoWithoutWriterDoesNotBlock) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/tulo_fifoXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string path = std::string(dir) + "/v";
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  setProp("ro.vendor.tulo.npu.version.path", path.c_str());

  std::string version = "stale";
  // An ordinary open of a FIFO for reading waits until a writer appears. The call runs on its own
  // thread so that the test can notice this and not hang itself.
  auto done = std::async(std::launch::async, [&version] { return getNpuVersion(version); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release a reader stuck in open so the test can end.
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    // Opening the write end without blocking works only while a reader has the FIFO open or is
    // waiting in open, and it lets that open return. Closing it again gives the reader its end of
    // file.
    if (fd >= 0) close(fd);
    ADD_FAILURE() << "getNpuVersion blocked on a FIFO";
  }
  // get waits for the thread to finish. It has to come before version is read, since the thread
  // writes to it by reference, and before the FIFO is removed.
  EXPECT_EQ(0, done.get());
  // The FIFO opened but delivered nothing, so the version is empty like that of an empty file, not
  // the default text.
  EXPECT_EQ("", version);
  // The FIFO goes first, as rmdir removes only empty directories.
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace test
}  // namespace platform
}  // namespace tulo
