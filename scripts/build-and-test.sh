#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test through CTest.
#
#   BUILD_DIR   the build folder (default build/test)
#   JOBS        compile jobs (default: the number of cores, nproc); CTest
#               runs three times as many tests at once
#
# CTest gives every test its environment (the sanitizers' variables emptied,
# so that every program runs with the options compiled into it; see
# cmake/SanitizerOptions.cpp), so a caller's ASAN_OPTIONS, LSAN_OPTIONS or
# UBSAN_OPTIONS changes nothing, and `ctest --test-dir build/test -R ...`
# run by hand gives the same results.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/test}
JOBS=${JOBS:-$(nproc)}
if ! [[ $JOBS =~ ^[1-9][0-9]*$ ]]; then
  echo "build-and-test: JOBS must be a number of jobs, not '$JOBS'" >&2
  exit 2
fi

# A compiler cache is used when the machine has one (ccache), so that later
# runs on the same machine reuse what earlier ones compiled. CCACHE_DISABLE=1
# leaves it out.
# The build precompiles the headers that most sources share
# (CDRC_FULL_BUILD_SPEEDUPS), which the cache reuses only when told to be
# sloppy about the macros and time macros a precompiled header holds.
launcher=
if command -v ccache >/dev/null; then
  launcher=ccache
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros
fi
# Line tables and function names (-g1) are all that the sanitizers' reports
# and the tests that stop a process in a debugger use; full debug information
# makes every compile and link of this build slower.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCDRC_SANITIZE=ON -DCDRC_BUILD_TESTS=ON \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCDRC_FULL_BUILD_SPEEDUPS=ON \
  -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"
cmake --build "$BUILD_DIR" -j "$JOBS"

# Many tests spend much of their time waiting (on servers, timers, peers
# and child processes), so three times as many run as there are jobs.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$((3 * JOBS))"
