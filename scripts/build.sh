#!/usr/bin/env bash
# Main job: installs what is missing, builds the default preset (libraries,
# host stand-ins, tools, tests, benchmarks) and runs the demo runner, which
# opens a sample model through the driver and checks every output. Options
# are passed on to it (scripts/build.sh --help).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'TEXT'
usage: scripts/build.sh [demo options]

Installs the Debian packages that are missing (scripts/install-deps.sh),
configures and builds the default preset into build/default, then runs the
demo runner build/default/bin/tulo_demo with the options given (none: one
ordinary run of the sample models, every output checked).
TEXT
  if [[ -x build/default/bin/tulo_demo ]]; then
    echo
    echo "The demo runner's options (build/default/bin/tulo_demo --help):"
    build/default/bin/tulo_demo --help
  else
    echo
    echo "The demo runner's options: build/default/bin/tulo_demo --help, once built."
  fi
}

for a in "$@"; do
  case "$a" in
    -h|--help) usage; exit 0 ;;
  esac
done

scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
./build/default/bin/tulo_demo "$@"
