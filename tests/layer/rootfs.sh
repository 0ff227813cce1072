#!/usr/bin/env bash
# Makes (once) a minimal Debian root file system for the layer's portability
# test: debootstrap --variant=minbase of a release whose glibc is older than
# Amazon Linux 2023's (bullseye: glibc 2.31). Kept between runs; a half-made
# tree from an interrupted run is thrown away.
#
# usage: rootfs.sh <folder> [suite] [mirror]
set -euo pipefail
ROOT=$(realpath -m "$1")
SUITE=${2:-bullseye}
MIRROR=${3:-http://deb.debian.org/debian}

if [ "$(id -u)" -ne 0 ]; then
  echo "rootfs: debootstrap needs root; skipped"
  exit 77
fi
if [ -f "$ROOT/.zx-complete" ]; then
  echo "rootfs: $ROOT ($(cat "$ROOT/.zx-complete")) already made"
  exit 0
fi
mkdir -p "$(dirname "$ROOT")"
# Two tries: a mirror hiccup should not fail the suite.
for attempt in 1 2; do
  rm -rf "$ROOT" "$ROOT.partial"
  if debootstrap --variant=minbase "$SUITE" "$ROOT.partial" "$MIRROR" >"$ROOT.log" 2>&1; then
    break
  fi
  if [ "$attempt" = 2 ]; then
    tail -20 "$ROOT.log" >&2
    echo "rootfs: debootstrap of $SUITE from $MIRROR failed (log: $ROOT.log)" >&2
    exit 1
  fi
done
glibc=$(find "$ROOT.partial"/lib/ -path '*-linux-gnu*/libc-*.so' -printf '%f\n' 2>/dev/null | head -1)
glibc=${glibc%.so}
echo "$SUITE ${glibc:-libc-?}" >"$ROOT.partial/.zx-complete"
mv "$ROOT.partial" "$ROOT"
echo "rootfs: $ROOT ($SUITE, ${glibc:-glibc of unknown version}) made"
