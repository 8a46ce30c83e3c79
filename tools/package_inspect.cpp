// tulo_package_inspect: prints a DSP model package's header and parameter
// table and whether the driver would accept it, and if not, why.
//
//   tulo_package_inspect [--fw-parser] <package file>
//
// The verdict comes from inspectDspModelPackage: "refused" means the open
// refuses the package whatever model record comes with it; "accepted" is
// followed by what the package asks of the model record (shared memory,
// mode), of each request (input and output counts, operands and sizes) and
// of the DSP, which judges the graph itself when it loads it.
//
// --fw-parser checks the package as for a device whose firmware parses the
// graph itself (vendor.qvr.dsp_fwparser=1); without it the graph goes
// through the firmware graph parser library, as by default.
// Exit status: 0 accepted, 1 refused, 2 usage or file error.
#include <android/log.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ud/dsp/dsp_model_package.h"

namespace {

using namespace tulo::ud::dsp;

const char* attrName(DspParamAttr a) {
  switch (a) {
    case DSP_PARAM_ATTR_GRAPH:
      return "graph";
    case DSP_PARAM_ATTR_KERNEL_BIN:
      return "kernel";
    case DSP_PARAM_ATTR_CONST:
      return "const";
    case DSP_PARAM_ATTR_TEMP:
      return "scratch";
    case DSP_PARAM_ATTR_SHARED_TEMP:
      return "shared";
    case DSP_PARAM_ATTR_IN:
      return "input";
    case DSP_PARAM_ATTR_OUT:
      return "output";
  }
  return "?";
}

// The label as text, up to its NUL (non-printable bytes escaped).
std::string labelText(const char (&name)[kLabelSize], bool* terminated) {
  std::string out;
  *terminated = false;
  for (size_t i = 0; i < kLabelSize; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == 0) {
      *terminated = true;
      break;
    }
    if (std::isprint(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

void dropLine(const struct __android_logger_data*, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  bool fwParser = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fw-parser") == 0) {
      fwParser = true;
    } else if (path == nullptr && argv[i][0] != '-') {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  if (path == nullptr) {
    std::fprintf(stderr, "usage: %s [--fw-parser] <package file>\n", argv[0]);
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open %s\n", argv[0], path);
    return 2;
  }
  const std::vector<uint8_t> pkg((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  if (pkg.size() > UINT32_MAX) {
    std::fprintf(stderr, "%s: %s is larger than a package can be\n", argv[0], path);
    return 2;
  }
  __android_log_set_logger(dropLine);

  // The one reading the open makes of the package; the table below shows
  // its entries as they are in the file, also those of a refused package.
  const DspModelPackageView view =
      readDspModelPackage(pkg.empty() ? nullptr : pkg.data(), pkg.size(), fwParser);
  std::printf("package %s: %zu bytes\n", path, pkg.size());
  if (pkg.size() >= kPackageHeaderSize) {
    const CgoHeader& cgo = view.cgoHeader();
    const DspMemInfoHeader& h = view.memInfoHeader();
    std::printf("cgo header: cgoMagic 0x%08x sizeFlatbuffer %u sizeTsgd %u\n", cgo.cgoMagic,
                cgo.sizeFlatbuffer, cgo.sizeTsgd);
    std::printf("table header: magic 0x%08x version 0x%08x sizeTable %u numList %u "
                "additionalPostprocId 0x%08x%s\n",
                h.magic, h.version, h.sizeTable, h.numList, h.additionalPostprocId,
                h.additionalPostprocId == kPostprocWidenOutput0 ? " (output 0 widened to 32 bits)"
                                                                : "");
    const uint64_t dataOffset = packageDataOffset(h.numList);
    if (dataOffset <= pkg.size()) {
      std::printf("data area: offset %llu, %llu bytes\n",
                  static_cast<unsigned long long>(dataOffset),
                  static_cast<unsigned long long>(pkg.size() - dataOffset));
    }
    // Only the entries that are really in the file are shown.
    const uint64_t present = (pkg.size() - kPackageHeaderSize) / kPackageEntrySize;
    const uint32_t shown = h.numList < present ? h.numList : static_cast<uint32_t>(present);
    std::printf("%4s  %-20s %-7s %4s %5s %11s %9s %10s %10s\n", "#", "label", "attr", "type",
                "slot", "dspParamIdx", "tfliteIdx", "size", "offset");
    for (uint32_t i = 0; i < shown; ++i) {
      const DspMemInfo e = readMemInfo(pkg.data(), i);
      bool terminated = false;
      const std::string label = labelText(e.name, &terminated);
      DspParamAttr attr = DSP_PARAM_ATTR_GRAPH;
      const bool known = terminated && lookupParamAttr(e.name, &attr);
      std::string slot = "-";
      if (known && attr == DSP_PARAM_ATTR_GRAPH) slot = "0";
      if (known && attr != DSP_PARAM_ATTR_GRAPH && attr != DSP_PARAM_ATTR_KERNEL_BIN) {
        slot = std::to_string(static_cast<int64_t>(e.dspParamIdx) + 1);
      }
      std::printf("%4u  %-20s %-7s %4u %5s %11d %9d %10u %10u\n", i,
                  (label + (terminated ? "" : " (no NUL)")).c_str(),
                  known ? attrName(attr) : "unknown", e.type, slot.c_str(), e.dspParamIdx,
                  e.tfliteIdx, e.size, e.offset);
    }
    if (shown < h.numList) std::printf("(%u more entries lie past the end of the file)\n",
                                       h.numList - shown);
  }

  const PackageInspection inspection = inspectDspModelPackage(view);
  for (const std::string& line : describeInspection(inspection, fwParser)) {
    std::printf("%s\n", line.c_str());
  }
  return inspection.verdict.ok ? 0 : 1;
}
