# TLS set-up: modes, certificate loading, server and client contexts.
add_library(tls STATIC ${CMAKE_CURRENT_LIST_DIR}/tls.cpp)
target_link_libraries(tls PUBLIC common OpenSSL::SSL OpenSSL::Crypto)
