#!/bin/sh
# Runs the web meeting load benchmark from a build directory (builds nothing):
# webmeeting_server in its own process on core 0 (one io thread), the load
# generator on core 1. Prints the table of rows; extra arguments go to
# webmeeting_load (--seconds, --meetings, --members, --window, --fanout ...).
# For the tidewire binary as users run it (default thread count) or several
# servers compared in the same run, see bench/webmeeting_rounds.sh.
#
#   bench/webmeeting_load.sh build/<dir> [options]
set -eu
build=${1:?usage: bench/webmeeting_load.sh <build dir> [webmeeting_load options]}
shift
server=$(cd "$build" && pwd)/bench/webmeeting_server
load=$(cd "$build" && pwd)/bench/webmeeting_load
for program in "$server" "$load"; do
  [ -x "$program" ] || { echo "missing $program (build the targets webmeeting_server webmeeting_load)" >&2; exit 1; }
done
exec taskset -c 1 "$load" --server "$server" --server-cpu 0 "$@"
