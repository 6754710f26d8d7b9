#!/usr/bin/env bash
# Configures and builds one flavour: release (default), asan, tsan or fuzz
# (the libFuzzer targets of fuzz/, built with clang; see scripts/fuzz.sh).
#   scripts/build.sh [release|asan|tsan|fuzz] [extra ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-release}"; shift || true
werror=ON
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEWIRE_WERROR=ON) ;;
  asan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DTIDEWIRE_SANITIZE=address,undefined -DTIDEWIRE_BENCH=OFF
                 -DTIDEWIRE_WERROR=ON) ;;
  tsan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DTIDEWIRE_SANITIZE=thread -DTIDEWIRE_BENCH=OFF
                 -DTIDEWIRE_WERROR=ON) ;;
  fuzz)    opts=(-DTIDEWIRE_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++
                 "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only") werror=OFF ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
dir="build/$flavour"
# Configured once; again when the directory's warnings-as-errors setting is
# not this flavour's (a directory made before the option existed).
if [ ! -f "$dir/build.ninja" ] ||
   ! grep -qx "TIDEWIRE_WERROR:BOOL=$werror" "$dir/CMakeCache.txt"; then
  cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
fi
cmake --build "$dir" -- "$@"
