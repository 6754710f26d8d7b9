#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need;
# with the argument `test`, also those that only the tests need.
# With `windows`, also the mingw-w64 cross-compiler and what fetching
# Debian's source packages takes (scripts/windows_deps.sh); `test` includes
# it and adds Wine, which runs the Windows build's tests.
# Idempotent: prints nothing and installs nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev libnghttp2-dev libfmt-dev prometheus-cpp-dev libhiredis-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssl curl python3 nghttp2-client util-linux
)
# `scripts/setup.sh test` adds what only the tests need: Chromium for the
# browser tests, Node.js with npm where there is none yet, clang with its
# libFuzzer runtime for the fuzz targets (scripts/fuzz.sh), clang-format
# for the format check (scripts/format.sh --check) and Prometheus for its
# promtool, which checks the text of "/metrics".
if [ "${1:-}" = test ] || [ "${1:-}" = windows ]; then
  packages+=(g++-mingw-w64-x86-64-posix dpkg-dev)
fi
if [ "${1:-}" = test ]; then
  packages+=(chromium clang libclang-rt-14-dev clang-format-14 wine wine64 prometheus redis-server)
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# The Windows build compiles OpenSSL, nghttp2 and libcurl from Debian's
# source packages: apt needs deb-src entries beside the deb ones.
updated=""
if [ "${1:-}" = test ] || [ "${1:-}" = windows ]; then
  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    for f in /etc/apt/sources.list.d/*.sources; do
      grep -q '^Types: deb$' "$f" && grep -q '^URIs:.*debian' "$f" || continue
      sed 's/^Types: deb$/Types: deb-src/' "$f" | $sudo tee "${f%.sources}-src.sources" >/dev/null
    done
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb \(.*debian.*\)/deb-src \1/p' /etc/apt/sources.list |
        $sudo tee /etc/apt/sources.list.d/tidewire-deb-src.list >/dev/null
    fi
    echo "Added deb-src entries for Debian's source packages"
    $sudo apt-get update -qq
    updated=1
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
[ -n "$updated" ] || $sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
