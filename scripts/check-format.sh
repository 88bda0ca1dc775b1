#!/usr/bin/env bash
# Fails, naming each file, when clang-format would change a C or C++ file of
# the source tree (the layout is the root's .clang-format).
#
# Every C or C++ file under the root counts, whether git tracks it or not and
# whether or not the tree is a git checkout; build folders (build/, build-*/
# and any folder holding a CMakeCache.txt) and hidden folders are left out.
# It fails when it finds no file to check and when clang-format itself fails.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
ROOT=$PWD

fail() {
  echo "source_format: $*" >&2
  exit 1
}

command -v clang-format >/dev/null || fail "clang-format is not installed (scripts/install-deps.sh installs it)"
[ -f "$ROOT/.clang-format" ] || fail "$ROOT/.clang-format is missing: the layout to check against"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/cdrc-format.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# The sources, as paths relative to the root, in a stable order.
find . \( -type d \( -name '.?*' -o -path ./build -o -path './build-*' -o -exec test -e '{}/CMakeCache.txt' \; \) -prune \) \
  -o -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' \
                -o -name '*.h' -o -name '*.hh' -o -name '*.hpp' \) -print0 \
  | sort -z >"$WORK/files" || fail "could not list the sources under $ROOT"
count=$(tr -cd '\0' <"$WORK/files" | wc -c)
((count > 0)) || fail "no C or C++ file under $ROOT: nothing to check"

# clang-format names each place it would change as
# "<file>:<line>:<column>: error: code should be clang-formatted [...]",
# followed by that line and a caret below it, and ends with status 1. Any other
# line or status is a failure of clang-format itself (an unreadable file, a
# bad .clang-format). Each batch reports to a file of its own, so that the
# reports of batches side by side do not mix.
mkdir "$WORK/batches"
export WORK
xargs -0 -n 40 -P "$(nproc)" bash -c '
  out=$(mktemp "$WORK/batches/XXXXXX")
  status=0
  clang-format --dry-run --Werror "$@" >"$out" 2>&1 || status=$?
  echo "$status" >"$out.status"' _ <"$WORK/files" \
  || fail "could not run clang-format over the sources (xargs status $?)"
violation='^[^:]+:[0-9]+:[0-9]+: error: code should be clang-formatted'
: >"$WORK/violations"
: >"$WORK/other"
batches=0
for out in "$WORK"/batches/??????; do
  [ -f "$out.status" ] || fail "a clang-format batch ended without its status"
  batches=$((batches + 1))
  status=$(cat "$out.status")
  awk -v violation="$violation" -v violations="$WORK/violations" -v other="$WORK/other" '
    context > 0 { context--; next }
    $0 ~ violation { print > violations; context = 2; next }
    { print > other }' "$out"
  if [ "$status" -ne 0 ] && { [ "$status" -ne 1 ] || ! grep -qE "$violation" "$out"; }; then
    echo "clang-format failed (status $status)" >>"$WORK/other"
  fi
done
((batches > 0)) || fail "clang-format ran over no batch of files"
if [ -s "$WORK/other" ]; then
  cat "$WORK/other" >&2
  fail "clang-format failed (above)"
fi
files=$(sed -E 's/:[0-9]+:[0-9]+: error: .*//' "$WORK/violations" | sort -u)
if [ -n "$files" ]; then
  while IFS= read -r file; do
    echo "not laid out as .clang-format says: $file (run: clang-format -i $file)" >&2
  done <<<"$files"
  fail "$(wc -l <<<"$files") of $count C and C++ files are not laid out as .clang-format says"
fi
echo "source_format: $count C and C++ files laid out as .clang-format says"
