/*
 * Builds the CGI and ChatGPT clients on one new io_context, which nothing here runs.
 * OutboundFromConfig reads the ChatGPT options first, so a bad setting returns its error before a
 * context or client is made.
 */
#include "execution/outbound.hpp"

#include <fmt/format.h>

#include "execution/settings.hpp"

namespace execution {

Outbound MakeOutbound(httpClient::CgiOptions cgi, httpClient::GptOptions gpt) {
  Outbound outbound;
  outbound.context = std::make_shared<boost::asio::io_context>();
  auto executor = outbound.context->get_executor();
  // A failure isn't reported here: outbound.cgi stays null and the ChatGPT client is still made.
  if (auto client = httpClient::MakeCgiClient(executor, std::move(cgi))) outbound.cgi = *client;
  outbound.gpt = std::make_shared<httpClient::GptClient>(executor, std::move(gpt));
  return outbound;
}

common::Result<httpClient::GptOptions> GptClientOptions(const config::Config& settings) {
  auto options = GptOptionsFromConfig(settings);
  // Only the text of the first error is carried on, not its code.
  if (!options)
    return common::Error(fmt::format(
        "failed in chatGPT-related setup, please check the chatgpt-related configuration items "
        "in rserver.conf again. error:[{}]",
        options.error().text));
  return options;
}

common::Result<Outbound> OutboundFromConfig(const config::Config& settings,
                                            const common::tls::TlsSetup& tls) {
  auto gpt = GptClientOptions(settings);
  if (!gpt) return gpt.error();
  return MakeOutbound(CgiOptionsFromConfig(settings, tls), std::move(*gpt));
}

}  // namespace execution
