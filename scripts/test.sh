#!/usr/bin/env bash
# Sets everything up, then builds and runs every test three times: a normal
# build, an AddressSanitizer + UndefinedBehaviorSanitizer build and a
# ThreadSanitizer build (the server runs one io_context on several threads);
# then runs each libFuzzer target for a few seconds (scripts/fuzz.sh) and the
# browser tests (headless Chromium) against the normal build; last it
# cross-builds the Windows executables (mingw-w64) and runs their tests under
# Wine (scripts/wine_test.sh). The C++ files must be formatted first
# (scripts/format.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase prints its name, then the seconds it took.
begun=$SECONDS
phase() {
  echo "== $1"
  local start=$SECONDS
  "${@:2}"
  echo "== $1: $((SECONDS - start)) s (total $((SECONDS - begun)) s)"
}
tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir "build/$1" --output-on-failure -j "$(nproc)" --timeout 300
}
browser() {
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
  node tests/browser/run.mjs --build build/release
}
phase "set-up" scripts/setup.sh test
phase "format check" scripts/format.sh --check
for flavour in release asan tsan; do
  phase "$flavour build" scripts/build.sh "$flavour"
  phase "$flavour tests" tests "$flavour"
done
phase "fuzz targets, 6 s each" scripts/fuzz.sh 6
phase "browser tests" browser
phase "windows build" scripts/build.sh windows
phase "windows tests under Wine" scripts/wine_test.sh
