// The DSP model package: the bytes of a model's "DSP_BINARY" operand.
//
//   0   12-byte CGO header: cgoMagic, sizeFlatbuffer, sizeTsgd
//   12  48-byte DspMemInfoHeader: magic, version, sizeTable, numList,
//       additionalPostprocId, 28 bytes not read
//   60  numList DspMemInfo entries of 84 bytes
//   60 + 84 * numList  the data area; entry offsets count from here
//
// All integers are little-endian. The package comes from a model file, so it
// is read once and checked (readDspModelPackage) before any entry is used,
// and every field is read with memcpy (the package may be unaligned).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tulo {
namespace ud {
namespace dsp {

constexpr size_t kCgoHeaderSize = 12;
constexpr size_t kPackageHeaderSize = 60;  // CGO header + DspMemInfoHeader
constexpr size_t kPackageEntrySize = 84;
constexpr size_t kLabelSize = 32;
constexpr uint32_t kPostprocWidenOutput0 = 0x8232;
// Largest graph image the firmware graph parser may report for one model.
constexpr uint32_t kMaxParsedGraphSize = 64u << 20;

struct CgoHeader {
  uint32_t cgoMagic;
  uint32_t sizeFlatbuffer;
  uint32_t sizeTsgd;
};

struct DspMemInfoHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t sizeTable;
  uint32_t numList;
  uint32_t additionalPostprocId;
  uint8_t reserved[28];
};

// Memory-type code of an entry; logged only.
typedef uint32_t DspMemType_e;

struct DspMemInfo {
  DspMemType_e type;
  int32_t dspParamIdx;
  int32_t tfliteIdx;
  char name[kLabelSize];
  uint32_t size;
  uint32_t offset;
  uint8_t reserved[32];
};

static_assert(sizeof(CgoHeader) == kCgoHeaderSize, "CGO header is 12 bytes");
static_assert(sizeof(DspMemInfoHeader) == 48, "DspMemInfoHeader is 48 bytes");
static_assert(offsetof(DspMemInfoHeader, numList) == 12, "numList at package offset 24");
static_assert(offsetof(DspMemInfoHeader, additionalPostprocId) == 16,
              "additionalPostprocId at package offset 28");
static_assert(sizeof(DspMemInfo) == kPackageEntrySize, "DspMemInfo is 84 bytes");
static_assert(offsetof(DspMemInfo, dspParamIdx) == 4, "dspParamIdx at 4");
static_assert(offsetof(DspMemInfo, tfliteIdx) == 8, "tfliteIdx at 8");
static_assert(offsetof(DspMemInfo, name) == 12, "name at 12");
static_assert(offsetof(DspMemInfo, size) == 44, "size at 44");
static_assert(offsetof(DspMemInfo, offset) == 48, "offset at 48");

enum DspParamAttr : int32_t {
  DSP_PARAM_ATTR_GRAPH = 0,        // "DSP_GRAPH"
  DSP_PARAM_ATTR_KERNEL_BIN = 1,   // "KERNEL_BIN_STR"
  DSP_PARAM_ATTR_CONST = 2,        // "WEIGHT", "SCALAR", "BIAS"
  DSP_PARAM_ATTR_TEMP = 3,         // "TEMP"
  DSP_PARAM_ATTR_SHARED_TEMP = 4,  // "SHARED_TEMP"
  DSP_PARAM_ATTR_IN = 5,           // "IN"
  DSP_PARAM_ATTR_OUT = 6,          // "OUT"
};

// Classifies a label through the label table (row order, each row compared
// over its own length). False when no row matches.
bool lookupParamAttr(const char* name, DspParamAttr* attr);

// Bounded reads of a package's fields.
CgoHeader readCgoHeader(const uint8_t* package);
DspMemInfoHeader readMemInfoHeader(const uint8_t* package);
DspMemInfo readMemInfo(const uint8_t* package, uint32_t index);
inline uint64_t packageDataOffset(uint32_t numList) {
  return kPackageHeaderSize + uint64_t{kPackageEntrySize} * numList;
}

// Outcome of reading a package. `entry` is the index of the offending entry,
// or -1 when the header or the package as a whole is at fault.
struct PackageVerdict {
  bool ok = false;
  int entry = -1;
  std::string what;
  uint32_t paramCount = 0;   // entries other than kernel binaries
  uint32_t parsedSize = 0;   // image size the parser reported (parser path only)
};

// An IN or OUT entry: the model operand a request binds to it, and the exact
// byte size the request's buffer must have.
struct PackageOperand {
  int entry;
  int32_t operand;  // tfliteIdx
  uint32_t size;
};

// One entry of the parameter table as the package was read.
struct PackageEntry {
  DspMemInfo info;  // its fields; `info.name` ends with a NUL within its 32 bytes
  DspParamAttr attr;
  // Graph and constant data: the entry's `info.size` bytes in the data area.
  // Kernel binary: its path, NUL-terminated inside the data area. Null for
  // the other kinds, which have no data.
  const uint8_t* data;
};

// A package read once and checked, for the open and the inspector alike.
// Everything the adaptor takes from a package comes from here, and holds
// when `verdict().ok`:
//  - at least 60 bytes, and the table (60 + 84 * numList) within them;
//  - every label NUL-terminated within its 32 bytes and known to the label
//    table;
//  - graph, constant data and kernel paths inside the data area (a kernel
//    path ends with a NUL there); graph, constants and scratch not empty;
//  - shared scratch not empty, and all shared scratch entries of one size
//    (they all take the model's one shared memory, whose size must match);
//  - exactly one "DSP_GRAPH";
//  - every other non-kernel entry's dspParamIdx in 0 .. paramCount - 2, and
//    no two of them on the same slot;
//  - when the firmware graph parser library is used (`fwParser` false), the
//    image size it reports for the graph, asked once, is non-zero and at most
//    kMaxParsedGraphSize.
// A refused view holds the verdict; what else it holds is not to be used.
// The view points into the package, which must outlive it; it copies only
// the header and the table, never the data.
class DspModelPackageView {
 public:
  // No package: refused.
  DspModelPackageView() = default;

  const PackageVerdict& verdict() const { return mVerdict; }
  bool ok() const { return mVerdict.ok; }
  // Whether it was read for a DSP whose firmware parses the graph itself.
  bool fwParser() const { return mFwParser; }
  const void* package() const { return mPackage; }
  size_t size() const { return mSize; }

  const CgoHeader& cgoHeader() const { return mCgo; }
  const DspMemInfoHeader& memInfoHeader() const { return mHeader; }
  // Where the DspMemInfoHeader lies in the package.
  const uint8_t* memInfoHeaderAddress() const { return mBytes + kCgoHeaderSize; }
  uint32_t numList() const { return mHeader.numList; }
  uint64_t dataOffset() const { return packageDataOffset(mHeader.numList); }
  const uint8_t* dataArea() const { return mData; }
  uint64_t dataSize() const { return mDataSize; }
  // `size` bytes of the data area from `offset`, or null when they are not
  // all inside it.
  const uint8_t* dataAt(uint64_t offset, uint64_t size) const;

  // In table order, kernel binaries included.
  const std::vector<PackageEntry>& entries() const { return mEntries; }
  uint32_t paramCount() const { return mVerdict.paramCount; }
  // Entries by kind, as indices into entries(), in table order.
  int graphEntry() const { return mGraph; }
  const std::vector<int>& constants() const { return mConstants; }
  const std::vector<int>& scratch() const { return mScratch; }
  const std::vector<int>& kernels() const { return mKernels; }
  const char* kernelPath(int entry) const {
    return reinterpret_cast<const char*>(mEntries[static_cast<size_t>(entry)].data);
  }
  // The first shared scratch entry, or -1; with one, the model's shared
  // memory must have exactly `sharedSize()` bytes.
  int sharedEntry() const { return mShared; }
  uint32_t sharedSize() const { return mSharedSize; }
  // IN and OUT entries, in table order.
  const std::vector<PackageOperand>& inputs() const { return mInputs; }
  const std::vector<PackageOperand>& outputs() const { return mOutputs; }
  // IN and OUT entries share one operand index space (taken as unsigned):
  // the first of them whose tfliteIdx an earlier one already has, or -1, and
  // that earlier entry. The open's parameter parse fails on it; the package
  // is otherwise sound, so it does not make the view refused.
  int operandClash() const { return mClash; }
  int operandClashWith() const { return mClashWith; }
  // Image size the firmware graph parser library reported (0 with
  // `fwParser`).
  uint32_t parsedSize() const { return mVerdict.parsedSize; }

 private:
  friend DspModelPackageView readDspModelPackage(const void* package, size_t size, bool fwParser);

  PackageVerdict mVerdict;
  bool mFwParser = false;
  const void* mPackage = nullptr;
  size_t mSize = 0;
  const uint8_t* mBytes = nullptr;
  CgoHeader mCgo{};
  DspMemInfoHeader mHeader{};
  const uint8_t* mData = nullptr;
  uint64_t mDataSize = 0;
  std::vector<PackageEntry> mEntries;
  int mGraph = -1;
  std::vector<int> mConstants, mScratch, mKernels;
  int mShared = -1;
  uint32_t mSharedSize = 0;
  std::vector<PackageOperand> mInputs, mOutputs;
  int mClash = -1;
  int mClashWith = -1;
};

// Reads and checks `size` bytes at `package` (null: no package). With
// `fwParser` false the graph's image size is asked of the firmware graph
// parser library, once, when everything else holds.
DspModelPackageView readDspModelPackage(const void* package, size_t size, bool fwParser);

// The verdict of readDspModelPackage alone.
PackageVerdict checkDspModelPackage(const void* package, size_t size, bool fwParser);

// The highest model mode the open accepts.
constexpr int32_t kMaxModelMode = 6;

// What inspectDspModelPackage finds. `verdict` says whether the open refuses
// the package whatever model record it comes with; an accepted package also
// carries what it asks of the model record and of each request.
struct PackageInspection {
  PackageVerdict verdict;
  // The first shared scratch entry, or -1 when there is none and the model's
  // shared memory is not used. With one, the model must have shared memory
  // of exactly `sharedSize` bytes.
  int sharedEntry = -1;
  uint32_t sharedSize = 0;
  // In table order. A request binds inputs.size() inputs and outputs.size()
  // outputs, so the model's input_count and output_count must be at least
  // that; each buffer is matched by operand index and must have the size.
  std::vector<PackageOperand> inputs;
  std::vector<PackageOperand> outputs;
  // Device memory the open allocates: the graph (its parsed image with the
  // parser library), constants and scratch.
  uint64_t deviceMemory = 0;
};

// What the open concludes from the package alone, from the one reading the
// open makes of it (readDspModelPackage): its verdict; then an operand index
// used twice (the open's parameter parse fails on it); then, when the
// firmware graph parser library is used (`fwParser` false), the parse itself
// into a scratch image, as the open does it. The graph's meaning (the
// parameters it names, and with `fwParser` its format) is left to the DSP
// when it loads the graph.
PackageInspection inspectDspModelPackage(const DspModelPackageView& package);
PackageInspection inspectDspModelPackage(const void* package, size_t size, bool fwParser);

// The inspector's verdict: "verdict: accepted (...)" followed by one line per
// condition on the model record, its requests and the DSP, or
// "verdict: refused, <what>".
std::vector<std::string> describeInspection(const PackageInspection& inspection, bool fwParser);

// Size of the image the firmware graph parser writes for `graph` (`size`
// bytes). The parser is handed only an address and reads the graph's own
// header, so it works on a private copy padded with zeros: it never reads
// past the package. 0 when it reports nothing usable.
uint32_t parsedGraphSize(const uint8_t* graph, uint32_t size);
// The private copy the parser works on: the graph's bytes followed by zeros
// up to at least `atLeast` bytes plus a guard of zeros.
std::vector<uint8_t> paddedGraphCopy(const uint8_t* graph, uint32_t size, uint32_t atLeast);

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
