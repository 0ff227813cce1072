#!/usr/bin/env bash
# Builds the Lambda layer: dist/zelkor-extension-<arch>.zip holding
# extensions/zelkor-extension, one static program that needs nothing from the
# machine it runs on (no shared library, not even glibc).
#
#   make layer        (or: bash packaging/layer.sh)
#
# Steps, each cached under build-layer/: install the Debian packages (once),
# fetch Debian's sources of curl, simdjson and cpp-httplib, build a static
# libcurl from Debian's curl, build the program with packaging/CMakeLists.txt,
# keep its debug symbols apart (build-layer/debug/), strip it, zip it.
#
# Environment: LAYER_BUILD (work folder, default build-layer), LAYER_DIST
# (where the zip goes, default dist), LAYER_SKIP_DEPS=1 (no package check),
# JOBS (parallel compile jobs, default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
NAME=zelkor-extension
ARCH=$(uname -m)  # no cross build yet: the zip is named after this machine
B=$(realpath -m "${LAYER_BUILD:-build-layer}")
DIST=$(realpath -m "${LAYER_DIST:-dist}")
JOBS=${JOBS:-2}
export JOBS

[ "${LAYER_SKIP_DEPS:-0}" = 1 ] || bash scripts/install-deps.sh

SOURCES=$B/sources
bash packaging/fetch-sources.sh "$SOURCES"
src() { echo "$SOURCES/$(cat "$SOURCES/$1.dir")"; }

bash packaging/build-curl.sh "$(src curl)" "$B/curl" "$B/prefix"

cmake -S packaging -B "$B/program" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DZX_LAYER_PREFIX=$B/prefix" "-DZX_HTTPLIB_DIR=$(src cpp-httplib)" \
  "-DZX_SIMDJSON_DIR=$(src simdjson)" "-DZX_EXTENSION_NAME=$NAME" >/dev/null
cmake --build "$B/program" -j "$JOBS"

BIN=$B/program/$NAME
if readelf -l "$BIN" | grep -q INTERP || readelf -d "$BIN" 2>/dev/null | grep -q NEEDED; then
  echo "layer: $BIN is not a static program" >&2
  exit 1
fi

STAGE=$B/stage
rm -rf "$STAGE"
mkdir -p "$STAGE/extensions" "$B/debug"
objcopy --only-keep-debug "$BIN" "$B/debug/$NAME.debug"
objcopy --strip-all --add-gnu-debuglink="$B/debug/$NAME.debug" "$BIN" "$STAGE/extensions/$NAME"
chmod 0755 "$STAGE/extensions/$NAME"
# A fixed time stamp: the same program gives the same zip.
touch -h -d '2020-01-01 00:00:00 UTC' "$STAGE/extensions" "$STAGE/extensions/$NAME"

mkdir -p "$DIST"
ZIP=$DIST/$NAME-$ARCH.zip
rm -f "$ZIP"
(cd "$STAGE" && zip -q -X -r "$ZIP" extensions)
echo "layer: $ZIP ($(stat -c %s "$ZIP") bytes zipped, $(stat -c %s "$STAGE/extensions/$NAME") bytes unzipped)"
