// demo_product: the product's web server in miniature, for the demo and the
// browser tests. It reuses tidewire's integrated server for HTTP (plain, or
// TLS with HTTP/2 by ALPN), so its pages travel the way a browser expects.
//
//   demo_product --pages DIR --tidewire URL [--port N] [--listen ADDR]
//                [--cert FILE --key FILE] [--ca FILE] [--gpt-delay-ms N]
//                [--dir DIR]
//
// Prints "demo_product listening on <url>" once it serves; stops on SIGINT
// or SIGTERM.
#include <fmt/format.h>
#include <stdlib.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "config/config.hpp"
#include "execution/settings.hpp"
#include "httpClient/cgi_client.hpp"
#include "httpClient/http_client.hpp"
#include "integratedServer/integrated_server.hpp"
#include "logger/logger.hpp"
#include "product.hpp"

namespace {

int Usage(const std::string& problem) {
  std::cerr << "demo_product: " << problem << "\n"
            << "usage: demo_product --pages DIR --tidewire URL [--port N] [--listen ADDR]\n"
            << "                    [--cert FILE --key FILE] [--ca FILE] [--gpt-delay-ms N]"
               " [--dir DIR]\n";
  return 2;
}

// The server's options are built from a configuration store as tidewire's
// start-up builds them, and the server logs through the named loggers: give
// it both, in a directory of its own.
common::Status Prepare(const std::string& dir, const std::map<std::string, std::string>& pairs) {
  const std::string configPath = dir + "/product.conf", logDir = dir + "/log";
  {
    std::ofstream out(configPath, std::ios::binary);
    for (const auto& [key, value] : pairs) out << key << "=" << value << "\n";
    if (!out) return common::Error("cannot write " + configPath);
  }
  config::Config& store = config::Store();
  config::SetDefaults(store);
  if (common::Status loaded = store.Load(configPath, "="); !loaded) return loaded;
  store.Set(config::key::kConfigPath, configPath);
  store.Set(config::key::kLogDir, logDir);
  config::DeriveValues(store);
  // No "http" logger: its access log would keep the query of every CGI call,
  // and with it the users' request tokens. GET /events tells what arrived.
  for (auto [name, file] : {std::pair{"info", "product.log"}, std::pair{"error", "error.log"},
                            std::pair{"ws", "websocket.log"}}) {
    if (common::Status made = logger::CreateLogger(name, logDir, file, "", ""); !made) return made;
  }
  return common::Ok();
}

// The product's pages and stand-ins: HTTP routes only, no WebSocket
// sessions.
class RoutesOnly : public integratedServer::Feature {
 public:
  explicit RoutesOnly(std::vector<integratedServer::HttpRoute> routes)
      : routes_(std::move(routes)) {}
  integratedServer::WebSocketService WebSocket() const override { return {}; }
  std::vector<integratedServer::HttpRoute> HttpRoutes() override { return routes_; }
  void OnConnect(const integratedServer::SessionPtr&) override {}
  boost::asio::awaitable<void> OnMessage(const integratedServer::SessionPtr&,
                                         std::string) override {
    co_return;
  }
  boost::asio::awaitable<void> OnDisconnect(const integratedServer::SessionPtr&) override {
    co_return;
  }

 private:
  std::vector<integratedServer::HttpRoute> routes_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) return Usage("bad argument: " + name);
    args[name.substr(2)] = argv[++i];
  }
  for (const auto& [name, value] : args)
    if (name != "pages" && name != "tidewire" && name != "port" && name != "listen" &&
        name != "cert" && name != "key" && name != "ca" && name != "gpt-delay-ms" && name != "dir")
      return Usage("unknown option --" + name);
  if (args["pages"].empty() || args["tidewire"].empty())
    return Usage("--pages and --tidewire are required");
  if (args["cert"].empty() != args["key"].empty()) return Usage("--cert and --key go together");

  std::string dir = args["dir"];
  if (dir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "demo-product-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return Usage("cannot create a temporary directory");
    dir = pattern;
  }
  std::filesystem::create_directories(dir);

  std::map<std::string, std::string> pairs{{"nodePort", args["port"].empty() ? "0" : args["port"]}};
  if (!args["cert"].empty()) {
    pairs["nodeSSLCert"] = std::filesystem::absolute(args["cert"]).string();
    pairs["nodeSSLKey"] = std::filesystem::absolute(args["key"]).string();
  }
  if (!args["ca"].empty()) pairs["nodeSSLCa"] = std::filesystem::absolute(args["ca"]).string();
  if (common::Status prepared = Prepare(dir, pairs); !prepared) {
    std::cerr << "demo_product: " << prepared.error().text << "\n";
    return 1;
  }

  integratedServer::IntegratedServerOptions serverOptions =
      execution::ServerOptionsFromConfig(config::Store());
  // The GPT request page posts to tidewire through the CGI client, made on
  // the io_context the server runs.
  serverOptions.context = std::make_shared<boost::asio::io_context>();
  auto cgi = httpClient::MakeCgiClient(
      serverOptions.context->get_executor(),
      execution::CgiOptionsFromConfig(config::Store(), serverOptions.tls));

  demo::ProductOptions options;
  options.pagesDir = args["pages"];
  options.tidewireUrl = args["tidewire"];
  while (!options.tidewireUrl.empty() && options.tidewireUrl.back() == '/')
    options.tidewireUrl.pop_back();
  if (!args["gpt-delay-ms"].empty())
    options.gptDelay = std::chrono::milliseconds(std::stol(args["gpt-delay-ms"]));
  options.tidewire = httpClient::CgiTransport(cgi ? *cgi : nullptr);
  demo::Product product(options);

  const bool tls = !args["cert"].empty();
  const std::string listen = args["listen"].empty() ? "127.0.0.1" : args["listen"];
  serverOptions.threads = 2;
  serverOptions.listenAddress = listen;
  // Nothing to drain: a stop closes everything at once.
  serverOptions.drain.window = std::chrono::seconds(0);
  serverOptions.drain.closing = std::chrono::seconds(1);
  serverOptions.onListening = [&](unsigned short port) {
    std::string host = listen == "0.0.0.0" || listen == "::" ? "127.0.0.1" : listen;
    std::string url = fmt::format("{}://{}:{}", tls ? "https" : "http", host, port);
    product.SetSelfUrl(url);
    std::printf("demo_product listening on %s\n", url.c_str());
  };
  auto routes = product.Routes();
  if (!routes) {
    std::cerr << "demo_product: " << routes.error().text << "\n";
    return 1;
  }
  auto server = integratedServer::IntegratedServer::New(
      {std::make_shared<RoutesOnly>(std::move(*routes))}, serverOptions);
  boost::asio::signal_set signals(server->Executor(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) server->Stop();
  });
  common::Status served = server->Run();
  if (!served) {
    std::cerr << "demo_product: " << served.error().text << "\n";
    return 1;
  }
  return 0;
}
