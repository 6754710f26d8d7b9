// The client for the product's CGI modules: HTTP/1.1 over plain TCP or TLS,
// no proxy, no time limits, a small idle-connection pool per host, and the
// NTLM exchange with all its steps on one connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "httpClient/http_client.hpp"
#include "httpClient/url.hpp"

namespace httpClient {

class CgiClient : public std::enable_shared_from_this<CgiClient> {
 public:
  struct Connection;

  // One connection held for the steps of one request; given back to the
  // pool (when reusable) on destruction.
  class Lease {
   public:
    Lease(std::shared_ptr<CgiClient> client, Url url);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Sends the request on the held connection (connecting first when none
    // is held) and reads the whole answer.
    boost::asio::awaitable<common::Result<Response>> RoundTrip(const Request& request);

   private:
    boost::asio::awaitable<common::Status> Connect();

    std::shared_ptr<CgiClient> client_;
    Url url_;
    std::unique_ptr<Connection> connection_;
    bool reused_ = false;
  };

  static constexpr size_t kMaxIdlePerHost = 2;

  CgiClient(boost::asio::any_io_executor executor,
            std::shared_ptr<boost::asio::ssl::context> tlsContext);
  ~CgiClient();

  // Sends the request as built (no credentials added).
  boost::asio::awaitable<common::Result<Response>> Send(const Request& request);

  // The integrated authentication step: anonymous first, then Basic or
  // NTLM/Negotiate as the server asks, all on one connection.
  boost::asio::awaitable<common::Result<Response>> SendWithIntegratedAuth(Request request,
                                                                          std::string user,
                                                                          std::string password);

 private:
  std::unique_ptr<Connection> TakeIdle(const std::string& key);
  void PutIdle(std::unique_ptr<Connection> connection);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<boost::asio::ssl::context> tlsContext_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

// "Post" for "POST": the method as error texts show it.
std::string MethodForError(std::string_view method);

}  // namespace httpClient
