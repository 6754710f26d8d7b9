#!/usr/bin/env bash
# Measures ServeHttp2 on loopback with h2load (package nghttp2-client):
#   bench/http2_load.sh BUILD_DIR
# Each run is bounded by its request count; the server stops by itself.
set -euo pipefail
build=${1:?build dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
"$build/http2_bench_server" "$work/cert.pem" "$work/key.pem" 300 > "$work/port" &
server=$!
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -1 "$work/port")
for streams in 1 10 100; do
  echo "== 4 connections, $streams concurrent streams each, 200000 requests"
  h2load -n 200000 -c 4 -m "$streams" -t 1 "https://127.0.0.1:$port/" |
    grep -E '^(finished in|requests:|status codes:|traffic:|time for request:)'
done
