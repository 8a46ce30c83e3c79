/*
 * Exercises property_get against an in-process store that is filled through test hooks or from a
 * file of key=value lines. The return value is the length of the text placed in the buffer,
 * whether it came from the store or from the default. The store is shared between tests, so the
 * fixture empties it before and after each one.
 */
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override { forTest_property_reset(); }
  void TearDown() override { forTest_property_reset(); }
  // Room for 91 characters and the terminator, the longest result property_get can write.
  char value[PROPERTY_VALUE_MAX];
};

TEST_F(PropertiesTest, AbsentKeyGivesTheDefaultAndItsLength) {
  EXPECT_EQ(property_get("ro.vendor.tulo.mrs", value, "16"), 2);
  EXPECT_STREQ(value, "16");
  // A null default behaves like an empty one: length 0 and a terminated buffer, not stale text
  // from the call before.
  EXPECT_EQ(property_get("ro.vendor.tulo.mrs", value, nullptr), 0);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(property_get("ro.vendor.tulo.mrs", value, ""), 0);
}

TEST_F(PropertiesTest, ValuesUpTo91CharactersComeBackWhole) {
  const std::string longest(91, 'v');
  ASSERT_EQ(forTest_property_set("vendor.qvr.profile", longest.c_str()), 0);
  EXPECT_EQ(property_get("vendor.qvr.profile", value, "x"), 91);
  EXPECT_EQ(std::string(value), longest);

  const std::string tooLong(92, 'v');
  EXPECT_NE(forTest_property_set("vendor.qvr.profile", tooLong.c_str()), 0);
  EXPECT_EQ(property_get("vendor.qvr.profile", value, nullptr), 91) << "old value kept";

  // A default longer than a property can be is cut like a value.
  EXPECT_EQ(property_get("absent.key", value, std::string(200, 'd').c_str()), 91);
}

TEST_F(PropertiesTest, SetterRefusesBadKeysAndEmptyValueRemoves) {
  EXPECT_NE(forTest_property_set("", "1"), 0);
  EXPECT_NE(forTest_property_set(nullptr, "1"), 0);
  // Shows the key limit: 32 characters are already too many.
  EXPECT_NE(forTest_property_set(std::string(32, 'k').c_str(), "1"), 0);
  EXPECT_NE(forTest_property_set("vendor.tulo.dump", nullptr), 0);
  ASSERT_EQ(forTest_property_set("vendor.tulo.dump", "1"), 0);
  EXPECT_EQ(property_get("vendor.tulo.dump", value, nullptr), 1);
  ASSERT_EQ(forTest_property_set("vendor.tulo.dump", ""), 0);
  // The key is gone, not stored as empty, so the caller's default applies again.
  EXPECT_EQ(property_get("vendor.tulo.dump", value, "d"), 1);
  EXPECT_STREQ(value, "d");
  ASSERT_EQ(forTest_property_set("vendor.tulo.dump", "2"), 0);
  forTest_property_unset("vendor.tulo.dump");
  EXPECT_EQ(property_get("vendor.tulo.dump", value, nullptr), 0);
}

TEST_F(PropertiesTest, FileSeedsKeyValueLines) {
  char path[] = "/tmp/tulo_props_XXXXXX";
  // mkstemp creates the file and fills in the X characters of path. The descriptor is closed at
  // once because the stream below opens the file by name.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The inner scope ends the stream's life, which flushes the text before the loader reads it.
    std::ofstream f(path);
    f << "# build.prop\n"
      << "ro.hardware=vt2060\n"
      << "\n"
      << "  ro.vendor.tulo.devices = CPU1_DSP2  \n"
      << "no equals sign here\n"
      << "ro.vendor.tulo.mnonm=" << std::string(95, '9') << "\n";
  }
  // Only the hardware and devices lines count. The comment, the blank line, the line without an
  // equals sign and the 95-character value are skipped without failing the load.
  EXPECT_EQ(forTest_property_load_file(path), 2);
  EXPECT_EQ(property_get("ro.hardware", value, nullptr), 6);
  EXPECT_STREQ(value, "vt2060");
  // Blanks around key and value are trimmed, leaving 9 characters.
  EXPECT_EQ(property_get("ro.vendor.tulo.devices", value, nullptr), 9);
  EXPECT_STREQ(value, "CPU1_DSP2");
  EXPECT_EQ(property_get("ro.vendor.tulo.mnonm", value, nullptr), 0);
  unlink(path);
  EXPECT_EQ(forTest_property_load_file(path), -1);
}

}  // namespace
