# HTTP/2 on the HTTPS listener (nghttp2), chosen by ALPN, on the request
# model it shares with HTTP/1.1 (CMakeLists.txt).
# The TLS stream the HTTPS listener serves on: OpenSSL on the socket's
# descriptor, driven by readiness.
add_library(tls_stream STATIC ${CMAKE_CURRENT_LIST_DIR}/tls_stream.cpp)
target_include_directories(tls_stream PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tls_stream PUBLIC boost_net socket_io OpenSSL::SSL OpenSSL::Crypto)
add_library(http2 STATIC ${CMAKE_CURRENT_LIST_DIR}/http2_connection.cpp)
target_link_libraries(http2
  PUBLIC common tls_stream
  PRIVATE common_helpers request_model server_metrics tls PkgConfig::NGHTTP2)
