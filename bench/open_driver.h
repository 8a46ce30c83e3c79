// The driver with a sample model open, for the lifetime of a benchmark: Init,
// OpenModel waited for, and CloseModel with Shutdown at the end.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "tests/support/sample_model.h"
#include "ud/dsp_user_driver.h"

namespace tulo {
namespace bench {

class OpenSampleModel {
 public:
  OpenSampleModel(uint32_t modelId, uint32_t pixels) : model(config(modelId, pixels)) {
    if (d->Init() != 0) return;
    Opened& o = opened();
    {
      std::lock_guard<std::mutex> lock(o.mutex);
      o.done = false;
    }
    if (d->OpenModel(model.model(), &onOpen, TuloModelOptions{}, model.subTask()) != 0) return;
    std::unique_lock<std::mutex> lock(o.mutex);
    o.cond.wait(lock, [&o] { return o.done; });
    ok = o.result == 0;
  }
  ~OpenSampleModel() {
    d->CloseModel(model.model()->modelId);
    d->Shutdown();
  }
  OpenSampleModel(const OpenSampleModel&) = delete;
  OpenSampleModel& operator=(const OpenSampleModel&) = delete;

  tulo::test::SampleModel model;
  tulo::ud::UserDriver* d = tulo::ud::DspUserDriver::getInstanceDSP();
  bool ok = false;  // the model is open

 private:
  struct Opened {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    int result = -1;
  };
  static Opened& opened() {
    static Opened o;
    return o;
  }
  static unsigned onOpen(void*, int result, int) {
    Opened& o = opened();
    {
      std::lock_guard<std::mutex> lock(o.mutex);
      o.done = true;
      o.result = result;
    }
    o.cond.notify_one();
    return 0;
  }
  static tulo::test::SampleConfig config(uint32_t modelId, uint32_t pixels) {
    tulo::test::SampleConfig s;
    s.modelId = modelId;
    s.pixels = pixels;
    return s;
  }
};

}  // namespace bench
}  // namespace tulo
