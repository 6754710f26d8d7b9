#!/usr/bin/env bash
# Builds the fuzz flavour when needed and runs every libFuzzer target of
# fuzz/ for the given seconds each, on a copy of its seed corpus
# (fuzz/corpus/<target>/; inputs found on the way are never written into
# the repository). Fails when a target crashes, leaks or hangs, printing
# the input that did it (kept under build/fuzz/crashes/).
#   scripts/fuzz.sh [seconds] [target...]
# FUZZ_JOBS limits the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true

# Each target with the longest input it is given.
declare -A maxLen=(
  [ws_frame_reader]=4096 [json]=4096 [json_canonical]=4096 [http1_request]=8192 [config]=2048
  [ntlm_challenge]=2048 [iceservers]=4096 [webmeeting_dispatch]=4096
  [smartviewer_dispatch]=4096 [gptcollaboration_dispatch]=4096
  [fcm_answer]=4096 [tidepush_tokens]=4096 [webhook_journal]=4096 [redis_reply]=4096
)
targets=(ws_frame_reader json json_canonical http1_request config ntlm_challenge iceservers
         webmeeting_dispatch smartviewer_dispatch gptcollaboration_dispatch
         fcm_answer tidepush_tokens webhook_journal redis_reply)
[ $# -gt 0 ] && targets=("$@")

scripts/build.sh fuzz ${FUZZ_JOBS:+-j"$FUZZ_JOBS"} "${targets[@]/#/fuzz_}" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
crashes=build/fuzz/crashes
mkdir -p "$crashes"
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  cp fuzz/corpus/"$t"/* "$work/$t"/
  start=$SECONDS
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     build/fuzz/fuzz/fuzz_"$t" "$work/$t" -max_total_time="$seconds" -max_len="${maxLen[$t]:-4096}" \
       -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/" -print_final_stats=1 \
       >"$work/$t.log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$' || true)
    echo "fuzz $t: ok, ${runs:-?} runs in $((SECONDS - start)) s"
  else
    echo "fuzz $t: FAILED" >&2
    grep -v '^#' "$work/$t.log" | tail -60 >&2
    for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -e "$f" ] || continue
      kept="$crashes/$t-$(basename "$f")"
      cp "$f" "$kept"
      echo "input: $kept" >&2
      od -A d -c "$kept" | head -40 >&2
      rm -f "$f"
    done
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
