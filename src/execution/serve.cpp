#include "execution/serve.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "httpClient/http_client.hpp"
#include "integratedServer/ports.hpp"

namespace execution {

common::Status Serve(integratedServer::IntegratedServer& server, const PortWriteBack& writeBack) {
  httpClient::SetUpHttpClient(server.Executor());
  if (common::Status gpt = httpClient::SetUpHttpClientForGPT(server.Executor()); !gpt)
    return common::Error(fmt::format(
        "failed in chatGPT-related setup, please check the chatgpt-related configuration items "
        "in rserver.conf again. error:[{}]",
        gpt.error().text));

  auto writePort = [&](long long port) -> common::Status {
    if (!writeBack.enabled) return common::Ok();
    common::Status written =
        config::Config::Write(writeBack.configPath, "=", config::key::kRserverURL,
                              integratedServer::URLWithPort(writeBack.rserverURL, port));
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
