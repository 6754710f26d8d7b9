#!/usr/bin/env bash
# Builds the libraries the Windows build links that Debian does not ship for
# mingw-w64 (OpenSSL, nghttp2, libcurl; prometheus-cpp's core; hiredis's
# reply reader), static, from
# Debian's own source packages (`apt-get source`, deb-src added by
# scripts/setup.sh windows). They are built once per machine, outside the
# work tree, and reused while the source versions stay the same. Prints the
# three install prefixes on its last line as a CMake list: OpenSSL, nghttp2
# and libcurl's, then prometheus-cpp's, then hiredis's (each a prefix of its
# own, so that each is rebuilt only when its own sources change).
#   scripts/windows_deps.sh
# TIDEWIRE_MINGW_DEPS names the cache directory (default
# ~/.cache/tidewire/mingw-w64).
set -euo pipefail
cache="${TIDEWIRE_MINGW_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/tidewire/mingw-w64}"
host=x86_64-w64-mingw32
jobs="$(nproc)"
mkdir -p "$cache"

# The newest version of a source package that is either built here already
# or can be fetched; the mirror may list a version whose files it lacks.
# Unpacks it (Debian's patches applied) under $cache/src and prints its
# directory.
fetch() {
  local pkg=$1 v dir
  for v in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -u |
             sort -r -V); do
    dir="$cache/src/$pkg-$v"
    if [ -f "$dir/.unpacked" ]; then echo "$dir"; return; fi
    rm -rf "$dir"; mkdir -p "$dir"
    if (cd "$dir" && apt-get source -qq "$pkg=$v" >/dev/null 2>&1); then
      touch "$dir/.unpacked"; echo "$dir"; return
    fi
    rm -rf "$dir"
  done
  echo "no source package of $pkg could be fetched (is deb-src configured?)" >&2
  exit 1
}
# The unpacked tree inside a fetched directory.
tree() { find "$1" -mindepth 1 -maxdepth 1 -type d | head -n 1; }

# prometheus-cpp: its core part only (the metrics model and the text
# format), without the HTTP server, the push client, compression or tests.
prom_dir=$(fetch prometheus-cpp)
prom_recipe=1
prom_prefix="$cache/$(basename "$prom_dir")_r$prom_recipe"
if [ ! -f "$prom_prefix/.built" ]; then
  echo "Building prometheus-cpp's core for $host (once; log: $cache/build-prometheus.log)" >&2
  b="$cache/build-prometheus-cpp"
  rm -rf "$b" "$prom_prefix"
  if ! { cmake -S "$(tree "$prom_dir")" -B "$b" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
           -DCMAKE_C_COMPILER=$host-gcc-posix -DCMAKE_CXX_COMPILER=$host-g++-posix \
           -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_BUILD_TYPE=Release \
           -DCMAKE_INSTALL_PREFIX="$prom_prefix" -DCMAKE_INSTALL_LIBDIR=lib \
           -DBUILD_SHARED_LIBS=OFF -DENABLE_PULL=OFF -DENABLE_PUSH=OFF -DENABLE_TESTING=OFF \
           -DENABLE_COMPRESSION=OFF -DGENERATE_PKGCONFIG=OFF &&
         cmake --build "$b" -j "$jobs" && cmake --install "$b"; } \
       >"$cache/build-prometheus.log" 2>&1; then
    echo "building prometheus-cpp failed; the end of $cache/build-prometheus.log:" >&2
    tail -n 30 "$cache/build-prometheus.log" >&2
    exit 1
  fi
  rm -rf "$b"
  touch "$prom_prefix/.built"
fi

# hiredis: its reply reader only (read.c and sds.c). The rest of hiredis
# 0.14 (its sockets) is POSIX-only; the cluster does its own I/O on Asio.
hiredis_dir=$(fetch hiredis)
hiredis_recipe=1
hiredis_prefix="$cache/$(basename "$hiredis_dir")_r$hiredis_recipe"
if [ ! -f "$hiredis_prefix/.built" ]; then
  echo "Building hiredis's reply reader for $host (once)" >&2
  src="$(tree "$hiredis_dir")"
  rm -rf "$hiredis_prefix"
  mkdir -p "$hiredis_prefix/lib" "$hiredis_prefix/include/hiredis" "$hiredis_prefix/obj"
  for f in read sds; do
    $host-gcc-posix -O2 -c "$src/$f.c" -o "$hiredis_prefix/obj/$f.o"
  done
  $host-ar rcs "$hiredis_prefix/lib/libhiredis-reader.a" "$hiredis_prefix"/obj/*.o
  cp "$src/read.h" "$src/sds.h" "$hiredis_prefix/include/hiredis/"
  rm -rf "$hiredis_prefix/obj"
  touch "$hiredis_prefix/.built"
fi

ssl_dir=$(fetch openssl); h2_dir=$(fetch nghttp2); curl_dir=$(fetch curl)
# Raised when a build step below changes: the libraries it makes then go to
# a new prefix instead of the one built the old way.
recipe=2
prefix="$cache/$(basename "$ssl_dir")_$(basename "$h2_dir")_$(basename "$curl_dir")_r$recipe"
if [ -f "$prefix/.built" ]; then echo "$prefix;$prom_prefix;$hiredis_prefix"; exit 0; fi
mkdir -p "$prefix"
log="$cache/build.log"; : > "$log"
trap 'echo "building the Windows libraries failed; the end of $log:" >&2; tail -n 30 "$log" >&2' ERR
echo "Building OpenSSL, nghttp2 and libcurl for $host (once; log: $log)" >&2
# Each library is marked done in the prefix, so a failed run starts again
# where it stopped.
step() {
  [ -f "$prefix/.$1" ] && return
  ( "build_$1" ) >>"$log" 2>&1
  touch "$prefix/.$1"
}

# OpenSSL: libraries only, static, the providers inside libcrypto.
build_openssl() {
  cd "$(tree "$ssl_dir")"
  make distclean >/dev/null 2>&1 || true
  ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
    no-shared no-module no-tests
  make -j"$jobs" build_libs
  make install_dev
}

# nghttp2: the library only (its source package carries no configure script).
# Its clock is GetTickCount64: with clock_gettime (winpthreads) found as well,
# nghttp2 1.52 calls a fallback that it then leaves out.
build_nghttp2() {
  local b="$cache/build-nghttp2"
  rm -rf "$b"
  cmake -S "$(tree "$h2_dir")" -B "$b" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_C_COMPILER=$host-gcc-posix -DCMAKE_CXX_COMPILER=$host-g++-posix \
    -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DENABLE_LIB_ONLY=ON \
    -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=OFF
  cmake --build "$b" -j "$jobs"
  cmake --install "$b"
  rm -rf "$b"
}

# libcurl: HTTP(S) with HTTP/2 over the two above, nothing else.
build_curl() {
  cd "$(tree "$curl_dir")"
  make distclean >/dev/null 2>&1 || true
  CC=$host-gcc-posix CPPFLAGS="-DNGHTTP2_STATICLIB" \
  LIBS="-lws2_32 -lcrypt32 -lbcrypt -luser32 -ladvapi32" \
  ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    --with-openssl="$prefix" --with-nghttp2="$prefix" --without-zlib --without-brotli \
    --without-zstd --without-libidn2 --without-libpsl --without-librtmp --without-libssh2 \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
    --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-ftp --disable-file --disable-manual \
    --disable-docs --enable-ipv6
  make -j"$jobs" -C lib
  make -C lib install
  make -C include install
}

step openssl; step nghttp2; step curl
touch "$prefix/.built"
echo "$prefix;$prom_prefix;$hiredis_prefix"
