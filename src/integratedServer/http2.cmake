# HTTP/2 on the HTTPS listener (nghttp2), chosen by ALPN.
add_library(http2 STATIC ${CMAKE_CURRENT_LIST_DIR}/http2_connection.cpp)
target_link_libraries(http2 PUBLIC common tls PkgConfig::NGHTTP2)
