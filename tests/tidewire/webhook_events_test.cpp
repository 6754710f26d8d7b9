// "connection.destroyed" from the real tidewire process to the webhook
// stand-in: the events of pages that close while the product's web server
// refuses all arrive, in order and once each, when it answers again; events
// still owed when the process is killed arrive after the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "binary.hpp"
#include "common/json.hpp"
#include "raw_socket.hpp"
#include "test_server.hpp"
#include "webhook_standin.hpp"
#include "ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_tidewire::Installation;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page's "connect" is admitted with event metadata naming its user;
// every other request (the events) is answered 200.
support::WebhookAnswer Admit(const support::WebhookRequest& request) {
  auto body = common::json::DecodeObject(request.body);
  if (!body.ok() || !body->contains("user_id")) return {};
  return {200, R"({"allowed":true,"event_metadata":{"user":")" +
                   std::string(body->at("user_id").as_string()) + R"("}})"};
}

struct Page {
  std::unique_ptr<testsupport::WsClient> ws;
  std::string user, clientID;
};

class WebhookEventsOfTheProcess : public ::testing::Test {
 protected:
  WebhookEventsOfTheProcess() { hook_.SetResponder(Admit); }

  std::string LogFile(const std::string& name) const { return app_.root() + "/bin/log/" + name; }
  std::string JournalPath() const { return LogFile("webhook-events.journal"); }

  // Starts tidewire and waits until it answers HTTP.
  void StartServer() {
    app_.WriteConfig("nodePort=" + std::to_string(port_) + "\nnodeWebhookURL=" + hook_.Url() +
                     "\nnodeWebhookRetryMax=1\n");
    app_.Start({});
    std::string status;
    for (int i = 0; i < 600 && status.empty() && app_.Running(); ++i) {
      status = testsupport::StatusLine(port_);
      if (status.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_THAT(status, ::testing::StartsWith("HTTP/1.1 ")) << app_.OutputSoFar();
  }

  void Stop() {
    app_.Signal(SIGTERM);
    EXPECT_EQ(app_.Wait().status, 0);
  }

  // A page of meeting "m1" admitted as `user`, with its client id.
  Page Join(const std::string& user) {
    Page page;
    page.user = user;
    auto ws = testsupport::WsClient::Connect(static_cast<unsigned short>(port_), "/signaling",
                                             "echo-protocol");
    EXPECT_TRUE(ws.ok()) << (ws.ok() ? "" : ws.error().text);
    if (!ws.ok()) return page;
    page.ws = std::move(*ws);
    EXPECT_TRUE(
        page.ws
            ->SendText(R"({"action":"connect","connect_id":"m1","user_id":")" + user +
                       R"(","role":"normal","metadata":"{\"session\":\"s\",\"token\":\"t\"}"})")
            .ok());
    // The reply and the page's own join notice, in either order.
    for (int i = 0; i < 2; ++i) {
      auto text = page.ws->ReceiveText();
      EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().text);
      if (!text.ok()) break;
      if (text->find("receive_push") == std::string::npos) continue;
      auto notice = common::json::DecodeObject(*text);
      if (notice.ok()) page.clientID = std::string(notice->at("data").at("client_id").as_string());
    }
    EXPECT_FALSE(page.clientID.empty()) << user;
    return page;
  }

  // Closes the page and waits until its event is in the journal, so that
  // the pages' events are queued in the order they close.
  void Leave(Page& page) {
    ASSERT_TRUE(page.ws && page.ws->Close().ok());
    EXPECT_TRUE(testsupport::WaitFor([&] {
      return ReadFile(JournalPath()).find(page.clientID) != std::string::npos;
    })) << page.user;
  }

  static std::string Event(const Page& page) {
    return R"({"client_id":")" + page.clientID +
           R"(","connect_id":"m1","event_metadata":{"user":")" + page.user +
           R"("},"type":"connection.destroyed"})";
  }

  support::WebhookStandIn hook_;
  Installation app_;
  int port_ = testsupport::FreePort();
};

TEST_F(WebhookEventsOfTheProcess, EventsMeetingARefusingWebServerAllArriveInOrderOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::vector<Page> pages;
  for (int i = 1; i <= 5; ++i) pages.push_back(Join("u" + std::to_string(i)));
  // The web server refuses for 10 s: it closes connections without an
  // answer and answers 503, by turns.
  hook_.RefuseFor(10s);
  std::vector<std::string> expected;
  for (Page& page : pages) {
    Leave(page);
    expected.push_back(Event(page));
  }
  EXPECT_TRUE(hook_.Events().empty());

  ASSERT_TRUE(hook_.WaitForEvents(expected.size(), 25s)) << hook_.Refused() << " refused";
  // Nothing is owed any more: the journal is emptied, and nothing more
  // comes.
  EXPECT_TRUE(testsupport::WaitFor([&] { return ReadFile(JournalPath()).empty(); }))
      << ReadFile(JournalPath());
  EXPECT_THAT(hook_.Events(), ElementsAreArray(expected));
  EXPECT_GE(hook_.Refused(), 2u) << "each way of refusing met at least once";
  EXPECT_THAT(ReadFile(LogFile("error.log")),
              HasSubstr("webhook event not delivered, will retry: "));
  Stop();
}

TEST_F(WebhookEventsOfTheProcess, EventsOwedWhenTheProcessIsKilledArriveAfterTheRestart) {
  hook_.SetResponder([](const support::WebhookRequest& request) {
    if (request.body.find("connection.destroyed") != std::string::npos)
      return support::WebhookAnswer{503, "busy"};
    return Admit(request);
  });
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::vector<Page> pages;
  for (int i = 1; i <= 4; ++i) pages.push_back(Join("u" + std::to_string(i)));
  std::vector<std::string> expected;
  for (Page& page : pages) {
    Leave(page);
    expected.push_back(Event(page));
  }
  auto tried = [&] {
    for (const auto& request : hook_.Requests())
      if (request.body == expected[0]) return true;
    return false;
  };
  ASSERT_TRUE(testsupport::WaitFor(tried)) << "the first event is being tried";
  app_.Signal(SIGKILL);
  EXPECT_EQ(app_.Wait().status, 128 + SIGKILL);
  // As if the kill had come while a record was being written.
  std::ofstream(JournalPath(), std::ios::binary | std::ios::app) << R"(E 99 {"client_id":"tor)";

  hook_.SetResponder(Admit);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(hook_.WaitForEvents(expected.size()));
  EXPECT_TRUE(testsupport::WaitFor([&] { return ReadFile(JournalPath()).empty(); }))
      << ReadFile(JournalPath());
  EXPECT_THAT(hook_.Events(), ElementsAreArray(expected));
  EXPECT_THAT(ReadFile(LogFile("rserver.log")),
              HasSubstr("webhook event journal [" + JournalPath() +
                        "]: 4 owed event(s) read back, sent first."));
  EXPECT_THAT(ReadFile(LogFile("error.log")), HasSubstr("webhook event journal [" + JournalPath() +
                                                        "]: 1 damaged record(s) skipped."));
  Stop();
}

}  // namespace
