#!/usr/bin/env bash
# Fetches Debian's source packages that the layer build compiles itself
# (curl, simdjson, cpp-httplib, fmt) with `apt-get source`, unpacked with Debian's
# patches applied, into $1 (default build-layer/sources).
#
# The deb-src entry lives in a private apt configuration under that folder,
# made from the machine's own deb entries (same mirror, suites and keyring),
# so the system's apt setup is never changed. Already unpacked packages are
# kept: a second run costs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=$(realpath -m "${1:-build-layer/sources}")
PACKAGES=(curl simdjson cpp-httplib fmtlib)

mkdir -p "$OUT"
missing=()
for p in "${PACKAGES[@]}"; do
  [ -f "$OUT/$p.dir" ] && [ -d "$OUT/$(cat "$OUT/$p.dir")" ] || missing+=("$p")
done
((${#missing[@]})) || exit 0

APT="$OUT/apt"
mkdir -p "$APT/sources.list.d" "$APT/lists/partial" "$APT/cache/archives/partial"
: >"$APT/sources.list"
# deb822 entries become deb-src entries; one-line "deb ..." entries likewise.
shopt -s nullglob
for f in /etc/apt/sources.list.d/*.sources; do
  sed -e 's/^Types:.*/Types: deb-src/' "$f" >"$APT/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  if [ -f "$f" ]; then
    { grep -E '^deb[[:space:]]' "$f" || true; } | sed -e 's/^deb /deb-src /' >>"$APT/sources.list"
  fi
done
shopt -u nullglob

APTOPT=(
  -o "Dir::Etc::SourceList=$APT/sources.list"
  -o "Dir::Etc::SourceParts=$APT/sources.list.d"
  -o "Dir::State::Lists=$APT/lists"
  -o "Dir::Cache=$APT/cache"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root"
  -o "Acquire::Retries=3"
)
apt-get "${APTOPT[@]}" update -qq

cd "$OUT"
for p in "${missing[@]}"; do
  before=$(find . -mindepth 1 -maxdepth 1 -type d | sort)
  apt-get "${APTOPT[@]}" source -qq "$p"
  after=$(find . -mindepth 1 -maxdepth 1 -type d | sort)
  dir=$(comm -13 <(echo "$before") <(echo "$after") | head -1)
  dir=${dir#./}
  [ -n "$dir" ] || { echo "apt-get source $p: no folder unpacked" >&2; exit 1; }
  echo "$dir" >"$p.dir"
  echo "fetched $p: $dir"
done
