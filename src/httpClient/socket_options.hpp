// The outbound clients' calls that the platforms name differently:
// TCP keepalive timings, a look at an idle connection, and the ChatGPT
// client's waits on libcurl's sockets. socket_options_posix.cpp and
// socket_options_windows.cpp implement them; the build chooses one.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

namespace httpClient::sockets {

// TCP keepalive: the first probe after `idleSeconds` without traffic, then
// one every `intervalSeconds`, `probes` of them (Windows sends its own
// number of probes).
void EnableKeepAlive(boost::asio::ip::tcp::socket& socket, int idleSeconds, int intervalSeconds,
                     int probes);

// Whether a connection's peer has neither closed it nor sent anything: the
// socket has nothing to read now (it is never waited for).
bool NothingToRead(boost::asio::ip::tcp::socket& socket);

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Waits until one of libcurl's sockets is readable or writable, on the
// handler's executor. libcurl keeps its socket: a watch never closes it.
class CurlSocketWatch {
 public:
  virtual ~CurlSocketWatch() = default;
  // One wait; the handler runs once, with an error when the socket failed
  // and with operation_aborted when Close came first.
  virtual void Wait(bool read, WaitHandler handler) = 0;
  // Ends the pending waits.
  virtual void Close() = 0;
};

// The watches of one libcurl multi handle's sockets; every call on the
// strand.
class CurlSockets {
 public:
  explicit CurlSockets(const boost::asio::strand<boost::asio::any_io_executor>& strand);
  ~CurlSockets();
  CurlSockets(const CurlSockets&) = delete;
  CurlSockets& operator=(const CurlSockets&) = delete;

  // A watch of socket s, or nullptr when it can't be watched.
  std::unique_ptr<CurlSocketWatch> Watch(curl_socket_t s);

  struct State;  // the platform's

 private:
  std::shared_ptr<State> state_;
};

}  // namespace httpClient::sockets
