#include "execution/serve.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "httpClient/http_client.hpp"
#include "integratedServer/ports.hpp"

namespace execution {

common::Status Serve(integratedServer::IntegratedServer& server) {
  httpClient::SetUpHttpClient(server.Executor());
  if (common::Status gpt = httpClient::SetUpHttpClientForGPT(server.Executor()); !gpt)
    return common::Error(fmt::format(
        "failed in chatGPT-related setup, please check the chatgpt-related configuration items "
        "in rserver.conf again. error:[{}]",
        gpt.error().text));

  // The store keeps the loaded URL; every port tried is formed from it.
  const std::string rserverURL = config::Get(config::key::kRserverURL);
  bool writeBack = !config::Get(config::key::kPortRange).empty() && !rserverURL.empty();
  auto writePort = [&](long long port) -> common::Status {
    if (!writeBack) return common::Ok();
    common::Status written =
        config::Config::Write(config::Get(config::key::kConfigPath), "=", config::key::kRserverURL,
                              integratedServer::URLWithPort(rserverURL, port));
    if (!written)
      return common::Error(
          "configuration file update error during automatic port assignment.\nerror: " +
              written.error().text,
          written.error().code);
    return common::Ok();
  };
  return server.Run(writePort);
}

}  // namespace execution
