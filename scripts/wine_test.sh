#!/usr/bin/env bash
# Runs the Windows build's tests under Wine, headless, in one fresh Wine
# prefix: the Windows unit tests, then the Linux programs that drive
# tidewire.exe and tidepush.exe over loopback (tests/windows, and the
# tidepush runs against the FCM stand-ins), then the meeting browser test
# once against tidewire.exe. Needs the windows and release builds
# (scripts/build.sh windows; scripts/build.sh release).
#   scripts/wine_test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
win="$PWD/build/windows"
linux="$PWD/build/release"
export TIDEWIRE_WINDOWS_BIN="$win/bin"

export WINEPREFIX
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/tidewire-wine-XXXXXX")"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
finish() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap finish EXIT
# Making a prefix (about ten seconds) starts services.exe twice, each with a
# service database of its own; so the prefix is made, its wineserver waited
# for, and the prefix started again under a wineserver that stays up for
# every test.
wine wineboot -i >/dev/null 2>&1
"$wineserver" -w
"$wineserver" -p
wine wineboot >/dev/null 2>&1

failed=0
run() {
  echo "-- $*"
  "$@" || { echo "-- FAILED: $*"; failed=1; }
}

# The Windows build of the unit tests that need no platform service, less
# the cases that can't hold on Windows:
# - LogTest.NextRecordReopensAfterAFailure removes the log directory while
#   the writer holds its file open; Windows (Wine) keeps a directory whose
#   file is open.
# - GptTlsTest.* make their certificates with the openssl command, which
#   Windows has not.
declare -A skip=([logger_rotation_test]=LogTest.NextRecordReopensAfterAFailure
                 [httpClient_gpt_test]='GptTlsTest.*')
for t in "$win"/tests/*_test.exe; do
  [ -e "$t" ] || continue
  name=$(basename "$t" .exe)
  filter=()
  [ -z "${skip[$name]:-}" ] || filter=("--gtest_filter=-${skip[$name]}")
  run wine "$t" --gtest_brief=1 "${filter[@]}"
done

# Driven from Linux over loopback.
run "$linux/tests/windows/wine_server_test" --gtest_brief=1
run "$linux/tests/windows/wine_service_test" --gtest_brief=1
run env TIDEPUSH_BINARY="$win/bin/tidepush.exe" "$linux/tests/tidepush/tidepush_run_test" \
  --gtest_brief=1 --gtest_filter='TidepushRun.TlsHttp2RunSharesOneConnectionWithMultiplexedStreams:TidepushRun.ThirdBatchFailureIsLoggedWithTokenCountAndOffset:TidepushRun.SendsOneMessagePerTokenWithTheServiceAccountsBearerToken:TidepushCheck.AWorkingSetUpPassesWithAValidateOnlyMessageThatNeedsNoDevice'

# The package: what an administrator unpacks runs from where it lands.
package_check() {
  local zip dir
  zip=$(scripts/package.sh windows | tail -n 1)
  dir=$(mktemp -d)
  python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$dir"
  ls "$dir/tidewire/bin/tidewire.exe" "$dir/tidewire/bin/tidepush.exe" \
     "$dir/tidewire/data/rserver.conf" "$dir/tidewire/data/iceservers.conf" \
     "$dir/tidewire/README.md" >/dev/null &&
    [ "$(wine "$dir/tidewire/bin/tidewire.exe" -v)" = "Version: 1.0.1.0" ]
  local ok=$?
  rm -rf "$dir"
  return $ok
}
run package_check

# The meeting in a real browser, once, against tidewire.exe.
(cd tests/browser && [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error)
run env TIDEWIRE="$win/bin/tidewire.exe" node tests/browser/run.mjs --build "$linux" \
  --out build/browser-tests-wine meeting

exit $failed
