#!/usr/bin/env bash
# Makes the zip an administrator installs from, for one platform:
#   scripts/package.sh [windows|linux]
# builds the flavour (windows: the mingw-w64 cross-build; linux: release)
# and writes build/package/tidewire-<version>-<platform>.zip holding
#   tidewire/bin/      tidewire and tidepush (.exe on Windows)
#   tidewire/data/     a sample rserver.conf and iceservers.conf
#   tidewire/README.md how to install, start, check and remove the service
# The layout is the one the defaults expect: tidewire reads
# ..\data\rserver.conf from its own directory and writes its logs to log\
# beside itself.
set -euo pipefail
cd "$(dirname "$0")/.."
platform="${1:-windows}"
version=$(sed -n 's/^project(tidewire VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
case "$platform" in
  windows)
    scripts/build.sh windows tidewire tidepush
    programs=(build/windows/bin/tidewire.exe build/windows/bin/tidepush.exe)
    guide=docs/windows.md ;;
  linux)
    scripts/build.sh release tidewire tidepush
    programs=(build/release/apps/tidewire/tidewire build/release/apps/tidepush/tidepush)
    guide=docs/operations.md ;;
  *) echo "unknown platform: $platform (windows or linux)" >&2; exit 2 ;;
esac

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/tidewire/bin" "$stage/tidewire/data"
cp "${programs[@]}" "$stage/tidewire/bin/"
cp packaging/rserver.conf packaging/iceservers.conf "$stage/tidewire/data/"
cp "$guide" "$stage/tidewire/README.md"
if [ "$platform" = windows ]; then
  x86_64-w64-mingw32-strip "$stage/tidewire/bin/"*
  # Notepad and the service's administrators expect CRLF line ends.
  for f in "$stage/tidewire/data/"* "$stage/tidewire/README.md"; do sed -i 's/$/\r/' "$f"; done
else
  strip "$stage/tidewire/bin/"*
fi

mkdir -p build/package
zip="$PWD/build/package/tidewire-$version-$platform.zip"
rm -f "$zip"
(cd "$stage" && cmake -E tar cf "$zip" --format=zip tidewire)
echo "$zip"
