/*
 * Checks the byte layout PackageBuilder produces by reading fields back at fixed offsets. A
 * package is a 60-byte header, then one 84-byte entry per added item, then a data area that
 * entries point into by relative offset. The second test shows that the stored entry count can be
 * forced without changing the real layout.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/package_builder.h"

namespace {

using tulo::test::PackageBuilder;

// Copies the bytes out because a byte vector gives no promise of alignment for a 32-bit load.
uint32_t u32(const std::vector<uint8_t>& p, size_t at) {
  uint32_t v;
  std::memcpy(&v, &p[at], 4);
  return v;
}

TEST(PackageBuilder, LaysOutHeaderEntriesAndDataArea) {
  const std::vector<uint8_t> graph = {1, 2, 3, 4, 5};
  const auto pkg = PackageBuilder()
                       .graph(graph)
                       .constant("WEIGHT", 1, {9, 9, 9})
                       .input(0, 7, 64)
                       .postprocId(0x8232)
                       .build();
  // numList 3: the data area starts at 60 + 3 * 84 = 312.
  const size_t dataOffset = 312;
  // The 5 graph bytes are padded to 8 so the next item starts aligned, then come 3 weight bytes:
  // 312 + 8 + 3 = 323.
  ASSERT_EQ(pkg.size(), dataOffset + 8 + 3);
  EXPECT_EQ(u32(pkg, 8), 5u) << "sizeTsgd";
  EXPECT_EQ(u32(pkg, 24), 3u) << "numList";
  EXPECT_EQ(u32(pkg, 28), 0x8232u);

  struct Entry {
    int32_t dspParamIdx, tfliteIdx;
    const char* label;
    // The input entry records 64 bytes but puts nothing in the data area, so its offset stays 0.
    uint32_t size, offset;
  } expected[] = {{0, -1, "DSP_GRAPH", 5, 0}, {1, -1, "WEIGHT", 3, 8}, {0, 7, "IN", 64, 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const size_t at = 60 + 84 * i;
    EXPECT_EQ(static_cast<int32_t>(u32(pkg, at + 4)), expected[i].dspParamIdx);
    EXPECT_EQ(static_cast<int32_t>(u32(pkg, at + 8)), expected[i].tfliteIdx);
    EXPECT_STREQ(reinterpret_cast<const char*>(&pkg[at + 12]), expected[i].label);
    EXPECT_EQ(u32(pkg, at + 44), expected[i].size);
    EXPECT_EQ(u32(pkg, at + 48), expected[i].offset);
  }
  EXPECT_EQ(std::memcmp(&pkg[dataOffset], graph.data(), graph.size()), 0);
  EXPECT_EQ(pkg[dataOffset + 8], 9);
}

TEST(PackageBuilder, KeepsLabelsTerminatedAndCanLieAboutTheCount) {
  const auto pkg = PackageBuilder()
                       .kernelBinary("/vendor/k.bin")
                       .scratch(std::string(40, 'T'), 0, 16)
                       .forceNumList(1000)
                       .build();
  EXPECT_EQ(u32(pkg, 24), 1000u);
  // The label field is 32 bytes, from 12 to 44 within the entry, so 40 characters are cut to 31
  // and a terminator.
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(&pkg[60 + 84 + 12])), 31u);
  // Data still begins after the two real entries, at 60 + 168 = 228, despite the forced count of
  // 1000.
  EXPECT_STREQ(reinterpret_cast<const char*>(&pkg[60 + 2 * 84]), "/vendor/k.bin");
}

}  // namespace
