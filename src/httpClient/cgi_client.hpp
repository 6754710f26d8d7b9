// The client for the product's CGI modules: HTTP/1.1 over plain TCP or TLS,
// no proxy, a small idle-connection pool per host, and the NTLM exchange
// with all its steps on one connection.
//
// Time limits: a call that a WebSocket session waits for has none; it ends
// when the session ends (the session cancels the coroutine that made it).
// A call that nothing can cancel (the chat relay's store, a session's
// closing event, a message handled after its session ended, an HTTP route)
// is given up after `CgiOptions::unattendedLimit`, and that is logged.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  // The user and password of the integrated authentication step.
  struct Login {
    std::string user;
    std::string password;
  };

  // `tlsContext` serves https URLs (MakeCgiClient makes it from
  // options.tls).
  CgiClient(boost::asio::any_io_executor executor,
            std::shared_ptr<boost::asio::ssl::context> tlsContext, CgiOptions options = {});
  ~CgiClient();

  const CgiOptions& Options() const { return options_; }

  // Sends a request to the product's web server with the credentials of
  // the options (CgiOptions). A call that a WebSocket session waits for has
  // no time limit and ends with the session; any other is given up after
  // options().unattendedLimit (see Call).
  boost::asio::awaitable<common::Result<Response>> Do(Request request);

  // One call as Do makes it: through the integrated authentication step
  // when `login` is given, else as built. When the calling coroutine has no
  // cancellation slot (nothing can cancel it, so no session waits for it),
  // the call runs within Options().unattendedLimit; past it the call is
  // given up, "error" says so, and the error names the limit.
  boost::asio::awaitable<common::Result<Response>> Call(Request request,
                                                        std::optional<Login> login);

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
  boost::asio::awaitable<common::Result<Response>> Exchange(Request request,
                                                            std::optional<Login> login);
  // In an optional: co_spawn wants a result with a default value.
  boost::asio::awaitable<std::optional<common::Result<Response>>> Bounded(
      Request request, std::optional<Login> login);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<boost::asio::ssl::context> tlsContext_;
  CgiOptions options_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

// The CGI client with the TLS context of options.tls. Fails with the TLS
// set-up's failure, or when the context can't be made.
common::Result<std::shared_ptr<CgiClient>> MakeCgiClient(boost::asio::any_io_executor executor,
                                                         CgiOptions options = {});

// "Post" for "POST": the method as error texts show it.
std::string MethodForError(std::string_view method);

}  // namespace httpClient
