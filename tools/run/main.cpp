// tulo_run: opens a model (a JSON description, or a DSP model package alone)
// through the DSP driver, runs requests on it, writes or checks their outputs
// and reports how long everything took (tool.h; --help).
#include "tools/common/tool_support.h"
#include "tools/run/tool.h"

int main(int argc, char** argv) {
  tulo::tools::useLineLogger();
  return tulo::run::runTool(argc, argv);
}
