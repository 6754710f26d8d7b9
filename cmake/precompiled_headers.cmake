# Precompiled headers: Asio, Beast, Boost.JSON, fmt and the standard library
# are parsed once per build instead of once per file (GoogleTest and
# GoogleMock too, for the tests). Parsing them is about a third of a file's
# compile time here, and more in the unoptimised sanitizer builds.
#
# Two headers are made, one for the program's libraries and apps and one for
# tests, stand-ins and benchmarks, each by a target of its own that every
# other target reuses. Each target's own includes stay as they are: the fuzz
# build uses no precompiled header, so a missing include still fails there.

set(TIDEWIRE_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map>
  <memory> <mutex> <optional> <shared_mutex> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/post.hpp> <boost/asio/ssl.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
  <boost/beast/core/flat_buffer.hpp> <boost/beast/http.hpp>
  <boost/json/array.hpp> <boost/json/object.hpp> <boost/json/value.hpp>
  <fmt/format.h>)

# A header is used only where the macros it saw are defined the same way,
# so the definitions that the imported libraries ask of their users are
# given to every target (the pch targets included).
set(pch_definitions "")
foreach(lib Boost::json Boost::container fmt::fmt GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET ${lib})
    get_target_property(defs ${lib} INTERFACE_COMPILE_DEFINITIONS)
    if(defs)
      list(APPEND pch_definitions ${defs})
    endif()
    # GoogleTest gives its one as an option ("-DGTEST_HAS_PTHREAD=1").
    get_target_property(options ${lib} INTERFACE_COMPILE_OPTIONS)
    foreach(o IN LISTS options)
      if(o MATCHES "^-D(.+)$")
        list(APPEND pch_definitions ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endif()
endforeach()
list(REMOVE_DUPLICATES pch_definitions)

file(WRITE ${CMAKE_BINARY_DIR}/pch_empty.cpp "")
add_library(pch_program STATIC ${CMAKE_BINARY_DIR}/pch_empty.cpp)
target_link_libraries(pch_program PRIVATE common)
target_precompile_headers(pch_program PRIVATE ${TIDEWIRE_PCH_HEADERS})
target_compile_definitions(pch_program PRIVATE ${pch_definitions})
add_library(pch_tests STATIC ${CMAKE_BINARY_DIR}/pch_empty.cpp)
target_link_libraries(pch_tests PRIVATE common GTest::gtest GTest::gmock)
target_precompile_headers(pch_tests PRIVATE ${TIDEWIRE_PCH_HEADERS}
  <gtest/gtest.h> <gmock/gmock.h>)
target_compile_definitions(pch_tests PRIVATE ${pch_definitions})
if(WIN32)
  target_compile_options(pch_tests PRIVATE -O1 -g0)  # as the tests (tests/CMakeLists.txt)
endif()

# Every C++ target below `dir` reuses `pch`.
function(tidewire_reuse_pch dir pch)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    # A wide-character program on Windows (-municode) can't use a header
    # precompiled without that option.
    get_target_property(options ${t} COMPILE_OPTIONS)
    if("-municode" IN_LIST options)
      continue()
    endif()
    if(NOT t MATCHES "^(pch_|boost_net$)" AND type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
      target_precompile_headers(${t} REUSE_FROM ${pch})
      target_compile_definitions(${t} PRIVATE ${pch_definitions})
      # Asio's headers, now in every file, name its error categories in
      # static initialisers: the compiled Asio goes with them.
      target_link_libraries(${t} PRIVATE boost_net)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    tidewire_reuse_pch(${d} ${pch})
  endforeach()
endfunction()

foreach(m IN LISTS TIDEWIRE_MODULES)
  tidewire_reuse_pch(${CMAKE_SOURCE_DIR}/src/${m} pch_program)
endforeach()
foreach(app IN LISTS TIDEWIRE_APPS)
  tidewire_reuse_pch(${CMAKE_SOURCE_DIR}/apps/${app} pch_program)
endforeach()
tidewire_reuse_pch(${CMAKE_SOURCE_DIR}/tests pch_tests)
if(TIDEWIRE_BENCH)
  tidewire_reuse_pch(${CMAKE_SOURCE_DIR}/bench pch_tests)
endif()
