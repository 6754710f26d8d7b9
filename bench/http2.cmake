# Loopback HTTP/2 server driven by h2load (bench/http2_load.sh).
add_executable(http2_bench_server ${CMAKE_CURRENT_LIST_DIR}/http2_server.cpp)
target_link_libraries(http2_bench_server PRIVATE http2 tls)
