#!/usr/bin/env bash
# The unit, simulator, peer and end-to-end suites under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan), then the tests that run threads
# against each other under ThreadSanitizer (build-tsan). Any report fails the
# run: the sanitizers abort the process, and the tests see it.
# Usage: scripts/ci-sanitizers.sh [asan|tsan]...   (default both)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}

# What ThreadSanitizer runs: every test whose point is threads meeting (the
# store, dispatcher and log under concurrent callers, secrets registered while
# lines are written, the listener and the HTTP client with parallel requests,
# cancellation from another thread) and the end-to-end runs, where the
# listener's threads meet the event loop in the real binary.
tsan_targets=(base_log_test base_secrets_test base_context_test metrics_storage_test metrics_dispatcher_test
              http_client_test lambda_telemetry_api_listener_test zelkor-extension lambda-sim
              e2e_telemetry_test e2e_lifecycle_test)

timed() {
  local start=$SECONDS
  "$@"
  echo "[ time ] $((SECONDS - start)) s: $*"
}

# clang builds both trees in half of g++'s time (the Release tree, built by
# scripts/test.sh, is g++'s): a second compiler's warnings and sanitizers.
export CC=${CC:-clang} CXX=${CXX:-clang++}

asan() {
  timed cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZX_SANITIZE=ON -DZX_BENCH=OFF -DZX_WARNINGS_AS_ERRORS=ON
  timed cmake --build build-asan -j "$jobs"
  timed ctest --test-dir build-asan --output-on-failure -j "$jobs" -L '^(unit|sim|peers|e2e)$'
}

tsan() {
  timed cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZX_TSAN=ON -DZX_BENCH=OFF -DZX_WARNINGS_AS_ERRORS=ON
  timed cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
  # Every test of the executables built above; the rest of the tree is not built.
  timed ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L '^(unit|e2e)$' -E '_NOT_BUILT$'
}

steps=("$@")
((${#steps[@]})) || steps=(asan tsan)
for s in "${steps[@]}"; do "$s"; done
