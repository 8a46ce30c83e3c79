#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, only those missing, and
# the pinned npm package of the timeline test (tests/trace).
#   scripts/install-deps.sh            host build, tests, benchmarks, API reference
#   scripts/install-deps.sh --fuzz     also clang and its fuzzer runtime
#   scripts/install-deps.sh --libcxx   also clang 14 with libc++ (clang-libcxx
#                                      preset; GoogleTest is built from Debian's
#                                      own source, package googletest)
#   scripts/install-deps.sh --arm64    also the arm64 cross toolchain, the arm64
#                                      multiarch libraries and qemu-user
set -euo pipefail

want_arm64=0
want_fuzz=0
want_libcxx=0
for a in "$@"; do
  case "$a" in
    --arm64) want_arm64=1 ;;
    --fuzz) want_fuzz=1 ;;
    --libcxx) want_libcxx=1 ;;
    *) echo "install-deps: unknown option '$a'" >&2; exit 2 ;;
  esac
done

host_pkgs=(cmake ninja-build g++ pkgconf libgtest-dev googletest libgmock-dev libbenchmark-dev
           libflatbuffers-dev android-liblog-dev nlohmann-json3-dev doxygen)
arm64_pkgs=(g++-aarch64-linux-gnu qemu-user libc6:arm64 libstdc++6:arm64
            libgtest-dev:arm64 libgmock-dev:arm64 libflatbuffers-dev:arm64
            android-liblog-dev:arm64)

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

missing() {
  local out=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      out+=("$p")
    fi
  done
  echo "${out[@]:-}"
}

pkgs=("${host_pkgs[@]}")
# The timeline test runs a viewer's engine with node. A node the machine
# already has (from any source, with its own npm) serves; else Debian's.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
[[ $want_fuzz -eq 1 ]] && pkgs+=(clang libclang-rt-14-dev)
[[ $want_libcxx -eq 1 ]] && pkgs+=(clang-14 libc++-14-dev libc++abi-14-dev)
if [[ $want_arm64 -eq 1 ]]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root dpkg --add-architecture arm64
    need_update=1
  fi
  pkgs+=("${arm64_pkgs[@]}")
fi

todo=$(missing "${pkgs[@]}")
if [[ -n "$todo" || -n "${need_update:-}" ]]; then
  echo "install-deps: installing: ${todo:-(package lists only)}"
  as_root apt-get update -q
  if [[ -n "$todo" ]]; then
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $todo
  fi
fi

# The viewer engine the timeline test loads the demo's timeline with, as
# pinned by tests/trace/package-lock.json, into tests/trace/node_modules
# (ignored by git); again only when the lock file changed since.
trace_dir="$(cd "$(dirname "$0")/../tests/trace" && pwd)"
installed="$trace_dir/node_modules/.tulo-package-lock.json"
if ! cmp -s "$trace_dir/package-lock.json" "$installed"; then
  echo "install-deps: installing the timeline test's npm package into $trace_dir/node_modules"
  npm ci --prefix "$trace_dir" --ignore-scripts --no-audit --no-fund --loglevel=error
  cp "$trace_dir/package-lock.json" "$installed"
fi
