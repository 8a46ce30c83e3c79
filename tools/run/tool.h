// tulo_run as a function: main() is only this, and the tests run it in
// process to see what it leaves behind.
#pragma once

namespace tulo {
namespace run {

// Runs tulo_run with these arguments; messages go to standard error, the
// report to standard output. Returns the exit status: 0 done, 1 a request
// failed or an output did not match, 2 a usage or input error or a model
// the driver refuses. Every way out has closed what it opened and shut the
// driver down.
int runTool(int argc, char** argv);

}  // namespace run
}  // namespace tulo
