# Cross-build for 64-bit Windows with Debian's mingw-w64 compilers (the
# posix thread model, which std::thread and std::mutex need), everything
# linked statically: the executables need no DLL beside Windows' own.
#   cmake -S . -B build/windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake "-DTIDEWIRE_MINGW_PREFIX=<prefix>;<prefix>"
# TIDEWIRE_MINGW_PREFIX is what scripts/windows_deps.sh prints: the prefix of
# OpenSSL, nghttp2 and libcurl built for mingw-w64, then prometheus-cpp's
# (cmake/windows.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TIDEWIRE_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TIDEWIRE_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TIDEWIRE_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TIDEWIRE_MINGW_HOST}-windres)

# Kept for try_compile and the toolchain's second reading.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TIDEWIRE_MINGW_PREFIX)
set(TIDEWIRE_MINGW_PREFIX "${TIDEWIRE_MINGW_PREFIX}" CACHE PATH
    "Prefixes of the libraries built for mingw-w64 (scripts/windows_deps.sh)")

# Libraries and headers come from mingw's own tree and the prefix; the
# build machine's programs stay usable.
set(CMAKE_FIND_ROOT_PATH /usr/${TIDEWIRE_MINGW_HOST} ${TIDEWIRE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 and later. Boost and fmt are header-only here and come from
# Debian's /usr/include, searched after mingw's own headers so that none of
# the build machine's C library headers wins over mingw's.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -idirafter /usr/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
