# HTTP/2 on the HTTPS listener (nghttp2), chosen by ALPN. The request model
# (path decoding, answer headers) is shared with HTTP/1.1.
add_library(request_model STATIC ${CMAKE_CURRENT_LIST_DIR}/request_model.cpp)
target_link_libraries(request_model PUBLIC common)
# The TLS stream the HTTPS listener serves on: OpenSSL on the socket's
# descriptor, driven by readiness.
add_library(tls_stream STATIC ${CMAKE_CURRENT_LIST_DIR}/tls_stream.cpp)
target_link_libraries(tls_stream PUBLIC common OpenSSL::SSL OpenSSL::Crypto)
add_library(http2 STATIC ${CMAKE_CURRENT_LIST_DIR}/http2_connection.cpp)
target_link_libraries(http2 PUBLIC common tls tls_stream request_model PkgConfig::NGHTTP2)
