#!/usr/bin/env bash
# Test command: installs what is missing, then configures, builds and runs the
# test suites of each preset named (default: default clang-libcxx asan tsan
# arm64). Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[[ ${#presets[@]} -eq 0 ]] && presets=(default clang-libcxx asan tsan arm64)

dep_flags=()
for p in "${presets[@]}"; do
  case "$p" in
    arm64) dep_flags+=(--arm64) ;;
    clang-libcxx) dep_flags+=(--libcxx) ;;
  esac
done
scripts/install-deps.sh "${dep_flags[@]}"

for p in "${presets[@]}"; do
  echo "=== preset $p"
  start=$SECONDS
  cmake --preset "$p"
  cmake --build --preset "$p"
  ctest --preset "$p"
  echo "=== preset $p passed in $((SECONDS - start)) s"
done
echo "=== all presets passed: ${presets[*]}"
