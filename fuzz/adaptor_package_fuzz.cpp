// Opens and closes whatever model package it is given. The first byte picks
// the firmware-parser switch (bit 0 set: the firmware parses the graph
// itself), the model's mode (bits 1-3) and whether a request runs on the
// model between its open and its close (bit 4; with bit 5 its first input,
// when it has one, is one byte larger than its entry and must be refused).
// The rest is the package, in a buffer of exactly its size so any read past
// it is caught. After every input the DSP simulator and the device-memory
// allocator must hold nothing.
#include <android/log.h>
#include <cutils/properties.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "host/dal/include/dsp_sim.h"
#include "host/osal/include/tulo_osal_test.h"
#include "interfaces/tulo_osal.h"
#include "ud/dsp/dsp_adaptor.h"
#include "ud/dsp/dsp_model_package.h"

namespace {

using tulo::ud::dsp::dsp_model_info_t;
using tulo::ud::dsp::dsp_req_info_t;
using tulo::ud::dsp::DspAdaptor;

void dropLine(const struct __android_logger_data*, const char*) {}

struct Adaptors {
  Adaptors() {
    __android_log_set_logger(dropLine);
    __android_log_set_minimum_priority(ANDROID_LOG_FATAL);
    forTest_property_set("vendor.qvr.dsp_fwparser", "1");
    firmwareParses.dspInit();
    forTest_property_set("vendor.qvr.dsp_fwparser", "0");
    parserLibrary.dspInit();
    if (!firmwareParses.fwParser() || parserLibrary.fwParser()) std::abort();
  }
  DspAdaptor firmwareParses;
  DspAdaptor parserLibrary;
};

void mustHold(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "adaptor_package_fuzz: %s\n", what);
    std::abort();
  }
}

// The slots a request offers: as many as the model record says it holds.
constexpr int kRequestSlots = 255;
// Requests whose buffers would take more than this are not run, nor those of
// models whose entries ask for more (the graph may fill a scratch buffer of
// any size the package names, and the simulator does).
constexpr uint64_t kMaxRequestBytes = 1u << 20;
constexpr uint64_t kMaxModelBytes = 16u << 20;

// A request built from an opened package's IN and OUT entries, in package
// order: each entry gets a device buffer of the entry's size and its operand
// index. With `oversize`, the first input is one byte larger than its entry.
class PackageRequest {
 public:
  PackageRequest(const uint8_t* package, dsp_model_info_t* model, bool oversize) {
    using namespace tulo::ud::dsp;
    const uint32_t numList = readMemInfoHeader(package).numList;
    uint64_t modelBytes = 0;
    for (uint32_t i = 0; i < numList; ++i) modelBytes += readMemInfo(package, i).size;
    ok = modelBytes <= kMaxModelBytes;
    uint64_t total = 0;
    for (uint32_t i = 0; i < numList && ok; ++i) {
      const DspMemInfo e = readMemInfo(package, i);
      DspParamAttr attr;
      if (memchr(e.name, '\0', kLabelSize) == nullptr || !lookupParamAttr(e.name, &attr)) continue;
      if (attr != DSP_PARAM_ATTR_IN && attr != DSP_PARAM_ATTR_OUT) continue;
      Side& side = attr == DSP_PARAM_ATTR_IN ? in : out;
      if (side.mems.size() == kRequestSlots) continue;  // the adaptor refuses the request
      uint64_t size = e.size;
      if (oversize && attr == DSP_PARAM_ATTR_IN && in.mems.empty()) {
        ++size;
        oversized = true;
      }
      total += size;
      ok = total <= kMaxRequestBytes && add(side, size, e.tfliteIdx);
    }
    // The record owns its arrays.
    req.modelInfo = model;
    req.reqId = 1;
    req.inputs = in.records();
    req.inputs_operands = in.operands();
    req.outputs = out.records();
    req.output_operands = out.operands();
  }
  ~PackageRequest() {
    for (Side* side : {&in, &out}) {
      for (tulo_memory_t& mem : side->owned) tulo_mem_free(&mem);
    }
  }
  PackageRequest(const PackageRequest&) = delete;
  PackageRequest& operator=(const PackageRequest&) = delete;

  bool ok = true;          // every buffer allocated, within the bounds
  bool oversized = false;  // the first input is one byte too large
  dsp_req_info_t req{};

 private:
  struct Side {
    std::vector<tulo_memory_t> owned;  // as allocated (page-rounded sizes)
    std::vector<tulo_memory_t> mems;   // as the request shows them
    std::vector<int32_t> ids;
    _tulo_memory* records() const {
      auto* a = new _tulo_memory[kRequestSlots]();
      std::copy(mems.begin(), mems.end(), a);
      return a;
    }
    int32_t* operands() const {
      auto* a = new int32_t[kRequestSlots]();
      std::copy(ids.begin(), ids.end(), a);
      return a;
    }
  };
  static bool add(Side& side, uint64_t size, int32_t operand) {
    tulo_memory_t mem{};
    mem.type = TULO_MEM_TYPE_ION;
    mem.size = size;
    if (size == 0 || tulo_mem_allocate(&mem) != 0) return false;
    side.owned.push_back(mem);
    mem.size = size;
    side.mems.push_back(mem);
    side.ids.push_back(operand);
    return true;
  }
  Side in, out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Adaptors* adaptors = new Adaptors();
  if (size == 0) return 0;
  DspAdaptor& adaptor = (data[0] & 1) ? adaptors->firmwareParses : adaptors->parserLibrary;
  const size_t packageSize = size - 1;
  std::unique_ptr<uint8_t[]> package(new uint8_t[packageSize == 0 ? 1 : packageSize]);
  if (packageSize != 0) std::memcpy(package.get(), data + 1, packageSize);

  const size_t live = forTest_tulo_mem_live_count();
  dsp_model_info_t model;
  model.model_addr = packageSize == 0 ? nullptr : package.get();
  model.model_size = static_cast<uint32_t>(packageSize);
  model.model_name = "fuzz";
  model.id = 1;
  model.input_count = 255;
  model.output_count = 255;
  model.mode = (data[0] >> 1) & 7;
  const int opened = adaptor.dspOpenModel(&model);
  mustHold(opened == 0 || opened == 1, "open result is neither 0 nor 1");
  if (opened == 0 && (data[0] & 0x10) != 0) {
    PackageRequest request(package.get(), &model, (data[0] & 0x20) != 0);
    if (request.ok) {
      const int ran = adaptor.dspExecuteReq(&request.req);
      mustHold(ran == 0 || ran == 1, "execute result is neither 0 nor 1");
      mustHold(ran == 1 || !request.oversized, "a request with an oversized input ran");
    }
  }
  if (opened == 0) mustHold(adaptor.dspCloseModel(1, 0) == 0, "close of an opened model failed");
  mustHold(dsp_sim::deviceRefs() == 0, "device reference left behind");
  mustHold(dsp_sim::loadedCount() == 0, "graph left loaded");
  mustHold(forTest_tulo_mem_live_count() == live, "device memory left behind");
  mustHold(adaptor.registeredCount() == 0, "model left registered");
  dsp_sim::reset();  // each input starts on a fresh simulator
  return 0;
}
