#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: runs `apt-get update` at most once and installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  g++ clang clang-tidy clang-format libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev libnghttp2-dev
  libsimdjson-dev libcpp-httplib-dev
  libprotobuf-dev protobuf-compiler
  libsnappy-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl ca-certificates python3 procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
