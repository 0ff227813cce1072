#!/usr/bin/env bash
# Builds the Lambda layer: dist/zelkor-extension-<arch>.zip holding
# extensions/zelkor-extension, one static program that needs nothing from the
# machine it runs on (no shared library, not even glibc).
#
#   make layer                 (or: bash packaging/layer.sh)          this machine's architecture
#   make layer ARCH=arm64      (or: bash packaging/layer.sh aarch64)  cross-built for arm64 (Graviton)
#
# The architecture is x86_64 (amd64) or aarch64 (arm64); the zip is named
# after the machine name (x86_64, aarch64). A build for another architecture
# than this machine's uses Debian's cross compiler and the :arm64 static
# libraries (scripts/install-deps.sh --arm64); only x86_64 to aarch64 is
# set up.
#
# Steps, each cached under build-layer/: install the Debian packages (once),
# fetch Debian's sources of curl, simdjson, cpp-httplib and fmt (shared by the
# architectures), build a static libcurl from Debian's curl, build the program
# with packaging/CMakeLists.txt, keep its debug symbols apart
# (build-layer/<arch>/debug/), strip it, zip it.
#
# Environment: LAYER_ARCH (instead of the argument), LAYER_BUILD (work folder,
# default build-layer), LAYER_DIST (where the zip goes, default dist),
# LAYER_SKIP_DEPS=1 (no package check), JOBS (parallel compile jobs, default 2),
# ZX_WARNINGS_AS_ERRORS=ON (warnings fail the build, as in CI).
set -euo pipefail
cd "$(dirname "$0")/.."
NAME=zelkor-extension
HOST=$(uname -m)
case "${1:-${LAYER_ARCH:-$HOST}}" in
  x86_64 | amd64) ARCH=x86_64 MACHINE=X86-64 ;;
  aarch64 | arm64) ARCH=aarch64 MACHINE=AArch64 ;;
  *) echo "layer: unknown architecture '${1:-$LAYER_ARCH}' (x86_64/amd64 or aarch64/arm64)" >&2; exit 2 ;;
esac
CROSS_ARGS=()
CURL_CROSS_ARGS=()
TOOLS=""
if [ "$ARCH" != "$HOST" ]; then
  if [ "$HOST/$ARCH" != x86_64/aarch64 ]; then
    echo "layer: no cross build from $HOST to $ARCH" >&2
    exit 2
  fi
  CROSS_ARGS=("-DCMAKE_TOOLCHAIN_FILE=$PWD/packaging/aarch64-linux-gnu.cmake")
  TOOLS=aarch64-linux-gnu-
  # curl's configuration skips the checks that run a program or look at this
  # machine's files when it cross-compiles; on Linux they come out as in the
  # native build: poll() works, randomness from /dev/urandom.
  CURL_CROSS_ARGS=(-DHAVE_POLL_FINE=1 -DRANDOM_FILE=/dev/urandom)
fi
B=$(realpath -m "${LAYER_BUILD:-build-layer}")
A=$B/$ARCH
DIST=$(realpath -m "${LAYER_DIST:-dist}")
JOBS=${JOBS:-2}
export JOBS

if [ "${LAYER_SKIP_DEPS:-0}" != 1 ]; then
  if [ -n "$TOOLS" ]; then bash scripts/install-deps.sh --arm64; else bash scripts/install-deps.sh; fi
fi

SOURCES=$B/sources
bash packaging/fetch-sources.sh "$SOURCES"
src() { echo "$SOURCES/$(cat "$SOURCES/$1.dir")"; }

bash packaging/build-curl.sh "$(src curl)" "$A/curl" "$A/prefix" "${CROSS_ARGS[@]}" "${CURL_CROSS_ARGS[@]}"

cmake -S packaging -B "$A/program" -G Ninja -DCMAKE_BUILD_TYPE=Release "${CROSS_ARGS[@]}" \
  "-DZX_LAYER_PREFIX=$A/prefix" "-DZX_HTTPLIB_DIR=$(src cpp-httplib)" \
  "-DZX_SIMDJSON_DIR=$(src simdjson)" "-DZX_FMT_DIR=$(src fmtlib)" "-DZX_EXTENSION_NAME=$NAME" \
  "-DZX_WARNINGS_AS_ERRORS=${ZX_WARNINGS_AS_ERRORS:-OFF}" >/dev/null
cmake --build "$A/program" -j "$JOBS"

BIN=$A/program/$NAME
if ! readelf -h "$BIN" | grep -Eq "Machine:.*[[:space:]]$MACHINE\$"; then
  echo "layer: $BIN is not an $ARCH program: $(readelf -h "$BIN" | grep Machine:)" >&2
  exit 1
fi
if readelf -l "$BIN" | grep -q INTERP || readelf -d "$BIN" 2>/dev/null | grep -q NEEDED; then
  echo "layer: $BIN is not a static program" >&2
  exit 1
fi

STAGE=$A/stage
rm -rf "$STAGE"
mkdir -p "$STAGE/extensions" "$A/debug"
"${TOOLS}objcopy" --only-keep-debug "$BIN" "$A/debug/$NAME.debug"
"${TOOLS}objcopy" --strip-all --add-gnu-debuglink="$A/debug/$NAME.debug" "$BIN" "$STAGE/extensions/$NAME"
chmod 0755 "$STAGE/extensions/$NAME"
# A fixed time stamp: the same program gives the same zip.
touch -h -d '2020-01-01 00:00:00 UTC' "$STAGE/extensions" "$STAGE/extensions/$NAME"

mkdir -p "$DIST"
ZIP=$DIST/$NAME-$ARCH.zip
rm -f "$ZIP"
(cd "$STAGE" && zip -q -X -r "$ZIP" extensions)
echo "layer: $ZIP ($(stat -c %s "$ZIP") bytes zipped, $(stat -c %s "$STAGE/extensions/$NAME") bytes unzipped)"
