#!/usr/bin/env bash
# Main job: installs what is missing, builds the default preset (libraries,
# host stand-ins, tools, tests, benchmarks) and runs the smoke program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
./build/default/bin/tulo_smoke
