#!/usr/bin/env bash
# Test command: installs what is missing, then configures, builds and runs the
# test suites of each preset named (default: default asan tsan arm64). Stops at
# the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[[ ${#presets[@]} -eq 0 ]] && presets=(default asan tsan arm64)

need_arm64=""
for p in "${presets[@]}"; do [[ "$p" == arm64 ]] && need_arm64="--arm64"; done
scripts/install-deps.sh $need_arm64

for p in "${presets[@]}"; do
  echo "=== preset $p"
  cmake --preset "$p"
  cmake --build --preset "$p"
  ctest --preset "$p"
done
echo "=== all presets passed: ${presets[*]}"
