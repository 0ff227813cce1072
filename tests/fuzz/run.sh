#!/usr/bin/env bash
# Builds the event decoding fuzz target with clang into build-fuzz and runs it
# for a bounded time. Usage: tests/fuzz/run.sh [seconds]   (default 60)
# The seed corpus in tests/fuzz/corpus is read, never written: new inputs go to
# build-fuzz/corpus, and a crashing input to build-fuzz/crash-*.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-fuzz"

cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j2 event_json_fuzz

mkdir -p "$build/corpus"
exec "$build/event_json_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/" \
  -dict="$root/tests/fuzz/json.dict" "$build/corpus" "$root/tests/fuzz/corpus"
