#!/usr/bin/env bash
# CI: the whole tree as a user builds it for production (Release: -O3, where
# compilers warn differently than at -O2), with warnings as errors, then the
# unit tests of that build. Prints how long each part took.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-release}
jobs=$(nproc)

timed() {
  local start=$SECONDS
  "$@"
  echo "[ time ] $((SECONDS - start)) s: $*"
}

timed cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZX_WARNINGS_AS_ERRORS=ON
timed cmake --build "$BUILD" -j "$jobs"
timed ctest --test-dir "$BUILD" --output-on-failure -j "$jobs" -L '^unit$'
