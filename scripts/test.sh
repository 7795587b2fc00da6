#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
#   scripts/test.sh             normal build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --clang     clang 14 build in build-clang/ of the libraries and the two
#                               programs only (no tests, no benchmarks), warnings as errors
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
clang=0
build_dir=build
case "${1:-}" in
  --sanitize) sanitize=ON; build_dir=build-asan ;;
  --clang) clang=1; build_dir=build-clang ;;
  "") ;;
  *) echo "usage: $0 [--sanitize | --clang]" >&2; exit 2 ;;
esac

if [ "$(id -u)" -eq 0 ]; then
  scripts/install-deps.sh
elif command -v sudo >/dev/null 2>&1; then
  sudo scripts/install-deps.sh
else
  scripts/install-deps.sh
fi

jobs=$(nproc 2>/dev/null || echo 2)
if [ "$clang" = 1 ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSARVO_WERROR=ON -DSARVO_BENCHMARKS=OFF >/dev/null
  cmake --build "$build_dir" -j "$jobs" --target sarvo_libraries_and_programs
  exit 0
fi
benchmarks=ON
[ "$sanitize" = ON ] && benchmarks=OFF
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSARVO_SANITIZE="$sanitize" \
  -DSARVO_BENCHMARKS="$benchmarks" >/dev/null
cmake --build "$build_dir" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
