// The push sender's parts on their own: option parsing, file names,
// priorities and APNs headers, message bodies, service answers, JWTs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/text.hpp"
#include "oauth_jwt.hpp"
#include "run_helper.hpp"
#include "tidepush/access_token.hpp"
#include "tidepush/credential.hpp"
#include "tidepush/fcm_client.hpp"
#include "tidepush/files.hpp"
#include "tidepush/follow_up.hpp"
#include "tidepush/jwt.hpp"
#include "tidepush/options.hpp"
#include "tidepush/push.hpp"

namespace {

using namespace tidepush;
using ::testing::HasSubstr;

TEST(TidepushOptions, AcceptsBothDashFormsAndBothValueForms) {
  auto parsed = ParseOptions({"-f", "a_tokens.json", "--l=/var/log/push.log",
                              "-failedTokens=", "--failedExec", "-dash-value"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  EXPECT_EQ(parsed->f, "a_tokens.json");
  EXPECT_EQ(parsed->l, "/var/log/push.log");
  EXPECT_EQ(parsed->failedTokens, "");
  EXPECT_EQ(parsed->failedExec, "-dash-value");  // the next argument is the value
  EXPECT_FALSE(parsed->help);

  auto later = ParseOptions({"-f", "one", "-f=two", "-l=x=y"});
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->f, "two");
  EXPECT_EQ(later->l, "x=y");

  auto help = ParseOptions({"-f", "x", "--help"});
  ASSERT_TRUE(help.ok());
  EXPECT_TRUE(help->help);
}

TEST(TidepushOptions, RejectsEverythingElse) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-F", "x"}, "flag provided but not defined: -F"},
      {{"-failedtokens", "x"}, "flag provided but not defined: -failedtokens"},
      {{"-l"}, "flag needs an argument: -l"},
      {{"x"}, "unexpected argument: x"},
      {{"-"}, "unexpected argument: -"},
      {{"--"}, "bad flag syntax: --"},
      {{"---l", "x"}, "bad flag syntax: ---l"},
      {{"-h=1"}, "flag does not take a value: -h"},
  };
  for (const auto& [args, text] : cases) {
    auto parsed = ParseOptions(args);
    ASSERT_FALSE(parsed.ok()) << args.front();
    EXPECT_EQ(parsed.error().text, text);
  }
}

TEST(TidepushFiles, MessageFilePathReplacesTheFirstTokensMark) {
  EXPECT_EQ(MessageFilePath("/spool/push_tokens.json", "ja"), "/spool/push_ja.json");
  EXPECT_EQ(MessageFilePath("/a_tokens/push_tokens.json", "ja"), "/a_ja/push_tokens.json");
  EXPECT_EQ(MessageFilePath("push_tokens_tokens", "zh-TW"), "push_zh-TW_tokens");
  EXPECT_EQ(MessageFilePath("/spool/push.json", "ja"), "/spool/push.json");
  EXPECT_EQ(MessageFilePath("/spool/push_token.json", "ja"), "/spool/push_token.json");
}

TEST(TidepushFiles, OnlyPlainLanguageTagsMayNameAFile) {
  for (const char* ok : {"ja", "en-US", "zh_Hant", "x1"}) EXPECT_TRUE(IsPlainLanguageTag(ok)) << ok;
  for (const char* bad : {"", "..", "../ja", "ja/..", "a b", "ja.json", "ja\n", "日本"}) {
    EXPECT_FALSE(IsPlainLanguageTag(bad)) << bad;
  }
}

TEST(TidepushFiles, ProxyPasswordsAreMaskedInTheLog) {
  EXPECT_EQ(ProxyForLog(""), "");
  EXPECT_EQ(ProxyForLog("http://proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(ProxyForLog("http://user@proxy:3128"), "http://user@proxy:3128");
  EXPECT_EQ(ProxyForLog("http://user:pw@proxy:3128/"), "http://user:***@proxy:3128/");
  EXPECT_EQ(ProxyForLog("user:p@ss@proxy:3128"), "user:***@proxy:3128");
  EXPECT_EQ(ProxyForLog("http://proxy:3128/a@b"), "http://proxy:3128/a@b");
}

TEST(TidepushFiles, OpenFilePathCreatesDirectoriesAndAppends) {
  tidepush_test::ScratchDir dir;
  mode_t old = umask(022);
  std::string path = dir / "a/b/c/log.txt";
  ASSERT_TRUE(OpenFilePath(path).ok());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
  ASSERT_TRUE(OutFailedTokens(path, {"t1", "t2"}).ok());
  ASSERT_TRUE(OutFailedTokens(path, {"t3"}).ok());
  EXPECT_EQ(tidepush_test::ReadFile(path), "t1\nt2\nt3\n");

  tidepush_test::WriteFile(dir / "file", "x");
  auto blocked = OpenFilePath(dir / "file/log.txt");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text, "open " + (dir / "file/log.txt") + ": Not a directory");
}

TEST(TidepushFiles, TokenFileKeepsLanguagesInFileOrder) {
  tidepush_test::ScratchDir dir;
  tidepush_test::WriteFile(
      dir / "t.json",
      R"({"data":{"type":"x","id":"1"},"token":{"zz":["a","b"],"aa":[],"mm":null},"x":5})");
  PushToken token;
  ASSERT_TRUE(GetJsonToken(dir / "t.json", token).ok());
  EXPECT_EQ(token.Data, (std::map<std::string, std::string>{{"type", "x"}, {"id", "1"}}));
  ASSERT_EQ(token.Token.size(), 3u);
  EXPECT_EQ(token.Token[0].first, "zz");
  EXPECT_EQ(token.Token[0].second, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(token.Token[1].first, "aa");
  EXPECT_EQ(token.Token[2].first, "mm");
  EXPECT_TRUE(token.Token[2].second.empty());
}

TEST(TidepushFollowUp, DirectoryOfTheProgram) {
  EXPECT_EQ(DirectoryOf("/opt/app/bin/clean"), "/opt/app/bin");
  EXPECT_EQ(DirectoryOf("bin/clean"), "bin");
  EXPECT_EQ(DirectoryOf("clean"), ".");
  EXPECT_EQ(DirectoryOf("/clean"), "/");
  EXPECT_EQ(DirectoryOf("/opt//clean"), "/opt");
  EXPECT_EQ(FollowUpArguments("/opt/clean", "/tmp/f"),
            (std::vector<std::string>{"/opt/clean", "-h", "/opt", "-cmd", "clean_failed_token",
                                      "-f", "/tmp/f"}));
}

TEST(TidepushPriority, HighForTheListedTypesOnly) {
  const std::vector<std::string> high = {"alarm_todo",
                                         "receive_dm",
                                         "alarm_event",
                                         "safety_mail",
                                         "back_workflow",
                                         "denial_workflow",
                                         "request_workflow",
                                         "denial_information",
                                         "request_information",
                                         "safety_notification",
                                         "denial_workflow_doc_integrate"};
  for (const auto& type : high) EXPECT_EQ(AndroidPriority({{"type", type}}), "high") << type;
  const std::vector<std::string> normal = {"",
                                           "receive_tweet",
                                           "Receive_dm",
                                           "RECEIVE_DM",
                                           "receive_dm ",
                                           " receive_dm",
                                           "receive_d",
                                           "alarm_todos",
                                           "denial_workflow_doc",
                                           "denial_workflow_doc_integrat",
                                           "denial_workflow_doc_integrated",
                                           "safety",
                                           "request_information_x"};
  for (const auto& type : normal) EXPECT_EQ(AndroidPriority({{"type", type}}), "normal") << type;
  EXPECT_EQ(AndroidPriority({}), "normal");
  EXPECT_EQ(AndroidPriority({{"Type", "receive_dm"}}), "normal");
}

TEST(TidepushPriority, ApnsHeadersByType) {
  const std::time_t t = 1700000000;
  using Headers = std::map<std::string, std::string>;
  EXPECT_EQ(GetConfigiOS({{"type", "receive_dm"}}, t).headers,
            (Headers{{"apns-expiration", "1700086400"}}));
  EXPECT_EQ(GetConfigiOS({{"type", "receive_tweet"}}, t).headers,
            (Headers{{"apns-expiration", "1700086400"},
                     {"apns-priority", "5"},
                     {"apns-collapse-id", "receive_tweet"}}));
  EXPECT_EQ(GetConfigiOS({{"type", "receive_tweets"}}, t).headers,
            (Headers{{"apns-expiration", "1700086400"}, {"apns-priority", "5"}}));
  EXPECT_EQ(GetConfigiOS({}, t).headers,
            (Headers{{"apns-expiration", "1700086400"}, {"apns-priority", "5"}}));
  EXPECT_EQ(GetConfigiOS({}, t).sound, "default");
}

TEST(TidepushFcmClient, MessageBodyHasTheFixedMembersInOrder) {
  std::map<std::string, std::string> data = {{"type", "receive_tweet"}, {"url", "/a?b=<c>&d"}};
  MulticastMessage message;
  message.data = &data;
  message.notification = {"Hi \"you\"", ""};
  message.android.priority = "normal";
  message.apns = GetConfigiOS(data, 1700000000);
  EXPECT_EQ(
      MessageBody(message, "tok-1"),
      R"({"message":{"token":"tok-1","data":{"type":"receive_tweet","url":"/a?b=\u003cc\u003e\u0026d"},)"
      R"("notification":{"title":"Hi \"you\"","body":""},"android":{"ttl":"86400s","priority":"normal"},)"
      R"("apns":{"headers":{"apns-collapse-id":"receive_tweet","apns-expiration":"1700086400",)"
      R"("apns-priority":"5"},"payload":{"aps":{"sound":"default"}}}}})");
}

TEST(TidepushFcmClient, ReadsTheMessagingErrorCodeFromTheDetails) {
  auto reply = [](long status, std::string body) {
    HttpReply r;
    r.transferred = true;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  auto ok = ReadSendResponse(reply(200, R"({"name":"projects/p/messages/1"})"));
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.messageId, "projects/p/messages/1");

  auto gone = ReadSendResponse(reply(
      404,
      R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND","details":[)"
      R"({"@type":"type.googleapis.com/google.rpc.BadRequest"},)"
      R"({"@type":"type.googleapis.com/google.firebase.fcm.v1.FcmError","errorCode":"UNREGISTERED"}]}})"));
  EXPECT_FALSE(gone.success);
  EXPECT_EQ(gone.errorCode, "UNREGISTERED");
  EXPECT_EQ(gone.error, "fcm: HTTP 404 NOT_FOUND: Requested entity was not found.");

  // NOT_FOUND alone carries no messaging error code.
  EXPECT_EQ(
      ReadSendResponse(reply(404, R"({"error":{"code":404,"status":"NOT_FOUND"}})")).errorCode, "");
  EXPECT_EQ(ReadSendResponse(reply(502, "<html>bad gateway</html>")).error, "fcm: HTTP 502");
  HttpReply broken;
  broken.failure = "Empty reply from server";
  EXPECT_EQ(ReadSendResponse(broken).error, "fcm: request failed: Empty reply from server");
}

// Failures of the transport or the service, as opposed to the token's own,
// and the names they are counted under in the run's summary.
TEST(TidepushFcmClient, ServiceFailuresAreToldFromTokenFailures) {
  struct Case {
    bool answered;
    long status;
    std::string code;
    bool service;
    std::string key;
  };
  const Case cases[] = {
      {false, 0, "", true, "NO_RESPONSE"},
      {true, 401, "THIRD_PARTY_AUTH_ERROR", true, "THIRD_PARTY_AUTH_ERROR"},
      {true, 401, "", true, "HTTP_401"},
      {true, 403, "", true, "HTTP_403"},
      {true, 429, "QUOTA_EXCEEDED", true, "QUOTA_EXCEEDED"},
      {true, 503, "UNAVAILABLE", true, "UNAVAILABLE"},
      {true, 500, "INTERNAL", true, "INTERNAL"},
      {true, 502, "", true, "HTTP_502"},
      {true, 404, "UNREGISTERED", false, "UNREGISTERED"},
      {true, 400, "INVALID_ARGUMENT", false, "INVALID_ARGUMENT"},
      {true, 403, "SENDER_ID_MISMATCH", false, "SENDER_ID_MISMATCH"},
      {true, 404, "", false, "HTTP_404"},
  };
  for (const Case& c : cases) {
    SendResponse r;
    r.answered = c.answered;
    r.status = c.status;
    r.errorCode = c.code;
    EXPECT_EQ(IsServiceFailure(r), c.service) << c.status << " " << c.code;
    EXPECT_EQ(FailureKey(r), c.key) << c.status << " " << c.code;
  }
  SendResponse delivered;
  delivered.success = delivered.answered = true;
  delivered.status = 200;
  EXPECT_FALSE(IsServiceFailure(delivered));
}

// Bearer credentials go out over https, or over plain http to loopback only.
TEST(TidepushFcmClient, PlainHttpEndpointsOnlyOnLoopback) {
  for (const char* url : {"https://fcm.googleapis.com", "https://10.0.0.1:8443/x",
                          "http://127.0.0.1:8080", "http://127.1.2.3", "http://[::1]:9000/",
                          "http://localhost:80", "http://LOCALHOST", "http://user@127.0.0.1:1"})
    EXPECT_TRUE(CheckEndpoint(url, "TIDEPUSH_FCM_ENDPOINT").ok()) << url;
  for (const char* url :
       {"http://fcm.googleapis.com", "http://10.0.0.1:8080", "http://127.0.0.1.example.com",
        "http://[::ffff:10.0.0.1]", "http://localhost.example.com", "http://127.0.0.1@evil.example",
        "ftp://127.0.0.1", "fcm.googleapis.com", ""}) {
    auto checked = CheckEndpoint(url, "TIDEPUSH_FCM_ENDPOINT");
    ASSERT_FALSE(checked.ok()) << url;
    EXPECT_THAT(checked.error().text, ::testing::StartsWith(std::string("TIDEPUSH_FCM_ENDPOINT [") +
                                                            url + "] is refused"));
  }
  EXPECT_THAT(CheckEndpoint("http://fcm.example.com", "TIDEPUSH_FCM_ENDPOINT").error().text,
              HasSubstr("plain http:// is accepted only for a loopback address"));
}

// "expires_in" may be any number: converting one out of range to seconds
// was undefined, and a time point that far away overflowed.
TEST(TidepushAccessToken, LifetimeOfAnyAnswerStaysWithinADay) {
  struct Case {
    const char* body;
    long long seconds;
  } cases[] = {
      {R"({"access_token":"t","expires_in":3599})", 3599},
      {R"({"access_token":"t"})", 3600},
      {R"({"access_token":"t","expires_in":"3599"})", 3600},
      {R"({"access_token":"t","expires_in":1e300})", 86400},
      {R"({"access_token":"t","expires_in":-1e300})", 0},
      {R"({"access_token":"t","expires_in":9223372036854775808})", 86400},
      {R"({"access_token":"t","expires_in":0.5})", 0},
  };
  for (const Case& c : cases) {
    auto answer = ParseTokenAnswer(c.body);
    ASSERT_TRUE(answer.ok()) << c.body;
    EXPECT_EQ(answer->token, "t");
    EXPECT_EQ(answer->lifetime.count(), c.seconds) << c.body;
  }
  EXPECT_EQ(ParseTokenAnswer(R"({"access_token":""})").error().text,
            "oauth2: token endpoint answer holds no access_token");
}

TEST(TidepushJwt, Base64UrlHasNoPadding) {
  EXPECT_EQ(common::Base64UrlEncode(""), "");
  EXPECT_EQ(common::Base64UrlEncode("f"), "Zg");
  EXPECT_EQ(common::Base64UrlEncode("fo"), "Zm8");
  EXPECT_EQ(common::Base64UrlEncode("foo"), "Zm9v");
  EXPECT_EQ(common::Base64UrlEncode("foob"), "Zm9vYg");
  EXPECT_EQ(common::Base64UrlEncode("\xfb\xff\xfe"), "-__-");
}

TEST(TidepushJwt, AssertionIsSignedWithTheAccountKey) {
  auto account = ParseServiceAccount(support::CredentialJson("http://127.0.0.1:1/token", "p"));
  ASSERT_TRUE(account.ok()) << account.error().text;
  EXPECT_EQ(account->clientEmail, "tidepush-test@test-project.iam.gserviceaccount.com");
  std::string claims = AssertionClaims(*account, 1700000000);
  EXPECT_EQ(
      claims,
      R"({"iss":"tidepush-test@test-project.iam.gserviceaccount.com",)"
      R"("scope":"https://www.googleapis.com/auth/firebase.messaging","aud":"http://127.0.0.1:1/token",)"
      R"("exp":1700003600,"iat":1700000000})");
  auto jwt = SignRs256(R"({"alg":"RS256","typ":"JWT"})", claims, account->key.get());
  ASSERT_TRUE(jwt.ok());
  auto check = support::VerifyRs256Jwt(*jwt, support::TestKey::Get().key);
  EXPECT_TRUE(check.wellFormed);
  EXPECT_TRUE(check.signatureValid);

  // A changed claim no longer verifies.
  std::string tampered = *jwt;
  tampered[tampered.find('.') + 5] ^= 1;
  EXPECT_FALSE(support::VerifyRs256Jwt(tampered, support::TestKey::Get().key).signatureValid);
}

TEST(TidepushCredential, RejectsUnusableAccountsWithoutShowingTheKey) {
  EXPECT_FALSE(ParseServiceAccount("[]").ok());
  auto notRsa = ParseServiceAccount(
      R"({"type":"service_account","project_id":"p","client_email":"e","token_uri":"u",)"
      R"("private_key":"-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIEbXz0m7Lb5c0aJrD2SkpBNZ9l2mmdM2ZWWm3C09Sx5P\n-----END PRIVATE KEY-----\n"})");
  ASSERT_FALSE(notRsa.ok());
  EXPECT_EQ(notRsa.error().text, "service-account credential: \"private_key\" is not an RSA key");
  auto noUri =
      ParseServiceAccount(R"({"type":"service_account","project_id":"p","client_email":"e"})");
  ASSERT_FALSE(noUri.ok());
  EXPECT_THAT(noUri.error().text, HasSubstr("\"token_uri\" is missing"));
}

}  // namespace
