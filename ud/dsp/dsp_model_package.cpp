#include "ud/dsp/dsp_model_package.h"

#include <string.h>

#include <set>

#include "interfaces/dsp_fw_graph_parser.h"

namespace tulo {
namespace ud {
namespace dsp {
namespace {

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

bool rangeInside(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

}  // namespace

bool lookupParamAttr(const char* name, DspParamAttr* attr) {
  for (const LabelRow& row : kLabelTable) {
    if (strncmp(name, row.label, row.compareLength) == 0) {
      *attr = row.attr;
      return true;
    }
  }
  return false;
}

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

DspMemInfo readMemInfo(const uint8_t* package, uint32_t index) {
  DspMemInfo e;
  memcpy(&e, package + kPackageHeaderSize + size_t{kPackageEntrySize} * index, sizeof(e));
  return e;
}

std::vector<uint8_t> paddedGraphCopy(const uint8_t* graph, uint32_t size, uint32_t atLeast) {
  std::vector<uint8_t> copy(uint64_t{size > atLeast ? size : atLeast} + kParserGuard, 0);
  memcpy(copy.data(), graph, size);
  return copy;
}

uint32_t parsedGraphSize(const uint8_t* graph, uint32_t size) {
  std::vector<uint8_t> copy = paddedGraphCopy(graph, size, 0);
  const int parsed = get_size_of_jib_pool(copy.data());
  return parsed > 0 ? static_cast<uint32_t>(parsed) : 0;
}

PackageVerdict checkDspModelPackage(const void* package, size_t size, bool fwParser) {
  PackageVerdict v;
  auto refuse = [&v](int entry, std::string what) {
    v.ok = false;
    v.entry = entry;
    v.what = std::move(what);
    return v;
  };
  if (package == nullptr) return refuse(-1, "no package");
  if (size < kPackageHeaderSize) {
    return refuse(-1, "package of " + n(size) + " bytes is shorter than its 60-byte header");
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(package);
  const uint32_t numList = readMemInfoHeader(bytes).numList;
  const uint64_t dataOffset = packageDataOffset(numList);
  if (dataOffset > size) {
    return refuse(-1, "table of " + n(numList) + " entries ends at " + n(dataOffset) +
                          ", past the package size " + n(size));
  }
  const uint64_t dataSize = size - dataOffset;
  const uint8_t* data = bytes + dataOffset;

  int graphEntry = -1;
  uint32_t paramCount = 0;
  std::vector<DspParamAttr> attrs(numList);
  for (uint32_t i = 0; i < numList; ++i) {
    const int idx = static_cast<int>(i);
    const DspMemInfo e = readMemInfo(bytes, i);
    if (memchr(e.name, '\0', kLabelSize) == nullptr) {
      return refuse(idx, "label has no NUL within its 32 bytes");
    }
    if (!lookupParamAttr(e.name, &attrs[i])) {
      return refuse(idx, std::string("unknown label '") + e.name + "'");
    }
    switch (attrs[i]) {
      case DSP_PARAM_ATTR_GRAPH:
        if (graphEntry >= 0) {
          return refuse(idx, "second DSP_GRAPH (first is entry " + std::to_string(graphEntry) +
                                 ")");
        }
        graphEntry = idx;
        [[fallthrough]];
      case DSP_PARAM_ATTR_CONST:
        if (e.size == 0) return refuse(idx, "data entry of size 0");
        if (!rangeInside(e.offset, e.size, dataSize)) {
          return refuse(idx, "data (offset " + n(e.offset) + ", size " + n(e.size) +
                                 ") outside the data area of " + n(dataSize) + " bytes");
        }
        break;
      case DSP_PARAM_ATTR_KERNEL_BIN: {
        if (e.offset >= dataSize) {
          return refuse(idx, "kernel path offset " + n(e.offset) +
                                 " outside the data area of " + n(dataSize) + " bytes");
        }
        const void* nul = memchr(data + e.offset, '\0', dataSize - e.offset);
        if (nul == nullptr) return refuse(idx, "kernel path has no NUL inside the data area");
        if (nul == data + e.offset) return refuse(idx, "empty kernel path");
        break;
      }
      case DSP_PARAM_ATTR_TEMP:
        if (e.size == 0) return refuse(idx, "scratch entry of size 0");
        break;
      default:
        break;
    }
    if (attrs[i] != DSP_PARAM_ATTR_KERNEL_BIN) ++paramCount;
  }
  if (graphEntry < 0) return refuse(-1, "no DSP_GRAPH entry");

  // Every entry besides the graph and the kernel paths owns one slot
  // dspParamIdx + 1 of the load record, which has paramCount slots.
  std::set<int32_t> taken;
  for (uint32_t i = 0; i < numList; ++i) {
    if (attrs[i] == DSP_PARAM_ATTR_GRAPH || attrs[i] == DSP_PARAM_ATTR_KERNEL_BIN) continue;
    const int32_t p = readMemInfo(bytes, i).dspParamIdx;
    if (p < 0 || static_cast<int64_t>(p) > static_cast<int64_t>(paramCount) - 2) {
      return refuse(static_cast<int>(i), "dspParamIdx " + std::to_string(p) +
                                             " outside 0.." +
                                             std::to_string(static_cast<int64_t>(paramCount) - 2));
    }
    if (!taken.insert(p).second) {
      return refuse(static_cast<int>(i),
                    "dspParamIdx " + std::to_string(p) + " already used by another entry");
    }
  }

  if (!fwParser) {
    const DspMemInfo g = readMemInfo(bytes, static_cast<uint32_t>(graphEntry));
    v.parsedSize = parsedGraphSize(data + g.offset, g.size);
    if (v.parsedSize == 0 || v.parsedSize > kMaxParsedGraphSize) {
      return refuse(graphEntry, "parsed graph size " + std::to_string(v.parsedSize) +
                                    " is 0 or above " + std::to_string(kMaxParsedGraphSize));
    }
  }
  v.ok = true;
  v.paramCount = paramCount;
  return v;
}

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
