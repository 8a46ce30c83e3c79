#!/usr/bin/env bash
# Main job: installs what is missing, builds the default preset (libraries,
# host stand-ins, tools, tests, benchmarks) and runs the demo runner, which
# opens a sample model through the driver and checks every output. Options
# are passed on to it (scripts/build.sh --help).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
./build/default/bin/tulo_demo "$@"
