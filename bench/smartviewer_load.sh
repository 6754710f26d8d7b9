#!/bin/sh
# Runs the smart viewer fan-out benchmark from a build directory (builds
# nothing): smartviewer_server in its own process on core 0 (one io thread),
# the load generator on core 1. Extra arguments go to smartviewer_load
# (--sizes, --seconds).
#
#   bench/smartviewer_load.sh build/<dir> [options]
set -eu
build=${1:?usage: bench/smartviewer_load.sh <build dir> [smartviewer_load options]}
shift
server=$(cd "$build" && pwd)/bench/smartviewer_server
load=$(cd "$build" && pwd)/bench/smartviewer_load
for program in "$server" "$load"; do
  [ -x "$program" ] || { echo "missing $program (build the targets smartviewer_server smartviewer_load)" >&2; exit 1; }
done
exec taskset -c 1 "$load" --server "$server" --server-cpu 0 "$@"
