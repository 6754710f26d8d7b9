// The web meeting's message dispatch on sessions without sockets, from
// arbitrary text. Each line is one step:
//   "<n><message>"  session n (a digit, modulo 3) sends the message;
//   "!<n>"          session n ends and a new one takes its place;
//   "?<status> <body>"  the webhook answers so from now on.
// Webhook calls never leave the process: the feature's transport answers
// them here.
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "config/config.hpp"
#include "fake_session.hpp"
#include "webmeeting/feature.hpp"

namespace {

namespace asio = boost::asio;
using testsupport::FakeSession;

struct Webhook {
  int status = 200;
  std::string body = R"({"allowed":true})";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  config::Store().Set(config::key::kNodeWebhookURL, "http://127.0.0.1:9/hook");
  asio::io_context io;
  auto webhook = std::make_shared<Webhook>();
  webmeeting::Options options;
  options.diagnosticAction = "diagnostic";
  options.iceServers = std::make_shared<webmeeting::IceServerConfig>();
  options.transport =
      [webhook](httpClient::Request) -> asio::awaitable<common::Result<httpClient::Response>> {
    co_return httpClient::Response{webhook->status, {}, webhook->body};
  };
  auto feature = std::make_unique<webmeeting::Feature>(std::move(options));

  auto drain = [&] {
    io.restart();
    io.poll();
  };
  auto open = [&](unsigned short port) {
    auto s = std::make_shared<FakeSession>(io, "127.0.0.1", port);
    feature->OnConnect(s);
    return s;
  };
  auto close = [&](const std::shared_ptr<FakeSession>& s) {
    asio::co_spawn(
        io,
        [f = feature.get(), session = integratedServer::SessionPtr(s)]() -> asio::awaitable<void> {
          co_await f->OnDisconnect(session);
        },
        asio::detached);
    drain();
  };

  std::array<std::shared_ptr<FakeSession>, 3> sessions;
  unsigned short port = 40000;
  for (auto& s : sessions) s = open(port++);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    std::size_t eol = input.find('\n');
    std::string_view line = input.substr(0, eol);
    input.remove_prefix(eol == std::string_view::npos ? input.size() : eol + 1);
    if (line.empty()) continue;
    if (line[0] == '?') {
      std::size_t space = line.find(' ');
      std::string_view status = line.substr(1, space == std::string_view::npos ? 0 : space - 1);
      std::from_chars(status.data(), status.data() + status.size(), webhook->status);
      webhook->body = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
      continue;
    }
    if (line[0] == '!') {
      auto& s = sessions[static_cast<unsigned char>(line.size() > 1 ? line[1] : 0) % 3];
      close(s);
      s = open(port++);
      continue;
    }
    // As the server hands a message over: OnMessageNow first, OnMessage
    // for what it declines.
    auto& s = sessions[static_cast<unsigned char>(line[0]) % 3];
    std::string text(line.substr(1));
    if (!feature->OnMessageNow(s, text))
      asio::co_spawn(
          io,
          [f = feature.get(), session = integratedServer::SessionPtr(s), text = std::move(text)]()
              -> asio::awaitable<void> { co_await f->OnMessage(session, text); },
          asio::detached);
    drain();
    s->TakeWrites();
  }
  for (auto& s : sessions) close(s);
  sessions = {};
  drain();
  feature.reset();
  return 0;
}
