/*
 * Turns the bytes of a model package into a checked view, then derives from that view what an open
 * and its requests will need. readDspModelPackage makes one pass over the table to classify and
 * bound the entries, a second over the parameter slots, and asks the firmware parser for an image
 * size last, once the graph's bytes are known to lie inside the package. inspectDspModelPackage
 * builds on an accepted view, adding the operand clash test, a memory total and a trial parse.
 * describeInspection turns that result into text. A refusal travels as a verdict holding an entry
 * index and a reason, not as an exception.
 */
#include "ud/dsp/dsp_model_package.h"

#include <string.h>

#include <map>

#include "interfaces/dsp_fw_graph_parser.h"

namespace tulo {
namespace ud {
namespace dsp {
namespace {

// A name matches a row when its first compareLength characters equal the label's, so
// compareLength, not the label's full length, decides how strict the row is.
struct LabelRow {
  const char* label;
  size_t compareLength;
  DspParamAttr attr;
};

// Row order matters: "SHARED_TEMP" is matched by its first four characters
// only, after "TEMP" has been tried.
constexpr LabelRow kLabelTable[] = {
    {"IN", 2, DSP_PARAM_ATTR_IN},
    {"OUT", 3, DSP_PARAM_ATTR_OUT},
    {"WEIGHT", 6, DSP_PARAM_ATTR_CONST},
    {"SCALAR", 6, DSP_PARAM_ATTR_CONST},
    {"BIAS", 4, DSP_PARAM_ATTR_CONST},
    {"TEMP", 4, DSP_PARAM_ATTR_TEMP},
    {"SHARED_TEMP", 4, DSP_PARAM_ATTR_SHARED_TEMP},
    {"DSP_GRAPH", 9, DSP_PARAM_ATTR_GRAPH},
    {"KERNEL_BIN_STR", 14, DSP_PARAM_ATTR_KERNEL_BIN},
};

// What the parser may read beyond the size it reports (its own header).
constexpr uint32_t kParserGuard = 64;

std::string n(uint64_t v) { return std::to_string(v); }

// Written as a subtraction after the offset test so that offset + size is never formed and cannot
// wrap. With offset 100, size 20 and limit 110, the first test passes but 20 exceeds the remaining
// 10, so the range is rejected. An empty range at the very end passes.
bool rangeInside(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

}  // namespace

// This is a prefix match: "INPUT_3" classifies as IN because only two characters are compared. The
// name must be NUL-terminated or the comparison could run past a short one. On a miss, *attr is
// left unwritten.
bool lookupParamAttr(const char* name, DspParamAttr* attr) {
  for (const LabelRow& row : kLabelTable) {
    if (strncmp(name, row.label, row.compareLength) == 0) {
      *attr = row.attr;
      return true;
    }
  }
  return false;
}

// Does no bounds check: the caller must already know that the package holds the 60 header bytes.
// The same holds for readMemInfoHeader.
CgoHeader readCgoHeader(const uint8_t* package) {
  CgoHeader h;
  memcpy(&h, package, sizeof(h));
  return h;
}

DspMemInfoHeader readMemInfoHeader(const uint8_t* package) {
  DspMemInfoHeader h;
  memcpy(&h, package + kCgoHeaderSize, sizeof(h));
  return h;
}

// Entry 2 starts at 60 + 84 * 2 = 228. The index is not checked here; the caller keeps it below
// numList after proving that the whole table fits. The size_t factor makes the product as wide as
// an address.
DspMemInfo readMemInfo(const uint8_t* package, uint32_t index) {
  DspMemInfo e;
  memcpy(&e, package + kPackageHeaderSize + size_t{kPackageEntrySize} * index, sizeof(e));
  return e;
}

std::vector<uint8_t> paddedGraphCopy(const uint8_t* graph, uint32_t size, uint32_t atLeast) {
  // The larger of the two sizes is widened to 64 bits before the guard is added, so a size near
  // UINT32_MAX does not wrap to a tiny buffer. A 100-byte graph gives 164 bytes with atLeast 0,
  // and 564 with atLeast 500.
  std::vector<uint8_t> copy(uint64_t{size > atLeast ? size : atLeast} + kParserGuard, 0);
  memcpy(copy.data(), graph, size);
  return copy;
}

uint32_t parsedGraphSize(const uint8_t* graph, uint32_t size) {
  std::vector<uint8_t> copy = paddedGraphCopy(graph, size, 0);
  const int parsed = get_size_of_jib_pool(copy.data());
  // Zero and negative results both become 0, which readDspModelPackage refuses, so a negative
  // value cannot turn into a huge unsigned size.
  return parsed > 0 ? static_cast<uint32_t>(parsed) : 0;
}

const uint8_t* DspModelPackageView::dataAt(uint64_t offset, uint64_t size) const {
  return mData != nullptr && rangeInside(offset, size, mDataSize) ? mData + offset : nullptr;
}

DspModelPackageView readDspModelPackage(const void* package, size_t size, bool fwParser) {
  DspModelPackageView v;
  v.mFwParser = fwParser;
  v.mPackage = package;
  v.mSize = size;
  // Moves the view out as the result, so v must not be touched after a call; each use is therefore
  // a return statement.
  auto refuse = [&v](int entry, std::string what) {
    v.mVerdict.ok = false;
    v.mVerdict.entry = entry;
    v.mVerdict.what = std::move(what);
    return std::move(v);
  };
  if (package == nullptr) return refuse(-1, "no package");
  if (size < kPackageHeaderSize) {
    return refuse(-1, "package of " + n(size) + " bytes is shorter than its 60-byte header");
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(package);
  v.mBytes = bytes;
  v.mCgo = readCgoHeader(bytes);
  v.mHeader = readMemInfoHeader(bytes);
  const uint32_t numList = v.mHeader.numList;
  const uint64_t dataOffset = packageDataOffset(numList);
  // Must pass before the table is read or reserved, since numList comes straight from the package.
  // Equality is allowed and leaves an empty data area; such a package is refused later, because
  // its graph needs at least one byte.
  if (dataOffset > size) {
    return refuse(-1, "table of " + n(numList) + " entries ends at " + n(dataOffset) +
                          ", past the package size " + n(size));
  }
  v.mDataSize = size - dataOffset;
  v.mData = bytes + dataOffset;
  const uint64_t dataSize = v.mDataSize;
  const uint8_t* data = v.mData;

  uint32_t paramCount = 0;
  v.mEntries.reserve(numList);
  // IN and OUT entries by operand index, as unsigned, in one space.
  std::map<uint32_t, int> operands;
  for (uint32_t i = 0; i < numList; ++i) {
    const int idx = static_cast<int>(i);
    // The attribute here is a placeholder that lookupParamAttr overwrites below. The data pointer
    // stays null unless a case sets it.
    v.mEntries.push_back(PackageEntry{readMemInfo(bytes, i), DSP_PARAM_ATTR_GRAPH, nullptr});
    PackageEntry& entry = v.mEntries.back();
    const DspMemInfo& e = entry.info;
    // Comes before the label lookup and the error text, which both read the name as a C string.
    if (memchr(e.name, '\0', kLabelSize) == nullptr) {
      return refuse(idx, "label has no NUL within its 32 bytes");
    }
    if (!lookupParamAttr(e.name, &entry.attr)) {
      return refuse(idx, std::string("unknown label '") + e.name + "'");
    }
    switch (entry.attr) {
      case DSP_PARAM_ATTR_GRAPH:
        // mGraph starts at -1, so a value of 0 or more means an earlier entry already claimed the
        // graph.
        if (v.mGraph >= 0) {
          return refuse(idx, "second DSP_GRAPH (first is entry " + std::to_string(v.mGraph) + ")");
        }
        v.mGraph = idx;
        [[fallthrough]];
      case DSP_PARAM_ATTR_CONST:
        if (e.size == 0) return refuse(idx, "data entry of size 0");
        if (!rangeInside(e.offset, e.size, dataSize)) {
          return refuse(idx, "data (offset " + n(e.offset) + ", size " + n(e.size) +
                                 ") outside the data area of " + n(dataSize) + " bytes");
        }
        entry.data = data + e.offset;
        // The graph falls through to share the constants' size and range checks, but must stay out
        // of mConstants: its memory is counted separately, by parsed size when the parser library
        // is used.
        if (entry.attr == DSP_PARAM_ATTR_CONST) v.mConstants.push_back(idx);
        break;
      case DSP_PARAM_ATTR_KERNEL_BIN: {
        // Guarantees that at least one byte is left to search, and that dataSize - offset below
        // cannot wrap. The entry's size field is not consulted for a path; the NUL alone ends it.
        if (e.offset >= dataSize) {
          return refuse(idx, "kernel path offset " + n(e.offset) +
                                 " outside the data area of " + n(dataSize) + " bytes");
        }
        const void* nul = memchr(data + e.offset, '\0', dataSize - e.offset);
        if (nul == nullptr) return refuse(idx, "kernel path has no NUL inside the data area");
        if (nul == data + e.offset) return refuse(idx, "empty kernel path");
        entry.data = data + e.offset;
        v.mKernels.push_back(idx);
        break;
      }
      case DSP_PARAM_ATTR_TEMP:
        if (e.size == 0) return refuse(idx, "scratch entry of size 0");
        v.mScratch.push_back(idx);
        break;
      // Every shared scratch entry is given the model's one shared memory,
      // whose size must equal the entry's; the DSP takes no empty memory.
      case DSP_PARAM_ATTR_SHARED_TEMP:
        if (e.size == 0) return refuse(idx, "shared scratch entry of size 0");
        // The first shared entry fixes the size, and later ones are compared with it. Two entries
        // of 4096 bytes pass; 4096 followed by 8192 is refused at the second.
        if (v.mShared < 0) {
          v.mShared = idx;
          v.mSharedSize = e.size;
        } else if (e.size != v.mSharedSize) {
          return refuse(idx, "shared scratch of " + n(e.size) + " bytes, but entry[" +
                                 std::to_string(v.mShared) + "] takes the same shared memory as " +
                                 n(v.mSharedSize) + " bytes");
        }
        break;
      case DSP_PARAM_ATTR_IN:
      case DSP_PARAM_ATTR_OUT: {
        // emplace keeps the earlier entry when the key exists, so taken.first->second is the entry
        // that had the index first. The cast makes a tfliteIdx of -1 the key 4294967295. Only the
        // first clash is recorded, and the operand is still listed below.
        const auto taken = operands.emplace(static_cast<uint32_t>(e.tfliteIdx), idx);
        if (!taken.second && v.mClash < 0) {
          v.mClash = idx;
          v.mClashWith = taken.first->second;
        }
        (entry.attr == DSP_PARAM_ATTR_IN ? v.mInputs : v.mOutputs)
            .push_back(PackageOperand{idx, e.tfliteIdx, e.size});
        break;
      }
    }
    if (entry.attr != DSP_PARAM_ATTR_KERNEL_BIN) ++paramCount;
  }
  if (v.mGraph < 0) return refuse(-1, "no DSP_GRAPH entry");

  // Every entry besides the graph and the kernel paths owns one slot
  // dspParamIdx + 1 of the load record, which has paramCount slots.
  std::vector<bool> taken(paramCount > 1 ? paramCount - 1 : 0, false);
  // Needs the final paramCount, hence a second pass. With a graph, IN, OUT, WEIGHT and one kernel
  // path, paramCount is 4 and the three indices must be 0, 1 and 2, filling slots 1 to 3. As there
  // are as many entries as indices and duplicates are refused, no slot is left unfilled.
  for (uint32_t i = 0; i < numList; ++i) {
    const PackageEntry& entry = v.mEntries[i];
    if (entry.attr == DSP_PARAM_ATTR_GRAPH || entry.attr == DSP_PARAM_ATTR_KERNEL_BIN) continue;
    const int32_t p = entry.info.dspParamIdx;
    // The negative test has to precede the cast to size_t that indexes the vector, and the signed
    // 64-bit arithmetic keeps paramCount - 2 from wrapping.
    if (p < 0 || static_cast<int64_t>(p) > static_cast<int64_t>(paramCount) - 2) {
      return refuse(static_cast<int>(i), "dspParamIdx " + std::to_string(p) + " outside 0.." +
                                             std::to_string(static_cast<int64_t>(paramCount) - 2));
    }
    if (taken[static_cast<size_t>(p)]) {
      return refuse(static_cast<int>(i),
                    "dspParamIdx " + std::to_string(p) + " already used by another entry");
    }
    taken[static_cast<size_t>(p)] = true;
  }

  if (!fwParser) {
    const PackageEntry& g = v.mEntries[static_cast<size_t>(v.mGraph)];
    v.mVerdict.parsedSize = parsedGraphSize(g.data, g.info.size);
    // The upper limit also bounds the image buffer that inspectDspModelPackage allocates from this
    // size.
    if (v.mVerdict.parsedSize == 0 || v.mVerdict.parsedSize > kMaxParsedGraphSize) {
      return refuse(v.mGraph, "parsed graph size " + std::to_string(v.mVerdict.parsedSize) +
                                  " is 0 or above " + std::to_string(kMaxParsedGraphSize));
    }
  }
  v.mVerdict.ok = true;
  v.mVerdict.paramCount = paramCount;
  return v;
}

PackageVerdict checkDspModelPackage(const void* package, size_t size, bool fwParser) {
  // The verdict is copied out before the temporary view is destroyed, so the result does not
  // depend on the package's lifetime.
  return readDspModelPackage(package, size, fwParser).verdict();
}

PackageInspection inspectDspModelPackage(const DspModelPackageView& package) {
  PackageInspection out;
  out.verdict = package.verdict();
  if (!out.verdict.ok) return out;
  if (package.operandClash() >= 0) {
    const PackageEntry& e = package.entries()[static_cast<size_t>(package.operandClash())];
    // A fresh result keeps ok at its default of false and drops the accepted verdict's counts, so
    // a caller sees a plain refusal.
    PackageInspection refused;
    refused.verdict.entry = package.operandClash();
    refused.verdict.what = "tfliteIdx " + std::to_string(e.info.tfliteIdx) +
                           " already used by entry[" +
                           std::to_string(package.operandClashWith()) +
                           "] (IN and OUT entries share one operand index space)";
    return refused;
  }
  out.sharedEntry = package.sharedEntry();
  out.sharedSize = package.sharedSize();
  out.inputs = package.inputs();
  out.outputs = package.outputs();
  const std::vector<PackageEntry>& entries = package.entries();
  // Sums 32-bit sizes into a 64-bit total. Shared scratch is left out, since it uses the model's
  // own shared memory.
  for (int i : package.constants()) out.deviceMemory += entries[static_cast<size_t>(i)].info.size;
  for (int i : package.scratch()) out.deviceMemory += entries[static_cast<size_t>(i)].info.size;
  const PackageEntry& g = entries[static_cast<size_t>(package.graphEntry())];
  if (package.fwParser()) {
    out.deviceMemory += g.info.size;
    return out;
  }
  // The open parses the graph into device memory of the reported size, for
  // its graph ID and the package's kernel list; a parse that fails fails the
  // open. The image's contents are not looked at here, so any graph ID of
  // the adaptor's form does.
  constexpr unsigned int kAnyGraphId = (1u << 4) | 0xA;
  std::vector<dal::KernelBinInfo> kernels;
  for (int k : package.kernels()) {
    dal::KernelBinInfo info;
    info.path = package.kernelPath(k);
    kernels.push_back(std::move(info));
  }
  const uint32_t parsed = package.parsedSize();
  // Padded to the image size as well as the graph size, so the input buffer is never smaller than
  // the output image, whichever of the two is larger.
  std::vector<uint8_t> graph = paddedGraphCopy(g.data, g.info.size, parsed);
  std::vector<char> image(parsed);
  // Only the return code matters; the image is scratch and is dropped on return. A non-zero code
  // is a refusal charged to the graph entry.
  if (parse_dsp_fbs(image.data(), graph.data(), kernels, kAnyGraphId) != 0) {
    PackageInspection refused;
    refused.verdict.entry = package.graphEntry();
    refused.verdict.what = "the firmware graph parser cannot parse the graph";
    return refused;
  }
  out.deviceMemory += parsed;
  return out;
}

PackageInspection inspectDspModelPackage(const void* package, size_t size, bool fwParser) {
  // The view is a temporary that lives until the call returns. The result holds copies of the
  // operand lists, not pointers into the view.
  return inspectDspModelPackage(readDspModelPackage(package, size, fwParser));
}

// Pass the same fwParser value the inspection was made with: it selects whether the image size is
// printed and which load condition closes the list.
std::vector<std::string> describeInspection(const PackageInspection& in, bool fwParser) {
  const PackageVerdict& v = in.verdict;
  if (!v.ok) {
    // An entry of -1 means no single entry is to blame, so the index is left out of the text.
    return {v.entry >= 0 ? "verdict: refused, entry[" + std::to_string(v.entry) + "] " + v.what
                         : "verdict: refused, " + v.what};
  }
  std::vector<std::string> lines;
  std::string head = "verdict: accepted (" + n(v.paramCount) + " parameters";
  if (!fwParser) head += ", parsed graph image " + n(v.parsedSize) + " bytes";
  head += ", " + n(in.deviceMemory) + " bytes of device memory), provided that";
  lines.push_back(head);
  if (in.sharedEntry >= 0) {
    lines.push_back("  at open: the model has shared memory of exactly " + n(in.sharedSize) +
                    " bytes (entry[" + std::to_string(in.sharedEntry) + "] SHARED_TEMP)");
  }
  lines.push_back("  at open: the model's mode is at most " + std::to_string(kMaxModelMode));
  // Skipped for a package with neither IN nor OUT entries, which puts no condition on the counts.
  if (!in.inputs.empty() || !in.outputs.empty()) {
    std::string counts = "  on each request: the model's input_count is at least " +
                         n(in.inputs.size()) + " and its output_count at least " +
                         n(in.outputs.size());
    // The model record holds its counts in one byte each.
    if (in.inputs.size() > UINT8_MAX || in.outputs.size() > UINT8_MAX) {
      counts += " (more than a model record can hold: every request is refused)";
    }
    lines.push_back(counts);
  }
  // Operand indices are printed signed, as stored, although clashes are detected on their unsigned
  // value.
  for (const PackageOperand& o : in.inputs) {
    lines.push_back("  on each request: input operand " + std::to_string(o.operand) + " is " +
                    n(o.size) + " bytes (entry[" + std::to_string(o.entry) + "])");
  }
  for (const PackageOperand& o : in.outputs) {
    lines.push_back("  on each request: output operand " + std::to_string(o.operand) + " is " +
                    n(o.size) + " bytes (entry[" + std::to_string(o.entry) + "])");
  }
  lines.push_back(fwParser ? "  at load: the DSP firmware parses the graph and accepts it "
                             "(the graph is not read here)"
                           : "  at load: the DSP accepts the parsed graph (the parameters it "
                             "names are not checked here)");
  return lines;
}

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
