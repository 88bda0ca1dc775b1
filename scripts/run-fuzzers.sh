#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan and UBSan included)
# and runs each for a given time, starting from its seed corpus.
#
#   scripts/run-fuzzers.sh [seconds per target, default 300] [target...]
#
# Without target names every target runs, one after another. FUZZ_JOBS=2
# runs two workers per target (more would crowd a shared machine). The
# growing corpus is kept in build/fuzz/work/<target>; an input that breaks
# something is written to build/fuzz/findings/<target>/ and the script ends
# with status 1. Keep such an input as fuzz/regressions/<target>/<name>, with
# a line in that folder's NOTES, once the fault is mended.
#
# libFuzzer keeps inputs under 4,096 bytes (or the longest seed) unless told
# otherwise. A target whose properties are about a cap larger than that gets
# its input length below, so that its inputs can pass the cap, and seeds that
# come near it or pass it: libFuzzer lets mutated inputs grow only slowly
# past the longest seed.
#   http_response  the reply reader caps the head, a chunked body's trailer
#                  and each of its size lines at 64 KiB; twice that leaves
#                  room for a whole reply around a part past its cap.
declare -A MAX_LEN=([http_response]=131072)
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-300}
shift || true
BUILD_DIR=${FUZZ_BUILD_DIR:-build/fuzz}
JOBS=${FUZZ_JOBS:-1}
if ((JOBS > 2)); then
  echo "FUZZ_JOBS above 2 crowds a shared machine; using 2" >&2
  JOBS=2
fi

if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCDRC_BUILD_FUZZ=ON -DCDRC_BUILD_TESTS=OFF "${launcher[@]}"
fi
cmake --build "$BUILD_DIR" --target fuzz_targets -j "${BUILD_JOBS:-4}"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/targets/*.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen

failed=0
for target in "${targets[@]}"; do
  program="$BUILD_DIR/fuzz/fuzz_$target"
  work="$BUILD_DIR/work/$target"
  findings="$BUILD_DIR/findings/$target"
  mkdir -p "$work" "$findings"
  extra=()
  if ((JOBS > 1)); then
    extra=(-jobs="$JOBS" -workers="$JOBS")
  fi
  if [[ -n ${MAX_LEN[$target]:-} ]]; then
    extra+=(-max_len="${MAX_LEN[$target]}")
  fi
  seeds=(fuzz/corpus/"$target")
  if [[ -d fuzz/regressions/$target ]]; then
    seeds+=(fuzz/regressions/"$target")
  fi
  echo "== $target: ${SECONDS_PER_TARGET} s${MAX_LEN[$target]:+, inputs up to ${MAX_LEN[$target]} bytes}"
  log="$BUILD_DIR/findings/$target.log"
  if ! "$program" -max_total_time="$SECONDS_PER_TARGET" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$findings/" "${extra[@]}" "$work" "${seeds[@]}" >"$log" 2>&1; then
    echo "   FINDING, see $log and $findings/"
    failed=1
  fi
  # The last status line: coverage (cov), features (ft), corpus size, runs.
  grep -E '^#[0-9]+' "$log" | tail -n 1 || true
  grep -E '^stat::number_of_executed_units' "$log" | tail -n 1 || true
done
exit "$failed"
