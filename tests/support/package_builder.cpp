/*
 * Builds a package image in memory: a header, a table of fixed-size entries, then a data area. The
 * chained calls only record entries and header overrides; build() does the whole layout from them
 * and changes nothing, so it can be called again after more entries are added. The typed helpers
 * go through make() and entry(), and entry() also takes a hand-made entry as it is.
 */
#include "tests/support/package_builder.h"

#include <cstring>

namespace tulo {
namespace test {
namespace {

// Writes four bytes in host byte order at any alignment; the caller must make sure that at + 4 is
// within out.
void put(std::vector<uint8_t>& out, size_t at, uint32_t v) { std::memcpy(&out[at], &v, 4); }

PackageEntry make(uint32_t type, const std::string& label, int32_t dspParamIdx,
                  int32_t tfliteIdx, uint32_t size, std::vector<uint8_t> data) {
  PackageEntry e;
  e.type = type;
  e.label = label;
  e.dspParamIdx = dspParamIdx;
  e.tfliteIdx = tfliteIdx;
  e.size = size;
  e.data = std::move(data);
  return e;
}

}  // namespace

PackageBuilder& PackageBuilder::graph(const std::vector<uint8_t>& bytes, int32_t dspParamIdx) {
  return entry(make(0, "DSP_GRAPH", dspParamIdx, -1, static_cast<uint32_t>(bytes.size()), bytes));
}

PackageBuilder& PackageBuilder::kernelBinary(const std::string& path) {
  std::vector<uint8_t> bytes(path.begin(), path.end());
  // The terminating zero is stored and counted in the size: a 5-character path gives 6.
  bytes.push_back(0);
  return entry(make(1, "KERNEL_BIN_STR", -1, -1, static_cast<uint32_t>(bytes.size()), bytes));
}

PackageBuilder& PackageBuilder::constant(const std::string& label, int32_t dspParamIdx,
                                         const std::vector<uint8_t>& bytes) {
  return entry(make(2, label, dspParamIdx, -1, static_cast<uint32_t>(bytes.size()), bytes));
}

PackageBuilder& PackageBuilder::scratch(const std::string& label, int32_t dspParamIdx,
                                        uint32_t size) {
  // Has a size but no bytes, so build() adds nothing to the data area for it.
  return entry(make(3, label, dspParamIdx, -1, size, {}));
}

PackageBuilder& PackageBuilder::input(int32_t dspParamIdx, int32_t tfliteIdx, uint32_t size,
                                      const std::string& label) {
  return entry(make(5, label, dspParamIdx, tfliteIdx, size, {}));
}

PackageBuilder& PackageBuilder::output(int32_t dspParamIdx, int32_t tfliteIdx, uint32_t size,
                                       const std::string& label) {
  return entry(make(6, label, dspParamIdx, tfliteIdx, size, {}));
}

PackageBuilder& PackageBuilder::entry(const PackageEntry& e) {
  mEntries.push_back(e);
  return *this;
}

PackageBuilder& PackageBuilder::postprocId(uint32_t id) {
  mPostprocId = id;
  return *this;
}
PackageBuilder& PackageBuilder::cgoMagic(uint32_t v) {
  mCgoMagic = v;
  return *this;
}
PackageBuilder& PackageBuilder::tableMagic(uint32_t v) {
  mTableMagic = v;
  return *this;
}
PackageBuilder& PackageBuilder::version(uint32_t v) {
  mVersion = v;
  return *this;
}
// Changes only the count written in the header; the table still holds every entry. The separate
// flag lets 0 be forced too.
PackageBuilder& PackageBuilder::forceNumList(uint32_t n) {
  mForceNumList = true;
  mNumList = n;
  return *this;
}

std::vector<uint8_t> PackageBuilder::build() const {
  const uint32_t n = static_cast<uint32_t>(mEntries.size());
  const size_t dataOffset = kPackageHeaderSize + kPackageEntrySize * n;

  // Lay out the data area first so each entry knows its offset.
  std::vector<uint8_t> data;
  std::vector<uint32_t> offsets(n);
  uint32_t graphSize = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const PackageEntry& e = mEntries[i];
    // Without bytes, the entry's own offset is written unchanged; with bytes, it is ignored and
    // computed here.
    if (e.data.empty()) {
      offsets[i] = e.offset;
      continue;
    }
    // Starts each block on a multiple of 4 from the start of the data area, with zero padding:
    // after 5 bytes the next begins at 8, after 8 at 8.
    data.resize((data.size() + 3) & ~size_t{3});
    offsets[i] = static_cast<uint32_t>(data.size());
    data.insert(data.end(), e.data.begin(), e.data.end());
    // Found by label, not by type; with several such entries the last one holding data counts.
    if (e.label == "DSP_GRAPH") graphSize = static_cast<uint32_t>(e.data.size());
  }

  // The zero fill also supplies the unused tail of each label field.
  std::vector<uint8_t> out(dataOffset, 0);
  put(out, 0, mCgoMagic);
  put(out, 4, 0);  // sizeFlatbuffer
  put(out, 8, graphSize);
  put(out, 12, mTableMagic);
  put(out, 16, mVersion);
  put(out, 20, 48 + kPackageEntrySize * n);
  put(out, 24, mForceNumList ? mNumList : n);
  put(out, 28, mPostprocId);
  for (uint32_t i = 0; i < n; ++i) {
    const PackageEntry& e = mEntries[i];
    const size_t at = kPackageHeaderSize + kPackageEntrySize * i;
    put(out, at, e.type);
    put(out, at + 4, static_cast<uint32_t>(e.dspParamIdx));
    put(out, at + 8, static_cast<uint32_t>(e.tfliteIdx));
    // The label field spans bytes 12 to 43. At most 31 are copied, so a 40-character label is cut
    // and still ends in a zero.
    std::memcpy(&out[at + 12], e.label.data(), e.label.size() < 31 ? e.label.size() : 31);
    put(out, at + 44, e.size);
    put(out, at + 48, offsets[i]);
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace test
}  // namespace tulo
