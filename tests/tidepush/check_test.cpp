// `tidepush check` with the real binary against the loopback token and FCM
// stand-ins: the credential, the endpoints, an access token and a
// validate-only message, each failure on its own line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "common/json.hpp"
#include "fcm_standin.hpp"
#include "oauth_jwt.hpp"
#include "raw_socket.hpp"
#include "run_helper.hpp"
#include "slow_server.hpp"

namespace {

using namespace tidepush_test;
using support::FcmStandIn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char* const kBinary =
    std::getenv("TIDEPUSH_BINARY") ? std::getenv("TIDEPUSH_BINARY") : TIDEPUSH_BINARY;

class TidepushCheck : public ::testing::Test {
 protected:
  TidepushCheck() : standIn_(support::TestKey::Get().key) {
    credential_ = dir_ / "service-account.json";
    WriteFile(credential_, support::CredentialJson(standIn_.TokenUri(), "test-project"), 0600);
  }

  RunResult Check(std::map<std::string, std::string> env = {},
                  std::vector<std::string> extra = {}) {
    env.emplace("GOOGLE_APPLICATION_CREDENTIALS", credential_);
    env.emplace("TIDEPUSH_FCM_ENDPOINT", standIn_.BaseUrl());
    env.emplace("NO_PROXY", "*");
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(kBinary, args, env);
  }

  ScratchDir dir_;
  FcmStandIn standIn_;
  std::string credential_;
};

TEST_F(TidepushCheck, AWorkingSetUpPassesWithAValidateOnlyMessageThatNeedsNoDevice) {
  RunResult r = Check();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(
      Lines(r.out),
      ElementsAre("ok   credential: " + credential_ +
                      " (GOOGLE_APPLICATION_CREDENTIALS): project test-project, account "
                      "tidepush-test@test-project.iam.gserviceaccount.com",
                  "ok   endpoints: tokens from " + standIn_.TokenUri() + ", messages to " +
                      standIn_.BaseUrl(),
                  "ok   access token: issued by " + standIn_.TokenUri(),
                  "ok   FCM: " + standIn_.BaseUrl() +
                      " accepted a validate-only message to the topic \"tidepush-check\" (nothing "
                      "delivered)",
                  "ok   check: 4 passed"));

  ASSERT_EQ(standIn_.TokenRequests().size(), 1u);
  EXPECT_TRUE(standIn_.TokenRequests()[0].signatureValid);
  auto sends = standIn_.Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].method, "POST");
  EXPECT_EQ(sends[0].target, "/v1/projects/test-project/messages:send");
  EXPECT_EQ(sends[0].authorization, "Bearer " + standIn_.IssuedTokens().at(0));
  auto body = common::json::DecodeObject(sends[0].body);
  ASSERT_TRUE(body.ok()) << sends[0].body;
  ASSERT_TRUE(body->contains("validate_only"));
  EXPECT_TRUE(body->at("validate_only").as_bool());
  EXPECT_EQ(sends[0].token, "");  // no device token: a topic
  EXPECT_EQ(std::string(sends[0].message.at("topic").as_string()), "tidepush-check");
  // The access token never reaches the output.
  EXPECT_THAT(r.out, Not(HasSubstr(standIn_.IssuedTokens().at(0))));
}

TEST_F(TidepushCheck, EachFailureIsNamedAndTheChecksAfterItAreNotTried) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::map<std::string, std::string> env;
    std::string line;  // the first FAIL line
    std::size_t sends;
  };
  std::string other = dir_ / "other.json";
  std::vector<Case> cases = {
      {"no credential file",
       [] {},
       {{"GOOGLE_APPLICATION_CREDENTIALS", dir_ / "missing.json"}},
       "FAIL credential: service-account credential: open " + (dir_ / "missing.json") +
           ": No such file or directory (GOOGLE_APPLICATION_CREDENTIALS)",
       0},
      {"not a service account",
       [&] { WriteFile(other, R"({"type":"authorized_user","project_id":"p"})", 0600); },
       {{"GOOGLE_APPLICATION_CREDENTIALS", other}},
       "FAIL credential: service-account credential: \"type\" is not \"service_account\": " + other,
       0},
      {"a plain endpoint elsewhere",
       [] {},
       {{"TIDEPUSH_FCM_ENDPOINT", "http://fcm.example.com"}},
       "FAIL endpoints: TIDEPUSH_FCM_ENDPOINT [http://fcm.example.com] is refused: plain http://",
       0},
      {"token refused",
       [&] { standIn_.RejectTokenRequestsFrom(1); },
       {},
       "FAIL access token: oauth2: token endpoint answered HTTP 400: invalid_grant (rejected by "
       "the stand-in)",
       0},
      {"message refused",
       [&] {
         standIn_.RejectTokenRequestsFrom(0);
         standIn_.SetSendBehaviour([](const support::SendRecord&) {
           return support::FcmErrorReply(403, "PERMISSION_DENIED", "SENDER_ID_MISMATCH");
         });
       },
       {},
       "FAIL FCM: " + standIn_.BaseUrl() +
           " refused a validate-only message to the topic \"tidepush-check\": fcm: HTTP 403 "
           "PERMISSION_DENIED: stand-in failure",
       1},
      {"service unavailable, not retried",
       [&] {
         standIn_.SetSendBehaviour([](const support::SendRecord&) {
           return support::FcmErrorReply(503, "UNAVAILABLE", "UNAVAILABLE");
         });
       },
       {},
       "FAIL FCM: " + standIn_.BaseUrl() +
           " refused a validate-only message to the topic \"tidepush-check\": fcm: HTTP 503 "
           "UNAVAILABLE",
       1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = standIn_.Sends().size();
    c.arrange();
    RunResult r = Check(c.env);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    std::vector<std::string> lines = Lines(r.out);
    std::vector<std::string> failed;
    for (const auto& line : lines)
      if (line.rfind("FAIL ", 0) == 0 && line.rfind("FAIL check:", 0) != 0) failed.push_back(line);
    ASSERT_EQ(failed.size(), 1u) << r.out;
    EXPECT_THAT(failed[0], StartsWith(c.line));
    EXPECT_THAT(lines.back(), StartsWith("FAIL check: 1 failed"));
    EXPECT_EQ(standIn_.Sends().size() - before, c.sends);
  }
}

TEST_F(TidepushCheck, AnFcmEndpointThatDoesNotAnswerFails) {
  std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  RunResult r = Check({{"TIDEPUSH_FCM_ENDPOINT", closed}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("FAIL FCM: " + closed +
                               " refused a validate-only message to the topic \"tidepush-check\": "
                               "fcm: request failed: "));
}

TEST_F(TidepushCheck, OverTlsWithHttp2AsTheServiceSpeaksIt) {
  FcmStandIn tls(support::TestKey::Get().key, FcmStandIn::Transport::kTlsHttp2);
  WriteFile(credential_, support::CredentialJson(tls.TokenUri(), "test-project"), 0600);
  RunResult r = Check({{"TIDEPUSH_FCM_ENDPOINT", tls.BaseUrl()},
                       {"TIDEPUSH_CA_FILE", support::Certificates().caFile}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(tls.Sends().size(), 1u);
  EXPECT_THAT(tls.AlpnProtocols(), ::testing::Each("h2"));
}

TEST_F(TidepushCheck, ArgumentsAfterCheckAreRejected) {
  RunResult r = Check({}, {"-f", "x"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, HasSubstr("unexpected argument: -f"));
  EXPECT_THAT(r.err, HasSubstr("Usage: tidepush check"));
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(standIn_.TokenRequests().empty());
  r = Check({}, {"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.err, HasSubstr("Usage: tidepush check"));
}

}  // namespace
