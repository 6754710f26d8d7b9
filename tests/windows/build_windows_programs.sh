#!/usr/bin/env bash
# Builds the Windows programs the Wine test drives, with the mingw-w64
# cross compiler and the Debian fmt headers, straight from the sources:
#   process_probe.exe  the service layer's process functions and tidepush's
#                      follow-up start
#   tidewire.exe       tidewire's entry point and service layer around a
#                      stand-in program (standin_tidewire.cpp), for when the
#                      Windows build's own tidewire.exe is not at hand
#   tests/windows/build_windows_programs.sh <output dir> [probe|standin]...
# MINGW_CXX overrides the compiler (x86_64-w64-mingw32-g++-posix).
set -euo pipefail
cd "$(dirname "$0")/../.."
out="$1"; shift
what=("$@")
[ ${#what[@]} -gt 0 ] || what=(probe standin)
cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
mkdir -p "$out"
flags=(-std=c++20 -O1 -static -D_WIN32_WINNT=0x0A00 -DFMT_HEADER_ONLY -Wall -Wextra
       -Wno-unused-parameter -Werror -Isrc -idirafter /usr/include)
service=(src/service/shared.cpp src/service/loggers.cpp src/service/command_line.cpp
         src/service/windows_service.cpp src/service/windows_loggers.cpp
         src/service/windows_process.cpp src/service/windows_text.cpp src/common/text.cpp)
for w in "${what[@]}"; do
  case "$w" in
    probe)
      "$cxx" "${flags[@]}" -municode tests/windows/process_probe.cpp \
        src/tidepush/follow_up.cpp "${service[@]}" -o "$out/process_probe.exe" -ladvapi32 ;;
    standin)
      "$cxx" "${flags[@]}" -Iapps/tidewire tests/windows/standin_tidewire.cpp \
        apps/tidewire/entry.cpp "${service[@]}" -o "$out/tidewire.exe" -ladvapi32 -lws2_32 ;;
    *) echo "unknown program: $w" >&2; exit 2 ;;
  esac
done
