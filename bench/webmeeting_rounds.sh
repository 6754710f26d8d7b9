#!/bin/sh
# Same-run comparison of web meeting servers: <rounds> rounds, each running
# webmeeting_load once against every server in the order given, so that
# the machine's load falls on all of them alike. The load generator runs on
# core 1 (one binary for every server, so the client side is the same).
# Each server is <label>=<webmeeting_load options naming it>, e.g.
#   'epoll=--server build/epoll/bench/webmeeting_server'
#   'tidewire=--tidewire build/release/apps/tidewire/tidewire'
# Options after -- go to every run (e.g. -- --tls 1: every tidewire over
# wss). Prints, per server and row, the median and range over the rounds of
# messages per server CPU-second and of the p99, then the load average at
# the start of each run. Each run's output stays in $OUT (default: a
# temporary directory).
#
#   bench/webmeeting_rounds.sh <rounds> <webmeeting_load> <label>=<options>... [-- <options>]
set -eu
rounds=${1:?usage: bench/webmeeting_rounds.sh <rounds> <webmeeting_load> <label>=<options>... [-- <options>]}
load=${2:?missing webmeeting_load}
shift 2
servers=""
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  servers="$servers
$1"
  shift
done
[ $# -gt 0 ] && shift
common="$*"
out=${OUT:-$(mktemp -d /tmp/webmeeting-rounds-XXXXXX)}
mkdir -p "$out"
echo "runs in $out" >&2

round=1
while [ "$round" -le "$rounds" ]; do
  echo "$servers" | while IFS= read -r server; do
    [ -n "$server" ] || continue
    label=${server%%=*}
    options=${server#*=}
    echo "round $round: $label" >&2
    # shellcheck disable=SC2086
    if ! timeout 900 taskset -c 1 "$load" $options $common >"$out/$label.$round" 2>"$out/$label.$round.err"; then
      echo "  $label failed in round $round (see $out/$label.$round.err)" >&2
    fi
  done
  round=$((round + 1))
done

# Summary: rows are "%-20s" names, then messages, wall, msgs/s, cpu%,
# msgs/cpu-s, client%, p50, p99, dropped.
python3 - "$out" <<'PY'
import os, re, statistics, sys
out = sys.argv[1]
rows = {}  # (label, row) -> [(msgs per cpu-s, cpu %, p99)]
order, loads = [], []
for name in sorted(os.listdir(out), key=lambda n: (int(n.rsplit(".", 1)[1]) if n.rsplit(".", 1)[-1].isdigit() else 0, n)):
    label, _, run = name.rpartition(".")
    if not run.isdigit():
        continue
    text = open(os.path.join(out, name)).read().splitlines()
    load = next((l.split(": ", 1)[1] for l in text if l.startswith("load average at start")), "?")
    loads.append(f"{label} round {run}: {load}")
    table = False
    for line in text:
        if line.startswith("row "):
            table = True
            continue
        fields = line[20:].split()
        if not table or len(fields) < 9 or not re.match(r"^\d", fields[0]):
            continue
        key = (label, line[:20].strip())
        if key not in rows:
            rows[key] = []
            order.append(key)
        p99 = None if fields[7] == "-" else float(fields[7])
        rows[key].append((float(fields[4]), float(fields[3]), p99))
print(f"{'server':<16} {'row':<20} {'n':>2} {'msgs/cpu-s':>11} {'range':>17} {'cpu%':>6} {'p99 us':>8}")
for label, row in sorted(order, key=lambda k: (k[1], order.index(k))):
    v = rows[(label, row)]
    rate = [x[0] for x in v]
    p99 = [x[2] for x in v if x[2] is not None]
    print(f"{label:<16} {row:<20} {len(v):>2} {statistics.median(rate):>11.0f} "
          f"{min(rate):>8.0f}-{max(rate):<8.0f} {statistics.median(x[1] for x in v):>6.0f} "
          f"{(f'{statistics.median(p99):.0f}' if p99 else '-'):>8}")
print("\nload average (1, 5, 15 min) at the start of each run:")
print("\n".join(loads))
PY
