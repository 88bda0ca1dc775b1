#!/usr/bin/env bash
# Fails, naming each file, when clang-format would change a C or C++ file of
# the repository (the layout is the root's .clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "clang-format is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# clang-format names each place it would change as "<file>:<line>:<column>: error: ...".
report=$(git ls-files -z -- '*.c' '*.cpp' '*.h' '*.hpp' |
  xargs -0 -n 40 -P "$(nproc)" clang-format --dry-run --Werror 2>&1 || true)
files=$(printf '%s\n' "$report" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ -n "$files" ] || printf '%s\n' "$report" | grep -q 'error'; then
  printf '%s\n' "$report" | grep -v '^[^:]*:[0-9]*:[0-9]*: error' | grep . >&2 || true
  while IFS= read -r file; do
    [ -n "$file" ] && echo "not laid out as .clang-format says: $file (run: clang-format -i $file)" >&2
  done <<< "$files"
  exit 1
fi
