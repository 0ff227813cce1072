#!/usr/bin/env bash
# Every fuzz target for a bounded time (FUZZ_SECONDS each, default 300).
set -euo pipefail
cd "$(dirname "$0")/.."
# Warnings are errors in CI.
ZX_WARNINGS_AS_ERRORS=ON exec bash tests/fuzz/run.sh "${FUZZ_SECONDS:-300}"
