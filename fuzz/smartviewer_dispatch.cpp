// The smart viewer's message dispatch on sessions without sockets, from
// arbitrary text. Each line is one step:
//   "<n><message>"  session n (a digit, modulo 3) sends the message;
//   "!<n>"          session n ends and a new one takes its place;
//   "?<status> <body>"  the viewer CGI answers so from now on.
// CGI calls never leave the process: the feature's transport answers them
// here. The default answer serves all three commands (user "u1", presenter
// of every meeting, the only participant).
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
#include "smartviewer/feature.hpp"

namespace {

namespace asio = boost::asio;
using testsupport::FakeSession;

struct Cgi {
  int status = 200;
  std::string body =
      R"({"status":"ok","id":"u1","user_type":"user","data_id":"d","presenter_id":"u1",)"
      R"("current_status":"begin","list":{"item":[{"id":"u1"},{"id":7}]}})";
};

// The feature's coroutines, with their arguments copied into the frame (no
// coroutine lambda with captures: g++ 12 mishandles those).
asio::awaitable<void> Message(smartviewer::Feature* feature, integratedServer::SessionPtr session,
                              std::string text) {
  co_await feature->OnMessage(session, std::move(text));
}
asio::awaitable<void> Disconnect(smartviewer::Feature* feature,
                                 integratedServer::SessionPtr session) {
  co_await feature->OnDisconnect(session);
}

// One input. (Kept out of the extern "C" function: g++ gives coroutine
// lambdas inside it clashing names.)
int RunOne(const std::uint8_t* data, std::size_t size) {
  config::Store().Set(config::key::kSvwrCGIURL, "http://127.0.0.1:9/vcviewer.exe");
  asio::io_context io;
  auto cgi = std::make_shared<Cgi>();
  smartviewer::Options options;
  options.transport =
      [cgi](httpClient::Request) -> asio::awaitable<common::Result<httpClient::Response>> {
    co_return httpClient::Response{cgi->status, {}, cgi->body};
  };
  auto feature = std::make_unique<smartviewer::Feature>(std::move(options));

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
    asio::co_spawn(io, Disconnect(feature.get(), s), asio::detached);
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
      std::from_chars(status.data(), status.data() + status.size(), cgi->status);
      cgi->body = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
      continue;
    }
    if (line[0] == '!') {
      auto& s = sessions[(line.size() > 1 ? static_cast<unsigned char>(line[1]) : 0) % 3];
      close(s);
      s = open(port++);
      continue;
    }
    auto& s = sessions[static_cast<unsigned char>(line[0]) % 3];
    asio::co_spawn(io, Message(feature.get(), s, std::string(line.substr(1))), asio::detached);
    drain();
    s->TakeWrites();
  }
  for (auto& s : sessions) close(s);
  sessions = {};
  drain();
  feature.reset();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return RunOne(data, size);
}
