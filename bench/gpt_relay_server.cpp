// The server side of the chat relay benchmark: the real integrated server
// with the real GPT collaboration feature on 127.0.0.1, a port the system
// chooses, one io thread per core (as tidewire runs).
//
//   gpt_relay_server <nodeWebhookURL>
//
// The GPT link CGI is the "vcgptlink.exe" beside the given webhook URL.
// Prints "port <n>" once it listens, then serves until standard input
// closes (the benchmark holds the other end of it).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "execution/outbound.hpp"
#include "gptcollaboration/feature.hpp"
#include "test_server.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gpt_relay_server <nodeWebhookURL>\n");
    return 2;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
  execution::Outbound outbound = execution::MakeOutbound();
  gptcollaboration::Options options;
  options.authDeadline = std::chrono::seconds(120);
  options.gpt = outbound.Gpt();
  options.cgi = outbound.Cgi();
  options.webhookURL = argv[1];
  testsupport::TestServerOptions serverOptions;
  serverOptions.features.gptCollaboration = std::make_shared<gptcollaboration::Feature>(options);
  serverOptions.threads = 0;  // one per core
  serverOptions.context = outbound.context;
  testsupport::TestServer server(std::move(serverOptions));
  if (common::Status started = server.Start(); !started) {
    std::fprintf(stderr, "server: %s\n", started.error().text.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  (void)server.Stop();
  return 0;
}
