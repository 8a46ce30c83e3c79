// Demo runner: builds a sample model (a BGR->BGRX conversion on the CPU, a
// DSP graph on the host DSP simulator, a de-quantisation with softmax on the
// CPU), opens it through the driver, runs requests queued and blocking,
// checks every output against a reference computed independently, closes,
// shuts down and prints a summary; or soaks the driver with three models
// (soak.h); or runs random host orders against it (host_orders.h); or profiles
// the ordinary run (tools/common/tool_profile.h).
#include <cstdlib>

#include "tools/common/tool_support.h"
#include "tools/demo/host_orders.h"
#include "tools/demo/options.h"
#include "tools/demo/sample_run.h"
#include "tools/demo/soak.h"

int main(int argc, char** argv) {
  tulo::demo::Options o;
  if (!tulo::demo::parse(argc, argv, &o)) return 2;
  tulo::tools::setLogLevel(o.verbose);
  tulo::tools::useLineLogger();
  // The DSP simulator reads its architecture from the environment, as a
  // device's access layer does.
  setenv("IVO_DSP_ARCH", "host-simulator", 0);
  if (o.hostOrderSeconds > 0) return tulo::demo::hostOrders(o);
  return o.soakSeconds > 0 ? tulo::demo::soak(o) : tulo::demo::sampleRun(o);
}
