#!/usr/bin/env bash
# Sets everything up, builds, and starts the demo: the demo product (a
# stand-in for the product's web server, serving the demo pages) and
# tidewire wired to it, then prints the URLs to open. Ctrl-C stops both.
#
#   scripts/demo.sh [--tls]
#
# Ports: DEMO_PRODUCT_PORT (default 3080) and DEMO_TIDEWIRE_PORT (default
# 3001). Settings, logs and (with --tls) a self-signed certificate go to
# build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
tls=no
case "${1:-}" in
  "") ;;
  --tls) tls=yes ;;
  *) echo "usage: scripts/demo.sh [--tls]" >&2; exit 2 ;;
esac
product_port="${DEMO_PRODUCT_PORT:-3080}"
tidewire_port="${DEMO_TIDEWIRE_PORT:-3001}"

scripts/setup.sh
scripts/build.sh release tidewire demo_product

dir="$PWD/build/demo"
rm -rf "$dir"
mkdir -p "$dir"
scheme=http
product_tls=()
tidewire_tls=()
if [ "$tls" = yes ]; then
  scheme=https
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=127.0.0.1 \
    -keyout "$dir/server.key" -out "$dir/server.crt" \
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
    -addext basicConstraints=critical,CA:TRUE 2>/dev/null
  product_tls=(--cert "$dir/server.crt" --key "$dir/server.key" --ca "$dir/server.crt")
  tidewire_tls=("nodeSSLCert=$dir/server.crt" "nodeSSLKey=$dir/server.key" "nodeSSLCa=$dir/server.crt")
fi
product_url="$scheme://127.0.0.1:$product_port"
tidewire_url="$scheme://127.0.0.1:$tidewire_port"

pids=()
stop() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "demo stopped"
}
trap stop EXIT INT TERM

# Everything talks over loopback: no proxy of the environment applies.
unset HTTP_PROXY HTTPS_PROXY ALL_PROXY http_proxy https_proxy all_proxy INVOCATION_ID

build/release/apps/demo_product/demo_product --pages tests/browser/pages \
  --tidewire "$tidewire_url" --port "$product_port" --dir "$dir/product" \
  "${product_tls[@]}" >"$dir/product.out" 2>&1 &
pids+=($!)

{
  echo "nodePort=$tidewire_port"
  echo "nodeWebhookURL=$product_url/scripts/vcor/vcmeethook.exe"
  echo "LogDir=$dir/tidewire-log"
  echo "AllWebSocketLog=on"
  for line in "${tidewire_tls[@]}"; do echo "$line"; done
} >"$dir/rserver.conf"
build/release/apps/tidewire/tidewire -c "$dir/rserver.conf" >"$dir/tidewire.out" 2>&1 &
pids+=($!)

# Both listen within a few seconds, or the demo says why not.
for port in "$product_port" "$tidewire_port"; do
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    for pid in "${pids[@]}"; do
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "a server did not start:" >&2
        cat "$dir/product.out" "$dir/tidewire.out" "$dir/tidewire-log/error.log" 2>/dev/null >&2 || true
        exit 1
      fi
    done
    sleep 0.1
  done
done

cat <<TEXT

The demo runs: tidewire on $tidewire_url, the demo product on $product_url.
Open in a browser (each link in a window of its own):

  Start page      $product_url/
  Web meeting     $product_url/meeting.html?user=alice
                  $product_url/meeting.html?user=bob
  Smart viewer    $product_url/viewer.html?user=alice   (presenter: move the mouse)
                  $product_url/viewer.html?user=bob     (attendee)
  GPT             $product_url/gpt.html?user=alice

Webhook events seen by the product: $product_url/events
Settings and logs: $dir
Press Ctrl-C to stop.
TEXT
[ "$tls" = yes ] && echo "(--tls: the certificate is self-signed; accept it once for each port.)"

wait -n "${pids[@]}"
echo "a server ended; see $dir" >&2
