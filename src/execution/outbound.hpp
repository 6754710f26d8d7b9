// The outbound clients of one server: the CGI client and the ChatGPT
// client, made on the io_context that the server is to run (its options'
// `context`) and handed to its features as transports.
//
//   auto outbound = execution::OutboundFromConfig(settings, serverOptions.tls);
//   if (!outbound) return outbound.error();
//   serverOptions.context = outbound->context;
//   meeting.transport = outbound->Cgi();
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "common/result.hpp"
#include "common/tls.hpp"
#include "config/config.hpp"
#include "httpClient/cgi_client.hpp"
#include "httpClient/gpt_client.hpp"
#include "httpClient/http_client.hpp"

namespace execution {

struct Outbound {
  std::shared_ptr<boost::asio::io_context> context;
  // Null when it can't be made with its TLS set-up (the server's Run then
  // fails at its own TLS step, before serving).
  std::shared_ptr<httpClient::CgiClient> cgi;
  std::shared_ptr<httpClient::GptClient> gpt;

  httpClient::Transport Cgi() const { return httpClient::CgiTransport(cgi); }
  httpClient::Transport Gpt() const { return httpClient::GptTransport(gpt); }
};

// Both clients on a new io_context.
Outbound MakeOutbound(httpClient::CgiOptions cgi = {}, httpClient::GptOptions gpt = {});

// The ChatGPT client's options from the settings (GptOptionsFromConfig);
// fails with "failed in chatGPT-related setup, please check the
// chatgpt-related configuration items in rserver.conf again. error:[...]".
common::Result<httpClient::GptOptions> GptClientOptions(const config::Config& settings);

// Both clients from the settings, the CGI client with the TLS set-up of the
// server's mode; fails as GptClientOptions does.
common::Result<Outbound> OutboundFromConfig(const config::Config& settings,
                                            const common::tls::TlsSetup& tls);

}  // namespace execution
