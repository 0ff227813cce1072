#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
# The arm64 layer test cross-builds and runs under qemu: its packages are
# installed here, before anything runs, not in the middle of the suite.
bash scripts/install-deps.sh --arm64
BUILD=${BUILD:-build}
# Release (-O3) as users build it for production, where compilers warn
# differently than at -O2: the one tree CI builds for the suite and for the
# warnings check alike.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZX_WARNINGS_AS_ERRORS=ON
cmake --build "$BUILD" -j "$(nproc)"
# The long end-to-end runs (minutes of outage and of freezes each) wait on
# real time and use next to no CPU. Where each run has a network namespace of
# its own (as root: the port is then no one else's), they run beside the rest
# of the suite instead of holding its slots, from a ctest of their own
# (in $BUILD/e2e-long, so each ctest keeps its own records). The question is
# the one tests/e2e/CMakeLists.txt asks when it drops their port lock.
if (($# == 0)) && unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  mkdir -p "$BUILD/e2e-long"
  echo "subdirs(\"$(realpath "$BUILD")\")" >"$BUILD/e2e-long/CTestTestfile.cmake"
  ctest --test-dir "$BUILD/e2e-long" --output-on-failure -j 4 -L '^e2e-long$' >"$BUILD/e2e-long/ctest.log" 2>&1 &
  long=$!
  status=0
  ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" -LE '^e2e-long$' || status=$?
  wait "$long" || status=1
  echo "== the long end-to-end runs, beside the rest:"
  cat "$BUILD/e2e-long/ctest.log"
  exit "$status"
fi
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" "$@"
