// The one translation unit that compiles Asio, Asio's TLS layer and Beast
// (separate compilation: every other unit includes headers only).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
