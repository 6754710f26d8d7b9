# The libraries of the Windows build (cmake/mingw-w64.cmake), as the same
# targets that the Linux build takes from Debian's packages:
# - Boost.JSON and fmt header-only, from Debian's headers; Boost.JSON is
#   compiled once, in common (src/common/json_impl_windows.cpp);
# - OpenSSL, nghttp2 and libcurl static, from the first prefix of
#   TIDEWIRE_MINGW_PREFIX, prometheus-cpp's core from the second, hiredis's
#   reply reader from the third (scripts/windows_deps.sh);
# - GoogleTest and GoogleMock built here from Debian's sources.
list(LENGTH TIDEWIRE_MINGW_PREFIX prefixes)
if(prefixes EQUAL 3)
  list(GET TIDEWIRE_MINGW_PREFIX 0 prefix)
  list(GET TIDEWIRE_MINGW_PREFIX 1 prometheus)
  list(GET TIDEWIRE_MINGW_PREFIX 2 hiredis)
endif()
if(NOT prefixes EQUAL 3 OR NOT EXISTS ${prefix}/lib/libcurl.a
   OR NOT EXISTS ${prometheus}/lib/libprometheus-cpp-core.a
   OR NOT EXISTS ${hiredis}/lib/libhiredis-reader.a)
  message(FATAL_ERROR "TIDEWIRE_MINGW_PREFIX must name the prefixes that scripts/windows_deps.sh "
                      "prints (now: \"${TIDEWIRE_MINGW_PREFIX}\")")
endif()

# Winsock and Asio's extensions of it, and what OpenSSL and libcurl call.
set(TIDEWIRE_WINDOWS_SYSTEM_LIBS ws2_32 mswsock crypt32 bcrypt advapi32 user32)

add_library(Boost::json INTERFACE IMPORTED)
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
set(Boost_INCLUDE_DIRS "")

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${prefix}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include
  INTERFACE_LINK_LIBRARIES "${TIDEWIRE_WINDOWS_SYSTEM_LIBS}")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${prefix}/lib/libssl.a
  INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

add_library(PkgConfig::NGHTTP2 STATIC IMPORTED)
set_target_properties(PkgConfig::NGHTTP2 PROPERTIES
  IMPORTED_LOCATION ${prefix}/lib/libnghttp2.a
  INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include
  INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)

add_library(prometheus-cpp::core STATIC IMPORTED)
set_target_properties(prometheus-cpp::core PROPERTIES
  IMPORTED_LOCATION ${prometheus}/lib/libprometheus-cpp-core.a
  INTERFACE_INCLUDE_DIRECTORIES ${prometheus}/include)

add_library(hiredis::reader STATIC IMPORTED)
set_target_properties(hiredis::reader PROPERTIES
  IMPORTED_LOCATION ${hiredis}/lib/libhiredis-reader.a
  INTERFACE_INCLUDE_DIRECTORIES ${hiredis}/include)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${prefix}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "PkgConfig::NGHTTP2;OpenSSL::SSL;OpenSSL::Crypto;${TIDEWIRE_WINDOWS_SYSTEM_LIBS}")

# g++ 12 at -O2 takes the inlined copies of std::basic_string's operator+
# for accesses out of bounds, a false alarm of that compiler; the Windows
# code's wide strings meet it (the service layer's registry keys).
add_compile_options(-Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

if(NOT TIDEWIRE_FUZZ)
  # GoogleTest from Debian's sources (package googletest), built with the
  # tests' own flags; not installed anywhere.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(t gtest gmock gtest_main gmock_main)
    # Its sources are not ours to keep free of warnings.
    target_compile_options(${t} PRIVATE -w)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endif()
unset(prefix)
unset(prometheus)
unset(hiredis)
unset(prefixes)
