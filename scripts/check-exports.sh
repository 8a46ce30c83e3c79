#!/usr/bin/env bash
# Compares the dynamic symbols a shared library exports with the checked-in
# list of them, and prints the difference when they differ.
#
#   scripts/check-exports.sh [--nm NM] LIBRARY LIST            check (exit 1 on a difference)
#   scripts/check-exports.sh [--nm NM] --update LIBRARY LIST   rewrite LIST from LIBRARY
#   scripts/check-exports.sh [--nm NM] --print LIBRARY         print the library's list
#
# The list holds one demangled name per line (c++filt), sorted (C locale),
# each name once (a constructor's or destructor's variants share one line);
# lines starting with '#' are comments. Names are compared exactly, as the
# library spells them: a build with libc++ has its own list (std::__1::,
# std::chrono::duration<long long, ...>, std::__thread_id where libstdc++ has
# std::__cxx11::, duration<long, ...>, std::thread::id). The absolute symbols
# of the version nodes are not names and are left out.
set -euo pipefail

nm_tool=nm
mode=check
args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --nm) nm_tool="$2"; shift 2 ;;
    --update) mode=update; shift ;;
    --print) mode=print; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) args+=("$1"); shift ;;
  esac
done

exported() {
  # Defined dynamic symbols, except the absolute ones of the version nodes.
  "$nm_tool" -D --defined-only "$1" \
    | awk '$2 != "A" { print $3 }' \
    | sed -e 's/@.*$//' \
    | c++filt \
    | LC_ALL=C sort -u
}

case "$mode" in
  print)
    [[ ${#args[@]} -eq 1 ]] || { echo "usage: $0 --print LIBRARY" >&2; exit 2; }
    exported "${args[0]}"
    exit 0 ;;
esac

[[ ${#args[@]} -eq 2 ]] || { echo "usage: $0 [--nm NM] [--update] LIBRARY LIST" >&2; exit 2; }
lib="${args[0]}"
list="${args[1]}"
[[ -f "$lib" ]] || { echo "check-exports: no library $lib" >&2; exit 2; }

actual=$(mktemp)
expected=$(mktemp)
trap 'rm -f "$actual" "$expected"' EXIT
exported "$lib" > "$actual"
if [[ ! -s "$actual" ]]; then
  echo "check-exports: $lib exports nothing (or $nm_tool cannot read it)" >&2
  exit 2
fi

if [[ "$mode" == update ]]; then
  header=$(grep '^#' "$list" 2>/dev/null || true)
  { [[ -n "$header" ]] && printf '%s\n' "$header"; cat "$actual"; } > "$list"
  echo "check-exports: wrote $(wc -l < "$actual") names to $list"
  exit 0
fi

if [[ ! -f "$list" ]]; then
  echo "check-exports: no list $list; the library exports:" >&2
  cat "$actual" >&2
  echo "check-exports: create it with: $0 --update $lib $list" >&2
  exit 2
fi
grep -v '^#' "$list" | grep -v '^[[:space:]]*$' > "$expected" || true

if diff -q "$expected" "$actual" > /dev/null; then
  echo "check-exports: $(basename "$lib") exports the $(wc -l < "$actual") listed names"
  exit 0
fi

echo "check-exports: $(basename "$lib") does not export what $list lists."
echo "'-' listed but not exported, '+' exported but not listed:"
diff -U0 --label "listed ($list)" --label "exported ($lib)" "$expected" "$actual" || true
cat <<MSG
If the change of the interface is intended, change the library's version
script and update the list (scripts/check-exports.sh --update LIBRARY LIST, or
the build target update-exports), so the change is a reviewed edit of the list.
MSG
exit 1
