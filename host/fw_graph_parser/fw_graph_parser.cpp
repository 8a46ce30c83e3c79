// Host stand-in of the DSP firmware graph parser: wraps a TSG1 graph into the
// JIB1 image described in dsp_sim.h, which the simulator accepts in slot 0.
// A refused call writes one DEBUG line with tag "fw_graph_parser".
#include <android/log.h>

#include <cstring>
#include <string>

#include "host/dal/include/dsp_sim.h"
#include "interfaces/dsp_fw_graph_parser.h"

namespace {

constexpr const char* kLogTag = "fw_graph_parser";

void refuse(const char* call, const char* why) {
  __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: %s", call, why);
}

// The parser is handed only the graph's address; the graph's own header says
// how long it is, so the header is all it may trust for the length. Returns
// null, or why it is not a graph.
const char* graphSize(const void* graph, uint32_t* size) {
  if (graph == nullptr) return "no graph";
  const uint8_t* p = static_cast<const uint8_t*>(graph);
  if (dsp_sim::readU32(p) != dsp_sim::kGraphMagic) return "graph magic is not TSG1";
  const uint32_t total = dsp_sim::readU32(p + 4);
  const uint32_t numOps = dsp_sim::readU32(p + 8);
  if (numOps > dsp_sim::kMaxGraphOps ||
      total != dsp_sim::kGraphHeaderSize + dsp_sim::kGraphOpSize * numOps) {
    return "graph size and operation count disagree";
  }
  *size = total;
  return nullptr;
}

void put(char* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

int get_size_of_jib_pool(void* graph) {
  uint32_t size = 0;
  if (const char* why = graphSize(graph, &size)) {
    refuse("get_size_of_jib_pool", why);
    return 0;
  }
  return static_cast<int>(dsp_sim::kImageHeaderSize + size);
}

int parse_dsp_fbs(char* dest, void* graph, const std::vector<dal::KernelBinInfo>& kernels,
                  unsigned int graphId) {
  uint32_t size = 0;
  if (dest == nullptr) {
    refuse("parse_dsp_fbs", "no destination");
    return 1;
  }
  if (const char* why = graphSize(graph, &size)) {
    refuse("parse_dsp_fbs", why);
    return 1;
  }
  std::vector<dsp_sim::GraphOp> ops;
  std::string why;
  if (!dsp_sim::parseGraph(static_cast<const uint8_t*>(graph), size, &ops, &why)) {
    refuse("parse_dsp_fbs", why.c_str());
    return 1;
  }
  std::memset(dest, 0, dsp_sim::kImageHeaderSize);
  put(dest, dsp_sim::kImageMagic);
  put(dest + 4, dsp_sim::kImageHeaderSize + size);
  put(dest + 8, graphId);
  put(dest + 12, static_cast<uint32_t>(kernels.size()));
  put(dest + 16, dsp_sim::kernelListHash(kernels));
  put(dest + 20, size);
  std::memcpy(dest + dsp_sim::kImageHeaderSize, graph, size);
  return 0;
}
