# HTTP/2 serving, talked to by libcurl over TLS on loopback.
tidewire_test(http2_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http2_test.cpp
  LIBS http2 tls support_loopback CURL::libcurl)
