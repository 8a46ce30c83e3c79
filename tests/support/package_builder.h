// Builds DSP model packages in tests and tools:
//   12-byte header (cgoMagic, sizeFlatbuffer, sizeTsgd), the 48-byte table
//   header (magic, version, sizeTable, numList, additionalPostprocId, 28 zero
//   bytes), numList entries of 84 bytes (type, dspParamIdx, tfliteIdx, 32-byte
//   label, size, offset, 32 zero bytes) and the data area, which starts at
//   60 + 84 * numList. Entry data is laid out in the data area in entry
//   order, each piece at a 4-byte aligned offset.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace tulo {
namespace test {

constexpr uint32_t kPackageHeaderSize = 60;
constexpr uint32_t kPackageEntrySize = 84;
constexpr uint32_t kPostprocWidenOutput0 = 0x8232;

struct PackageEntry {
  uint32_t type = 0;  // memory-type code, logged only
  int32_t dspParamIdx = 0;
  int32_t tfliteIdx = -1;
  std::string label;  // at most 31 characters are stored (plus the terminator)
  uint32_t size = 0;
  // Data placed in the data area; `offset` is then where it landed. Without
  // data, `offset` is written as given.
  std::vector<uint8_t> data;
  uint32_t offset = 0;
};

class PackageBuilder {
 public:
  // "DSP_GRAPH": the serialised graph.
  PackageBuilder& graph(const std::vector<uint8_t>& bytes, int32_t dspParamIdx = 0);
  // "KERNEL_BIN_STR": a kernel binary path, stored with its terminating zero.
  PackageBuilder& kernelBinary(const std::string& path);
  // Constant data: label "WEIGHT", "SCALAR" or "BIAS".
  PackageBuilder& constant(const std::string& label, int32_t dspParamIdx,
                           const std::vector<uint8_t>& bytes);
  // Scratch memory without data: label "TEMP" or "SHARED_TEMP".
  PackageBuilder& scratch(const std::string& label, int32_t dspParamIdx, uint32_t size);
  PackageBuilder& input(int32_t dspParamIdx, int32_t tfliteIdx, uint32_t size,
                        const std::string& label = "IN");
  PackageBuilder& output(int32_t dspParamIdx, int32_t tfliteIdx, uint32_t size,
                         const std::string& label = "OUT");
  // Any entry, as given (for malformed packages).
  PackageBuilder& entry(const PackageEntry& e);

  PackageBuilder& postprocId(uint32_t id);
  PackageBuilder& cgoMagic(uint32_t v);
  PackageBuilder& tableMagic(uint32_t v);
  PackageBuilder& version(uint32_t v);
  // Writes this count into numList instead of the real number of entries.
  PackageBuilder& forceNumList(uint32_t n);

  std::vector<uint8_t> build() const;
  size_t entryCount() const { return mEntries.size(); }

 private:
  std::vector<PackageEntry> mEntries;
  uint32_t mPostprocId = 0;
  uint32_t mCgoMagic = 0x314f4743;    // "CGO1"
  uint32_t mTableMagic = 0x314d5344;  // "DSM1"
  uint32_t mVersion = 1;
  bool mForceNumList = false;
  uint32_t mNumList = 0;
};

}  // namespace test
}  // namespace tulo
