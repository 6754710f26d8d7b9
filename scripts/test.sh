#!/usr/bin/env bash
# Sets everything up, then builds and runs every test three times: a normal
# build, an AddressSanitizer + UndefinedBehaviorSanitizer build and a
# ThreadSanitizer build (the server runs one io_context on several threads);
# then runs each libFuzzer target for a few seconds (scripts/fuzz.sh) and the
# browser tests (headless Chromium) against the normal build. The C++ files
# must be formatted first (scripts/format.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
echo "== format check"
scripts/format.sh --check
jobs=$(nproc)
for flavour in release asan tsan; do
  echo "== $flavour build"
  scripts/build.sh "$flavour"
  echo "== $flavour tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir "build/$flavour" --output-on-failure -j "$jobs" --timeout 300
done
echo "== fuzz targets, 6 s each"
scripts/fuzz.sh 6
echo "== browser tests"
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
node tests/browser/run.mjs --build build/release
