// Opens and closes whatever model package it is given. The first byte picks
// the firmware-parser switch (bit 0 set: the firmware parses the graph
// itself); the rest is the package, in a buffer of exactly its size so any
// read past it is caught. After every input the DSP simulator and the
// device-memory allocator must hold nothing.
#include <android/log.h>
#include <cutils/properties.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/dal/include/dsp_sim.h"
#include "host/osal/include/tulo_osal_test.h"
#include "ud/dsp/dsp_adaptor.h"

namespace {

using tulo::ud::dsp::DspAdaptor;
using tulo::ud::dsp::dsp_model_info_t;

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
  if (opened == 0) mustHold(adaptor.dspCloseModel(1, 0) == 0, "close of an opened model failed");
  mustHold(dsp_sim::deviceRefs() == 0, "device reference left behind");
  mustHold(dsp_sim::loadedCount() == 0, "graph left loaded");
  mustHold(forTest_tulo_mem_live_count() == live, "device memory left behind");
  mustHold(adaptor.registeredCount() == 0, "model left registered");
  dsp_sim::reset();  // each input starts on a fresh simulator
  return 0;
}
