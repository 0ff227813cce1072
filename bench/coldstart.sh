#!/usr/bin/env bash
# Cold start, side by side in one run: CPU time and wall time from exec to the
# first event/next request, and peak RSS at that moment, for
#   layer   the layer's static program (packaging/layer.sh),
#   debian  the Debian-linked build ($BUILD/zelkor-extension, BUILD=build by default),
#   go      a minimal Go extension (bench/peers/goext, stdlib only, Debian's Go),
# each started RUNS times (default 20) by bench/peers/coldstart, a fake Lambda
# Extensions/Telemetry API on loopback. Prints medians (min..max) and the
# layer's zip sizes.
#
# Every program file is put in place by unzip, as Lambda unpacks a layer: how
# a file entered the page cache decides how much of it the kernel maps at each
# page fault (large folios), so all three get the same treatment.
#
#   bash bench/coldstart.sh        (or: make coldstart)
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${RUNS:-20}
OUT=build-layer/bench
mkdir -p "$OUT/logs"

if ! command -v go >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends golang-go >/dev/null
fi

bash packaging/layer.sh >"$OUT/layer-build.log" 2>&1 || { tail -30 "$OUT/layer-build.log"; exit 1; }
ZIP=dist/zelkor-extension-$(uname -m).zip

BUILD=${BUILD:-build}
{
  [ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$BUILD" --target zelkor-extension
} >"$OUT/debian-build.log" 2>&1 || { tail -30 "$OUT/debian-build.log"; exit 1; }

# Lambda names an extension after its file: keep the Go peer under extensions/.
export GOCACHE=$PWD/$OUT/gocache GOPATH=$PWD/$OUT/gopath GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local
(cd bench/peers && CGO_ENABLED=0 go build -trimpath -ldflags="-s -w" -o "../../$OUT/extensions/go-extension" ./goext)
(cd bench/peers && go build -o "../../$OUT/coldstart" ./coldstart)

rm -rf "$OUT/opt" "$OUT/stage" "$OUT/peers.zip"
mkdir -p "$OUT/stage/extensions" "$OUT/opt"
cp "$BUILD/zelkor-extension" "$OUT/stage/extensions/zelkor-extension-debian"
cp "$OUT/extensions/go-extension" "$OUT/stage/extensions/go-extension"
(cd "$OUT/stage" && zip -q -r ../peers.zip extensions)
unzip -q "$ZIP" -d "$OUT/opt"
unzip -q "$OUT/peers.zip" -d "$OUT/opt"
X=$OUT/opt/extensions

echo "kernel $(uname -r), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $(go version | cut -d' ' -f3); $RUNS runs each"
run=("$OUT/coldstart" -runs "$RUNS" -logs "$OUT/logs"
  "layer=$X/zelkor-extension" "debian=$X/zelkor-extension-debian" "go=$X/go-extension")
# As root, in a network namespace of its own: port 4323 and loopback stay
# private to the measured programs.
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  unshare --net sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}"
else
  "${run[@]}"
fi
unzipped=$(unzip -Zt "$ZIP" | sed -n 's/.* \([0-9]*\) bytes uncompressed.*/\1/p')
echo "layer zip: $ZIP $(stat -c %s "$ZIP") bytes, unzipped ${unzipped} bytes"
