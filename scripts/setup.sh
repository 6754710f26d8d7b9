#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need;
# with the argument `test`, also those that only the tests need.
# Idempotent: prints nothing and installs nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev libnghttp2-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssl curl python3 nghttp2-client util-linux
)
# `scripts/setup.sh test` adds what only the tests need: Chromium for the
# browser tests, Node.js with npm where there is none yet, clang with its
# libFuzzer runtime for the fuzz targets (scripts/fuzz.sh) and clang-format
# for the format check (scripts/format.sh --check).
if [ "${1:-}" = test ]; then
  packages+=(chromium clang libclang-rt-14-dev clang-format-14)
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
