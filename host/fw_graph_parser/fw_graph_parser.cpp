// Host stand-in of the DSP firmware graph parser: wraps a TSG1 graph into the
// JIB1 image described in dsp_sim.h, which the simulator accepts in slot 0.
// A refused call writes one DEBUG line with tag "fw_graph_parser". Tests can
// make a call answer a chosen value (fw_graph_parser_sim.h).
#include <android/log.h>
#include <stdlib.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "host/dal/include/dsp_sim.h"
#include "host/fw_graph_parser/include/fw_graph_parser_sim.h"
#include "interfaces/dsp_fw_graph_parser.h"

namespace {

constexpr const char* kLogTag = "fw_graph_parser";

void refuse(const char* call, const char* why) {
  __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: %s", call, why);
}

struct Answer {
  int countdown;  // calls of its kind until it is given; 1: the next one
  int value;
};

struct Hooks {
  std::mutex mutex;  // guards everything below
  std::multimap<fw_parser_sim::Call, Answer> answers;
  std::map<fw_parser_sim::Call, size_t> calls;
};

Hooks& hooks() {
  static Hooks* h = new Hooks();
  return *h;
}

void countCall(fw_parser_sim::Call call) {
  Hooks& h = hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  ++h.calls[call];
}

// The answer a test set for this call of `call`, if any. Every pending answer
// of the kind moves one call closer; of two due at once, the one set first is
// given now and the other on the next call.
bool takeAnswer(fw_parser_sim::Call call, int* value) {
  Hooks& h = hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  bool given = false;
  auto range = h.answers.equal_range(call);
  for (auto it = range.first; it != range.second;) {
    if (--it->second.countdown > 0) {
      ++it;
    } else if (given) {
      it->second.countdown = 1;
      ++it;
    } else {
      *value = it->second.value;
      given = true;
      it = h.answers.erase(it);
    }
  }
  return given;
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
  countCall(fw_parser_sim::Call::GetSizeOfJibPool);
  uint32_t size = 0;
  if (const char* why = graphSize(graph, &size)) {
    refuse("get_size_of_jib_pool", why);
    return 0;
  }
  int answer = 0;
  if (takeAnswer(fw_parser_sim::Call::GetSizeOfJibPool, &answer)) return answer;
  return static_cast<int>(dsp_sim::kImageHeaderSize + size);
}

int parse_dsp_fbs(char* dest, void* graph, const std::vector<dal::KernelBinInfo>& kernels,
                  unsigned int graphId) {
  countCall(fw_parser_sim::Call::ParseDspFbs);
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
  int answer = 0;
  if (takeAnswer(fw_parser_sim::Call::ParseDspFbs, &answer)) return answer;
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

namespace fw_parser_sim {

void answerCall(Call call, int value, int nth) {
  if (nth < 1) {
    __android_log_print(ANDROID_LOG_FATAL, kLogTag, "answerCall: nth %d is below 1", nth);
    abort();
  }
  Hooks& h = hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.answers.emplace(call, Answer{nth, value});
}

size_t countCalls(Call call) {
  Hooks& h = hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  auto it = h.calls.find(call);
  return it == h.calls.end() ? 0 : it->second;
}

void reset() {
  Hooks& h = hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.answers.clear();
  h.calls.clear();
}

}  // namespace fw_parser_sim
