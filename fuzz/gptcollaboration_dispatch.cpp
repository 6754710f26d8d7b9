// GPT collaboration's message dispatch on sessions without sockets, and the
// reading of chat requests, from arbitrary text. Each line is one step:
//   "<n><message>"  session n (a byte, modulo 3) sends the message;
//   "!<n>"          session n ends and a new one takes its place;
//   "#<body>"       a POST "/gpt-content-send" body: form-unescaped and
//                   decoded as the route does; a request that reads is
//                   answered as its relay task ends (the notice to the
//                   user's pages), without ChatGPT or the GPT link CGI.
#include <array>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/query.hpp"
#include "fake_session.hpp"
#include "gptcollaboration/notice.hpp"
#include "gptcollaboration/types.hpp"
#include "gptcollaboration/websocket_api.hpp"

namespace {

namespace asio = boost::asio;
using testsupport::FakeSession;

// A POST body as OnReceiveRequestToGPT reads it; the relay's end without
// its outbound exchanges.
void ChatRequest(gptcollaboration::Dataset& dataset, std::string_view body) {
  auto text = common::QueryUnescape(body);
  if (!text) return;
  auto decoded = gptcollaboration::DecodeReceivedParameter(*text);
  if (!decoded) return;
  const auto& request = decoded->Data;
  gptcollaboration::SendParametersForGPTRequest parameters;
  parameters.Model = request.Model;
  for (auto it = request.Messages.rbegin(); it != request.Messages.rend(); ++it)
    parameters.Messages.push_back({it->From, it->Content});
  (void)gptcollaboration::EncodeSendParameters(parameters);
  (void)gptcollaboration::Printed(parameters);
  common::json::Object notice;
  notice["action"] = "completed_answer_from_gpt";
  notice["status"] = "ok";
  notice["id"] = request.Model;
  (void)gptcollaboration::ToUser(dataset, request.Session, notice);
}

int RunOne(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  gptcollaboration::Dataset dataset;

  auto drain = [&] {
    io.restart();
    io.poll();
  };
  auto open = [&](unsigned short port) {
    auto s = std::make_shared<FakeSession>(io, "127.0.0.1", port);
    gptcollaboration::OnConnect(s);
    return s;
  };
  auto close = [&](const std::shared_ptr<FakeSession>& s) {
    gptcollaboration::Disconnect(dataset, s);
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
    if (line[0] == '#') {
      ChatRequest(dataset, line.substr(1));
    } else if (line[0] == '!') {
      auto& s = sessions[(line.size() > 1 ? static_cast<unsigned char>(line[1]) : 0) % 3];
      close(s);
      s = open(port++);
    } else {
      gptcollaboration::OnMessageText(dataset, sessions[static_cast<unsigned char>(line[0]) % 3],
                                      line.substr(1));
    }
    drain();
    for (auto& s : sessions) s->TakeWrites();
  }
  for (auto& s : sessions) close(s);
  sessions = {};
  drain();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return RunOne(data, size);
}
