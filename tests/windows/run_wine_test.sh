#!/usr/bin/env bash
# The service layer's Wine test (service_wine_test.cpp) without the whole
# Windows build: builds its Linux executable, builds process_probe.exe
# straight with mingw-w64 (build_windows_programs.sh), and runs it.
# scripts/wine_test.sh runs the same test against the Windows build.
#   tests/windows/run_wine_test.sh [gtest options...]
# TIDEWIRE_WINDOWS_BIN: the directory holding the Windows build's
#   tidewire.exe; when unset, a stand-in tidewire.exe (tidewire's entry point
#   and service layer around a small HTTP answerer) is built and used.
# BUILD_DIR: the Linux build directory (default build/release, configured
#   by scripts/build.sh when missing).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build/release}"
if [ ! -f "$build/build.ninja" ]; then
  scripts/build.sh release wine_service_test
else
  ninja -C "$build" wine_service_test
fi
programs="$build/tests/windows/windows-programs"
started=$(date +%s)
if [ -z "${TIDEWIRE_WINDOWS_BIN:-}" ]; then
  tests/windows/build_windows_programs.sh "$programs" probe standin
  export TIDEWIRE_WINDOWS_BIN="$programs"
else
  tests/windows/build_windows_programs.sh "$programs" probe
fi
export TIDEWIRE_WINDOWS_PROBE="$programs/process_probe.exe"
echo "Windows programs built in $(( $(date +%s) - started )) s"
"$build/tests/windows/wine_service_test" "$@"
