#!/usr/bin/env bash
# Configures and builds one flavour: release (default) or asan.
#   scripts/build.sh [release|asan|tsan] [extra ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-release}"; shift || true
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DTIDEWIRE_SANITIZE=address,undefined) ;;
  tsan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DTIDEWIRE_SANITIZE=thread) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
dir="build/$flavour"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
fi
cmake --build "$dir" -- "$@"
