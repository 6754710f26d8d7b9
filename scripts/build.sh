#!/usr/bin/env bash
# Configures and builds one flavour: release (default), asan, tsan, fuzz
# (the libFuzzer targets of fuzz/, built with clang; see scripts/fuzz.sh) or
# windows (bin/tidewire.exe, bin/tidepush.exe and the Windows unit tests,
# cross-built with mingw-w64 on the libraries of scripts/windows_deps.sh; the
# tests run under Wine with scripts/wine_test.sh).
#   scripts/build.sh [release|asan|tsan|fuzz|windows] [extra ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-release}"; shift || true
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEWIRE_WERROR=ON) ;;
  # The sanitizer builds keep line tables only (-g1): their reports name
  # functions, files and lines, and the builds take a tenth less time.
  asan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1
                 -DTIDEWIRE_SANITIZE=address,undefined -DTIDEWIRE_BENCH=OFF -DTIDEWIRE_WERROR=ON) ;;
  tsan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1
                 -DTIDEWIRE_SANITIZE=thread -DTIDEWIRE_BENCH=OFF -DTIDEWIRE_WERROR=ON) ;;
  fuzz)    opts=(-DTIDEWIRE_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++
                 "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only") ;;
  # Line tables only: the static executables stay small.
  windows) prefix="$(scripts/windows_deps.sh | tail -n 1)"
           opts=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTIDEWIRE_MINGW_PREFIX="$prefix"
                 -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g1 -DNDEBUG"
                 -DTIDEWIRE_WERROR=ON) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
dir="build/$flavour"
# Configured once; again when the flavour's options change (they are kept
# beside the build files).
stamp="$dir/.configure-options"
if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "${opts[*]}" ]; then
  cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
  printf '%s' "${opts[*]}" > "$stamp"
fi
cmake --build "$dir" -- "$@"
