// The real tidepush binary against loopback stand-ins of the OAuth2 token
// endpoint and the FCM HTTP v1 endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

#include "common/json.hpp"
#include "fcm_standin.hpp"
#include "oauth_jwt.hpp"
#include "run_helper.hpp"
#include "slow_server.hpp"

namespace {

using namespace tidepush_test;
using support::FcmErrorReply;
using support::FcmStandIn;
using support::SendRecord;
using support::StandInReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// TIDEPUSH_BINARY in the environment names another build of the program
// (scripts/wine_test.sh runs some of these tests against tidepush.exe).
const char* const kBinary =
    std::getenv("TIDEPUSH_BINARY") ? std::getenv("TIDEPUSH_BINARY") : TIDEPUSH_BINARY;
constexpr const char* kProject = "test-project";

std::string Str(const common::json::Object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string())
                                                  : "<missing>";
}
const common::json::Object& Obj(const common::json::Object& o, const char* key) {
  static const common::json::Object empty;
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? it->value().get_object() : empty;
}
std::set<std::string> Keys(const common::json::Object& o) {
  std::set<std::string> keys;
  for (const auto& m : o) keys.insert(std::string(m.key()));
  return keys;
}

std::vector<std::string> MakeTokens(const std::string& prefix, int n) {
  std::vector<std::string> tokens;
  for (int i = 0; i < n; ++i) tokens.push_back(prefix + std::to_string(i));
  return tokens;
}

// Command-line handling needs no network.
class TidepushCommandLine : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    return RunProgram(kBinary, args, env);
  }
  ScratchDir dir_;
};

TEST_F(TidepushCommandLine, RejectedCommandLinesExitWithTwoAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {{"-x", "1"}, "flag provided but not defined: -x"},
      {{"--token", "a"}, "flag provided but not defined: -token"},
      {{"-l", dir_ / "log", "-f"}, "flag needs an argument: -f"},
      {{"-l", dir_ / "log", "stray"}, "unexpected argument: stray"},
      {{"---f=a"}, "bad flag syntax: ---f=a"},
      {{"-=a"}, "bad flag syntax: -=a"},
      {{"-help=yes"}, "-help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, HasSubstr(c.diagnostic));
    EXPECT_THAT(r.err, HasSubstr("Usage: tidepush"));
  }
  EXPECT_FALSE(Exists(dir_ / "log"));
}

TEST_F(TidepushCommandLine, HelpPrintsUsageAndExitsWithZero) {
  for (std::string flag : {"-h", "--h", "-help", "--help"}) {
    RunResult r = Run({flag});
    EXPECT_EQ(r.exitCode, 0) << flag;
    EXPECT_THAT(r.err, HasSubstr("-failedExec string")) << flag;
  }
}

TEST_F(TidepushCommandLine, NoOptionsWritesInvalidArgmentToStandardError) {
  RunResult r = Run({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Invalid argment.");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
}

TEST_F(TidepushCommandLine, MissingFailedExecIsLoggedInNewDirectories) {
  std::string log = dir_ / "logs/deeper/push.log";
  // Both option forms: "--name=value" and "-name value".
  RunResult r = Run({"--l=" + log, "-f", "/data/push_tokens.json", "-failedTokens", "/data/failed"},
                    {{"HTTPS_PROXY", "http://proxy.example:3128"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(ReadFile(log),
            "HTTPS_PROXY=http://proxy.example:3128\n"
            "Invalid argment. -f=/data/push_tokens.json -failedTokens=/data/failed-failedExec=\n");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "logs/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);

  // A second entry is appended; an unset proxy shows as nothing; a
  // password inside the proxy address never reaches the log.
  Run({"-l", log});
  Run({"-l", log, "-f="}, {{"HTTPS_PROXY", "http://user:s3cret@proxy.example:3128"}});
  EXPECT_THAT(Lines(ReadFile(log)),
              ElementsAre("HTTPS_PROXY=http://proxy.example:3128",
                          ::testing::StartsWith("Invalid argment. -f=/data"),
                          "HTTPS_PROXY=", "Invalid argment. -f= -failedTokens=-failedExec=",
                          "HTTPS_PROXY=http://user:***@proxy.example:3128",
                          "Invalid argment. -f= -failedTokens=-failedExec="));
}

// A run against the stand-ins in a scratch directory.
class TidepushRun : public ::testing::Test {
 protected:
  TidepushRun() : standIn_(support::TestKey::Get().key) {
    tokenPath_ = dir_ / "spool/push_tokens.json";
    log_ = dir_ / "logs/push.log";
    failed_ = dir_ / "failed/failed_tokens.txt";
    followUp_ = dir_ / "bin/cleanup.sh";
    credential_ = dir_ / "secret/service-account.json";
    WriteFile(credential_, support::CredentialJson(standIn_.TokenUri(), kProject), 0600);
    SetFollowUp("exit 0");
  }

  // The follow-up script records its arguments, one per line, then runs tail.
  void SetFollowUp(const std::string& tail) {
    WriteFile(followUp_,
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                  (dir_ / "followup-args") + "'\n" + tail + "\n",
              0755);
  }
  std::vector<std::string> FollowUpArgs() { return Lines(ReadFile(dir_ / "followup-args")); }

  void WriteTokens(const std::map<std::string, std::string>& data,
                   const std::vector<std::pair<std::string, std::vector<std::string>>>& langs,
                   const std::string& path = "") {
    common::json::Writer w;
    w.BeginObject().Key("data").BeginObject();
    for (const auto& [k, v] : data) w.Member(k, v);
    w.EndObject().Key("token").BeginObject();
    for (const auto& [lang, tokens] : langs) {
      w.Key(lang).BeginArray();
      for (const auto& t : tokens) w.String(t);
      w.EndArray();
    }
    w.EndObject().Member("ignored", 1).EndObject();
    WriteFile(path.empty() ? tokenPath_ : path, w.Str());
  }
  std::string MessagePath(const std::string& lang) {
    return dir_ / ("spool/push_" + lang + ".json");
  }
  void WriteMessage(const std::string& lang, const std::string& title, const std::string& body) {
    WriteFile(MessagePath(lang),
              common::json::Record(
                  {{"notification", common::json::Object{{"title", title}, {"body", body}}}}));
  }

  RunResult Run(std::map<std::string, std::string> extraEnv = {}) {
    std::map<std::string, std::string> env = {
        {"GOOGLE_APPLICATION_CREDENTIALS", credential_},
        {"TIDEPUSH_FCM_ENDPOINT", standIn_.BaseUrl()},
        {"NO_PROXY", "*"},
    };
    for (auto& [k, v] : extraEnv) env[k] = v;
    return RunProgram(
        kBinary, {"-f", tokenPath_, "-l", log_, "-failedTokens", failed_, "-failedExec", followUp_},
        env);
  }

  std::string Log() { return ReadFile(log_); }
  std::string Warnings() { return ReadFile(log_ + ".warn"); }

  ScratchDir dir_;
  FcmStandIn standIn_;
  std::string tokenPath_, log_, failed_, followUp_, credential_;
};

TEST_F(TidepushRun, SendsOneMessagePerTokenWithTheServiceAccountsBearerToken) {
  const std::map<std::string, std::string> data = {
      {"type", "receive_tweet"}, {"id", "42"}, {"link", "/x?a=<b>&c"}};
  WriteTokens(data, {{"ja", {"tok-a", "tok-b", "tok-c"}}, {"en", {"tok-d"}}});
  WriteMessage("ja", "Title ja", "Body ja");
  WriteMessage("en", "Title en", "");
  const long long before = std::time(nullptr);
  RunResult r = Run();
  const long long after = std::time(nullptr);
  ASSERT_EQ(r.exitCode, 0) << r.err << Log();
  EXPECT_EQ(Log(), "");

  // One token request: a JWT-bearer grant signed with the account's key.
  auto grants = standIn_.TokenRequests();
  ASSERT_EQ(grants.size(), 1u);
  const auto& grant = grants[0];
  EXPECT_EQ(grant.contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(grant.grantType, "urn:ietf:params:oauth:grant-type:jwt-bearer");
  ASSERT_TRUE(grant.jwtWellFormed);
  EXPECT_TRUE(grant.signatureValid);
  EXPECT_EQ(Str(grant.header, "alg"), "RS256");
  EXPECT_EQ(Str(grant.header, "kid"), "test-key-1");
  EXPECT_EQ(Str(grant.claims, "iss"), "tidepush-test@test-project.iam.gserviceaccount.com");
  EXPECT_EQ(Str(grant.claims, "scope"), "https://www.googleapis.com/auth/firebase.messaging");
  EXPECT_EQ(Str(grant.claims, "aud"), standIn_.TokenUri());
  ASSERT_TRUE(grant.claims.contains("iat") && grant.claims.contains("exp"));
  double iat = grant.claims.at("iat").as_double(), exp = grant.claims.at("exp").as_double();
  EXPECT_GE(iat, before - 1);
  EXPECT_LE(iat, after + 1);
  EXPECT_EQ(exp - iat, 3600);
  ASSERT_EQ(standIn_.IssuedTokens().size(), 1u);
  const std::string bearer = "Bearer " + standIn_.IssuedTokens()[0];

  auto sends = standIn_.Sends();
  ASSERT_EQ(sends.size(), 4u);
  std::set<std::string> tokens;
  for (const auto& s : sends) {
    SCOPED_TRACE(s.token);
    tokens.insert(s.token);
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, "/v1/projects/test-project/messages:send");
    EXPECT_EQ(s.authorization, bearer);
    EXPECT_THAT(s.contentType, HasSubstr("application/json"));
    ASSERT_TRUE(s.bodyValid) << s.body;
    const auto& m = s.message;
    EXPECT_EQ(Keys(m), (std::set<std::string>{"token", "data", "notification", "android", "apns"}));
    const auto& sentData = Obj(m, "data");
    EXPECT_EQ(sentData.size(), data.size());
    for (const auto& [k, v] : data) EXPECT_EQ(Str(sentData, k.c_str()), v);
    bool ja = s.token != "tok-d";
    EXPECT_EQ(Str(Obj(m, "notification"), "title"), ja ? "Title ja" : "Title en");
    EXPECT_EQ(Str(Obj(m, "notification"), "body"), ja ? "Body ja" : "");
    EXPECT_EQ(Keys(Obj(m, "android")), (std::set<std::string>{"ttl", "priority"}));
    EXPECT_EQ(Str(Obj(m, "android"), "ttl"), "86400s");
    EXPECT_EQ(Str(Obj(m, "android"), "priority"), "normal");
    const auto& headers = Obj(Obj(m, "apns"), "headers");
    EXPECT_EQ(Keys(headers),
              (std::set<std::string>{"apns-expiration", "apns-priority", "apns-collapse-id"}));
    long long expiration = std::stoll(Str(headers, "apns-expiration"));
    EXPECT_GE(expiration, before + 86400);
    EXPECT_LE(expiration, after + 86400);
    EXPECT_EQ(Str(headers, "apns-priority"), "5");
    EXPECT_EQ(Str(headers, "apns-collapse-id"), "receive_tweet");
    EXPECT_EQ(common::json::Encode(Obj(Obj(m, "apns"), "payload")),
              R"({"aps":{"sound":"default"}})");
  }
  EXPECT_EQ(tokens, (std::set<std::string>{"tok-a", "tok-b", "tok-c", "tok-d"}));

  // Everything went out: the input files are gone, the follow-up did not run.
  EXPECT_FALSE(Exists(tokenPath_));
  EXPECT_FALSE(Exists(MessagePath("ja")));
  EXPECT_FALSE(Exists(MessagePath("en")));
  EXPECT_FALSE(Exists(dir_ / "followup-args"));
  EXPECT_FALSE(Exists(failed_));
}

TEST_F(TidepushRun, PriorityAndApnsHeadersFollowTheType) {
  struct Case {
    std::optional<std::string> type;
    std::string priority;
    std::set<std::string> headers;
  };
  const std::vector<Case> cases = {
      {"receive_dm", "high", {"apns-expiration"}},
      {"denial_workflow_doc_integrate", "high", {"apns-expiration"}},
      {"denial_workflow_doc", "normal", {"apns-expiration", "apns-priority"}},
      {"Receive_DM", "normal", {"apns-expiration", "apns-priority"}},
      {std::nullopt, "normal", {"apns-expiration", "apns-priority"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("<no type>"));
    std::map<std::string, std::string> data = {{"k", "v"}};
    if (c.type) data["type"] = *c.type;
    WriteTokens(data, {{"ja", {"tok-" + c.type.value_or("none")}}});
    WriteMessage("ja", "t", "b");
    std::size_t seen = standIn_.Sends().size();
    RunResult r = Run();
    ASSERT_EQ(r.exitCode, 0) << Log();
    auto sends = standIn_.Sends();
    ASSERT_EQ(sends.size(), seen + 1);
    const auto& m = sends.back().message;
    EXPECT_EQ(Str(Obj(m, "android"), "priority"), c.priority);
    EXPECT_EQ(Keys(Obj(Obj(m, "apns"), "headers")), c.headers);
    if (c.headers.count("apns-priority")) {
      EXPECT_EQ(Str(Obj(Obj(m, "apns"), "headers"), "apns-priority"), "5");
    }
    EXPECT_EQ(Obj(m, "data").size(), data.size());
  }
}

TEST_F(TidepushRun, SendsBatchesOfAtMostOneHundredInFlightTogether) {
  auto tokens = MakeTokens("tok", 250);
  WriteTokens({{"type", "alarm_todo"}}, {{"ja", tokens}});
  WriteMessage("ja", "t", "b");
  standIn_.SetSendBehaviour([](const SendRecord&) {
    StandInReply reply;
    reply.delay = std::chrono::milliseconds(500);
    return reply;
  });
  RunResult r = Run();
  ASSERT_EQ(r.exitCode, 0) << Log();
  auto sends = standIn_.Sends();
  ASSERT_EQ(sends.size(), 250u);
  std::set<std::string> sent;
  for (const auto& s : sends) sent.insert(s.token);
  EXPECT_EQ(sent, std::set<std::string>(tokens.begin(), tokens.end()));
  // Batches go one after another: tokens 0..99 before 100..199 before 200..249.
  auto batchOf = [&](const SendRecord& s) { return std::stoi(s.token.substr(3)) / 100; };
  for (std::size_t i = 1; i < sends.size(); ++i)
    EXPECT_LE(batchOf(sends[i - 1]), batchOf(sends[i]));
  // The messages of a batch are in flight together, never more than a batch.
  EXPECT_GT(standIn_.PeakConcurrentSends(), 10);
  EXPECT_LE(standIn_.PeakConcurrentSends(), 100);
  // One access token serves the whole run.
  EXPECT_EQ(standIn_.TokenRequests().size(), 1u);
}

TEST_F(TidepushRun, MaxInFlightKnobLimitsConcurrentSendsAndLosesNone) {
  auto tokens = MakeTokens("tok", 30);
  WriteTokens({{"type", "alarm_todo"}}, {{"ja", tokens}});
  WriteMessage("ja", "t", "b");
  standIn_.SetSendBehaviour([](const SendRecord&) {
    StandInReply reply;
    reply.delay = std::chrono::milliseconds(20);
    return reply;
  });
  RunResult r = Run({{"TIDEPUSH_MAX_IN_FLIGHT", "2"}});
  ASSERT_EQ(r.exitCode, 0) << Log();
  auto sends = standIn_.Sends();
  std::set<std::string> sent;
  for (const auto& s : sends) sent.insert(s.token);
  EXPECT_EQ(sends.size(), 30u);
  EXPECT_EQ(sent, std::set<std::string>(tokens.begin(), tokens.end()));
  EXPECT_EQ(standIn_.PeakConcurrentSends(), 2);
}

TEST_F(TidepushRun, ThirdBatchFailureIsLoggedWithTokenCountAndOffset) {
  // Tokens that live 30 s are renewed before every batch; the third
  // renewal is refused, so the batch at offset 200 can't be sent.
  standIn_.SetTokenLifetime(30);
  standIn_.RejectTokenRequestsFrom(3);
  WriteTokens({{"type", "receive_dm"}}, {{"ja", MakeTokens("tok", 250)}});
  WriteMessage("ja", "t", "b");
  RunResult r = Run();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Log(),
            "HTTPS_PROXY=\nInvalid push message. tokens=250 count=200 Error=oauth2: token endpoint "
            "answered "
            "HTTP 400: invalid_grant (rejected by the stand-in)\n");
  auto sends = standIn_.Sends();
  ASSERT_EQ(sends.size(), 200u);
  EXPECT_EQ(standIn_.TokenRequests().size(), 3u);
  auto issued = standIn_.IssuedTokens();
  ASSERT_EQ(issued.size(), 2u);
  for (const auto& s : sends) {
    int index = std::stoi(s.token.substr(3));
    EXPECT_EQ(s.authorization, "Bearer " + issued[index / 100]) << s.token;
  }
  EXPECT_THAT(Log(), Not(HasSubstr("ya29.")));
  EXPECT_TRUE(Exists(tokenPath_));
  EXPECT_TRUE(Exists(MessagePath("ja")));
  EXPECT_FALSE(Exists(dir_ / "followup-args"));
}

TEST_F(TidepushRun, UnregisteredTokensAreAppendedInBatchOrderAndCleanedUp) {
  auto tokens = MakeTokens("tok", 100);
  WriteFile(failed_, "from-an-earlier-run\n");
  standIn_.SetSendBehaviour([](const SendRecord& s) {
    if (s.token == "tok3") {
      StandInReply reply = FcmErrorReply(404, "NOT_FOUND", "UNREGISTERED");
      reply.delay = std::chrono::milliseconds(300);  // answers last
      return reply;
    }
    if (s.token == "tok57") return FcmErrorReply(404, "NOT_FOUND", "UNREGISTERED");
    if (s.token == "tok10") return FcmErrorReply(400, "INVALID_ARGUMENT", "INVALID_ARGUMENT");
    if (s.token == "tok20") return FcmErrorReply(404, "NOT_FOUND", "");  // no messaging error code
    if (s.token == "tok30") return FcmErrorReply(403, "PERMISSION_DENIED", "SENDER_ID_MISMATCH");
    return StandInReply{};
  });
  WriteTokens({{"type", "receive_dm"}}, {{"ja", tokens}});
  WriteMessage("ja", "t", "b");
  RunResult r = Run();
  ASSERT_EQ(r.exitCode, 0) << Log();
  // One summary line: counts by error code, no tokens.
  EXPECT_EQ(Log(),
            "HTTPS_PROXY=\nPush summary. sent=100 delivered=95 failed=5 HTTP_404=1 "
            "INVALID_ARGUMENT=1 SENDER_ID_MISMATCH=1 UNREGISTERED=2\n");
  EXPECT_EQ(ReadFile(failed_), "from-an-earlier-run\ntok3\ntok57\n");
  EXPECT_THAT(FollowUpArgs(),
              ElementsAre("-h", dir_ / "bin", "-cmd", "clean_failed_token", "-f", failed_));
  // Other failures are final: sent once.
  int tok10 = 0;
  for (const auto& s : standIn_.Sends()) tok10 += s.token == "tok10";
  EXPECT_EQ(tok10, 1);
  EXPECT_FALSE(Exists(tokenPath_));
  EXPECT_FALSE(Exists(MessagePath("ja")));
}

TEST_F(TidepushRun, UnwritableFailedTokenFileFailsTheBatch) {
  WriteFile(dir_ / "failed/plainfile", "x");
  failed_ = dir_ / "failed/plainfile/failed_tokens.txt";
  standIn_.SetSendBehaviour([](const SendRecord& s) {
    return s.token == "tok1" ? FcmErrorReply(404, "NOT_FOUND", "UNREGISTERED") : StandInReply{};
  });
  WriteTokens({}, {{"ja", MakeTokens("tok", 3)}});
  WriteMessage("ja", "t", "b");
  RunResult r = Run();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(Log(), HasSubstr("Invalid push message. tokens=3 count=0 Error=open " + failed_ +
                               ": Not a directory\n"));
  EXPECT_TRUE(Exists(tokenPath_));
  EXPECT_TRUE(Exists(MessagePath("ja")));
}

TEST_F(TidepushRun, FollowUpFailureFailsTheRunAndKeepsTheInputFiles) {
  WriteFile(failed_, "older-token\n");  // tokens of an earlier run still wait
  SetFollowUp("exit 3");
  WriteTokens({}, {{"ja", {"tok-a"}}});
  WriteMessage("ja", "t", "b");
  RunResult r = Run();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Log(), "HTTPS_PROXY=\nInvalid exec. Exec file=" + followUp_ + " Error=exit status 3\n");
  EXPECT_THAT(FollowUpArgs(),
              ElementsAre("-h", dir_ / "bin", "-cmd", "clean_failed_token", "-f", failed_));
  EXPECT_EQ(standIn_.Sends().size(), 1u);
  EXPECT_TRUE(Exists(tokenPath_));
  EXPECT_TRUE(Exists(MessagePath("ja")));

  // A follow-up program that can't be started fails the run the same way.
  followUp_ = dir_ / "bin/missing.sh";
  r = Run();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(Log(), HasSubstr("Invalid exec. Exec file=" + followUp_ + " Error="));
  EXPECT_TRUE(Exists(tokenPath_));
}

TEST_F(TidepushRun, EmptyOrMissingFailedTokenFileDoesNotStartTheFollowUp) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "empty file" : "no file");
    if (present) WriteFile(failed_, "");
    WriteTokens({}, {{"ja", {"tok-a"}}, {"en", {}}});
    WriteMessage("ja", "t", "b");
    WriteMessage("en", "t", "b");
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 0) << Log();
    EXPECT_FALSE(Exists(dir_ / "followup-args"));
    EXPECT_FALSE(Exists(tokenPath_));
    EXPECT_FALSE(Exists(MessagePath("ja")));
    EXPECT_FALSE(Exists(MessagePath("en")));  // read although it had no token
  }
  EXPECT_EQ(standIn_.Sends().size(), 2u);
  EXPECT_EQ(Log(), "");
}

TEST_F(TidepushRun, UndeletableMessageFilesGoToTheWarningLog) {
  // The follow-up program replaces the ja message file by a non-empty
  // directory (which no remove can take away, even as root) and deletes the
  // en message file before tidepush comes to them.
  WriteFile(failed_, "older-token\n");
  SetFollowUp("rm -f '" + MessagePath("ja") + "' '" + MessagePath("en") + "' && mkdir '" +
              MessagePath("ja") + "' && touch '" + MessagePath("ja") + "/busy'");
  WriteTokens({}, {{"ja", {"tok-a"}}, {"en", {"tok-b"}}});
  WriteMessage("ja", "t", "b");
  WriteMessage("en", "t", "b");
  RunResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << Log();
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(Warnings(), "HTTPS_PROXY=\nInvalid delete file. File path=" + MessagePath("ja") +
                            " Error=remove " + MessagePath("ja") +
                            ": Directory not empty\nHTTPS_PROXY=\nInvalid delete file. File path=" +
                            MessagePath("en") + " Error=remove " + MessagePath("en") +
                            ": No such file or directory\n");
  EXPECT_FALSE(Exists(tokenPath_));
}

TEST_F(TidepushRun, MessageFileNamesReplaceTheFirstTokensMark) {
  // The first "_tokens" is in a directory name; the file name's stays.
  tokenPath_ = dir_ / "run_tokens/push_tokens.json";
  WriteTokens({}, {{"ja", {"tok-a"}}});
  WriteFile(dir_ / "run_ja/push_tokens.json", R"({"notification":{"title":"T","body":"B"}})");
  RunResult r = Run();
  ASSERT_EQ(r.exitCode, 0) << Log();
  ASSERT_EQ(standIn_.Sends().size(), 1u);
  EXPECT_EQ(Str(Obj(standIn_.Sends()[0].message, "notification"), "title"), "T");
  EXPECT_FALSE(Exists(dir_ / "run_ja/push_tokens.json"));
  EXPECT_FALSE(Exists(tokenPath_));
}

TEST_F(TidepushRun, PathWithoutTokensMarkReadsTheTokenFileAsMessageFile) {
  tokenPath_ = dir_ / "spool/push.json";
  WriteFile(tokenPath_,
            R"({"data":{"type":"x"},"token":{"ja":["tok-a"]},"notification":{"title":"Same"}})");
  RunResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << Log();
  ASSERT_EQ(standIn_.Sends().size(), 1u);
  EXPECT_EQ(Str(Obj(standIn_.Sends()[0].message, "notification"), "title"), "Same");
  EXPECT_EQ(Str(Obj(standIn_.Sends()[0].message, "notification"), "body"), "");
  // Deleted as the message file first; the token file's own deletion then warns.
  EXPECT_FALSE(Exists(tokenPath_));
  EXPECT_THAT(Warnings(), HasSubstr("Invalid delete file. File path=" + tokenPath_ + " Error="));
}

TEST_F(TidepushRun, ReadFailuresAreLoggedAndKeepTheInputFiles) {
  struct Case {
    std::string name;
    std::string tokenFile;                  // "" = no token file
    std::vector<std::string> messageLangs;  // message files written
    std::string logged;
  };
  const std::string tokenFile = tokenPath_;
  const std::vector<Case> cases = {
      {"token file missing",
       "",
       {},
       "Invalid get token. File Name=" + tokenFile + " Error=open " + tokenFile +
           ": No such file or directory"},
      {"token list of numbers",
       R"({"token":{"ja":[1]}})",
       {},
       "Invalid get token. File Name=" + tokenFile + " Error="},
      {"data member not text",
       R"({"data":{"n":1},"token":{}})",
       {},
       "Invalid get token. File Name="},
      {"not json", "{", {}, "Invalid get token. File Name="},
      {"message file missing",
       R"({"token":{"ja":["t"]}})",
       {},
       "Invalid read message. lang_id=ja Error=open " + MessagePath("ja") +
           ": No such file or directory File Name=" + MessagePath("ja")},
      {"language id with a path",
       R"({"token":{"../x":["t"]}})",
       {},
       "Invalid read message. lang_id=../x Error=language id is not a plain language tag"},
      {"language id empty",
       R"({"token":{"":["t"]}})",
       {},
       "Invalid read message. lang_id= Error=language id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_);
    std::filesystem::remove(tokenPath_);
    if (!c.tokenFile.empty()) WriteFile(tokenPath_, c.tokenFile);
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(Log(), ::testing::StartsWith("HTTPS_PROXY=\n" + c.logged));
    if (!c.tokenFile.empty()) {
      EXPECT_TRUE(Exists(tokenPath_));
    }
  }
  EXPECT_TRUE(standIn_.Sends().empty());
  EXPECT_TRUE(standIn_.TokenRequests().empty());
  EXPECT_FALSE(Exists(dir_ / "x"));
}

TEST_F(TidepushRun, UnusableCredentialFailsBeforeAnythingIsSent) {
  WriteTokens({}, {{"ja", {"tok-a"}}});
  WriteMessage("ja", "t", "b");
  struct Case {
    std::string name;
    std::string credential;  // "" = no file
    std::string error;
  };
  std::string pem = support::TestKey::Get().privateKeyPem;
  const std::vector<Case> cases = {
      {"missing", "", "open " + credential_ + ": No such file or directory"},
      {"not a service account", R"({"type":"authorized_user"})",
       "\"type\" is not \"service_account\""},
      {"no project", support::CredentialJson(standIn_.TokenUri(), ""), "\"project_id\" is missing"},
      {"broken key",
       [&] {
         auto json = support::CredentialJson(standIn_.TokenUri(), kProject);
         auto at = json.find("MII");
         return json.replace(at, 10, "AAAA");
       }(),
       "\"private_key\" is not a PEM private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_);
    std::filesystem::remove(credential_);
    if (!c.credential.empty()) WriteFile(credential_, c.credential);
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(Log(), ::testing::StartsWith("HTTPS_PROXY=\nInvalid get FCM Client. Error="));
    EXPECT_THAT(Log(), HasSubstr(c.error));
    EXPECT_THAT(Log(), Not(HasSubstr("PRIVATE KEY")));
  }
  EXPECT_TRUE(standIn_.Sends().empty());
  EXPECT_TRUE(Exists(tokenPath_));
}

TEST_F(TidepushRun, CredentialBesideTheExecutableIsUsedWithoutTheVariable) {
  // Without GOOGLE_APPLICATION_CREDENTIALS the file beside the executable is
  // read: a copy of the binary in a directory of its own shows it.
  std::string exe = dir_ / "install/tidepush";
  std::filesystem::create_directories(dir_ / "install");
  std::filesystem::copy_file(kBinary, exe);
  WriteFile(dir_ / "install/tidepush-service-account.json",
            support::CredentialJson(standIn_.TokenUri(), "beside-project"), 0600);
  WriteTokens({}, {{"ja", {"tok-a"}}});
  WriteMessage("ja", "t", "b");
  RunResult r = RunProgram(
      exe, {"-f", tokenPath_, "-l", log_, "-failedTokens", failed_, "-failedExec", followUp_},
      {{"TIDEPUSH_FCM_ENDPOINT", standIn_.BaseUrl()}, {"NO_PROXY", "*"}});
  EXPECT_EQ(r.exitCode, 0) << Log();
  ASSERT_EQ(standIn_.Sends().size(), 1u);
  EXPECT_EQ(standIn_.Sends()[0].target, "/v1/projects/beside-project/messages:send");
}

TEST_F(TidepushRun, TransientFailuresAreRetriedHonouringRetryAfter) {
  standIn_.SetSendBehaviour([](const SendRecord& s) {
    StandInReply reply;
    if (s.token == "busy-once" && s.attempt == 1) {
      reply = FcmErrorReply(503, "UNAVAILABLE", "UNAVAILABLE");
      reply.headers.emplace_back("Retry-After", "1");
    } else if (s.token == "quota-once" && s.attempt == 1) {
      reply = FcmErrorReply(429, "RESOURCE_EXHAUSTED", "QUOTA_EXCEEDED");
      reply.headers.emplace_back("Retry-After", "1");
    } else if (s.token == "broken-once" && s.attempt == 1) {
      reply.dropConnection = true;
    } else if (s.token == "internal-once" && s.attempt == 1) {
      reply = FcmErrorReply(500, "INTERNAL", "INTERNAL");  // no Retry-After: back-off
    } else if (s.token == "always-busy") {
      reply = FcmErrorReply(503, "UNAVAILABLE", "UNAVAILABLE");
      reply.headers.emplace_back("Retry-After", "1");
    } else if (s.token == "gone-after-retry") {
      reply = s.attempt == 1 ? FcmErrorReply(503, "UNAVAILABLE", "UNAVAILABLE")
                             : FcmErrorReply(404, "NOT_FOUND", "UNREGISTERED");
      if (s.attempt == 1) reply.headers.emplace_back("Retry-After", "1");
    }
    return reply;
  });
  WriteTokens({}, {{"ja",
                    {"busy-once", "quota-once", "broken-once", "internal-once", "always-busy",
                     "gone-after-retry", "fine"}}});
  WriteMessage("ja", "t", "b");
  RunResult r = Run();
  ASSERT_EQ(r.exitCode, 0) << Log();
  EXPECT_EQ(Log(),
            "HTTPS_PROXY=\nPush summary. sent=7 delivered=5 failed=2 UNAVAILABLE=1 "
            "UNREGISTERED=1\n");

  std::map<std::string, std::vector<SendRecord>> byToken;
  for (const auto& s : standIn_.Sends()) byToken[s.token].push_back(s);
  EXPECT_EQ(byToken["busy-once"].size(), 2u);
  EXPECT_EQ(byToken["quota-once"].size(), 2u);
  EXPECT_EQ(byToken["broken-once"].size(), 2u);
  EXPECT_EQ(byToken["internal-once"].size(), 2u);
  EXPECT_EQ(byToken["always-busy"].size(), 4u);  // the first try and three retries
  EXPECT_EQ(byToken["fine"].size(), 1u);
  auto gap = [](const std::vector<SendRecord>& tries, std::size_t i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(tries[i].at - tries[i - 1].at)
        .count();
  };
  for (const char* token : {"busy-once", "quota-once", "internal-once"}) {
    ASSERT_EQ(byToken[token].size(), 2u);
    EXPECT_GE(gap(byToken[token], 1), 900) << token;  // waited as told
  }
  // Retries carry the same bearer token and body.
  EXPECT_EQ(byToken["busy-once"][0].body, byToken["busy-once"][1].body);
  EXPECT_EQ(byToken["busy-once"][1].authorization, "Bearer " + standIn_.IssuedTokens().at(0));
  // A token found unregistered on a retry is recorded.
  EXPECT_EQ(ReadFile(failed_), "gone-after-retry\n");
}

// A batch in which nothing was delivered and only the transport or the
// service failed is a batch the client rejected: the run fails, its input
// files stay, and the follow-up program does not run.
TEST_F(TidepushRun, BatchWithNothingDeliveredForServiceFailuresFailsTheRun) {
  struct Case {
    std::string name;
    std::function<StandInReply(const SendRecord&)> behaviour;
    std::string endpoint;  // empty: the stand-in
    std::string error;     // the logged error text begins with it
  };
  const std::vector<Case> cases = {
      {"unauthenticated",
       [](const SendRecord&) { return FcmErrorReply(401, "UNAUTHENTICATED", ""); }, "",
       "fcm: HTTP 401 UNAUTHENTICATED: stand-in failure"},
      {"permission denied",
       [](const SendRecord&) {
         return FcmErrorReply(403, "PERMISSION_DENIED", "THIRD_PARTY_AUTH_ERROR");
       },
       "", "fcm: HTTP 403 PERMISSION_DENIED: stand-in failure"},
      {"mixed service failures",
       [](const SendRecord& s) {
         return s.token == "tok0" ? FcmErrorReply(403, "PERMISSION_DENIED", "")
                                  : FcmErrorReply(501, "UNIMPLEMENTED", "");
       },
       "", "fcm: HTTP 403 PERMISSION_DENIED"},
      {"unresolvable endpoint", nullptr, "https://fcm.invalid", "fcm: request failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_);
    std::filesystem::remove(dir_ / "followup-args");
    standIn_.SetSendBehaviour(c.behaviour);
    WriteTokens({}, {{"ja", MakeTokens("tok", 3)}});
    WriteMessage("ja", "t", "b");
    std::map<std::string, std::string> env;
    if (!c.endpoint.empty()) env["TIDEPUSH_FCM_ENDPOINT"] = c.endpoint;
    RunResult r = Run(env);
    EXPECT_EQ(r.exitCode, 1);
    auto lines = Lines(Log());
    ASSERT_EQ(lines.size(), 2u) << Log();
    EXPECT_EQ(lines[0], "HTTPS_PROXY=");
    EXPECT_THAT(lines[1],
                ::testing::StartsWith("Invalid push message. tokens=3 count=0 Error=" + c.error));
    EXPECT_THAT(Log(), Not(HasSubstr("tok1")));
    EXPECT_TRUE(Exists(tokenPath_));
    EXPECT_TRUE(Exists(MessagePath("ja")));
    EXPECT_FALSE(Exists(dir_ / "followup-args"));
  }
}

// Earlier batches stay sent; the failed batch is named by its offset; the
// tokens of the delivered batch that failed on their own are summarised.
TEST_F(TidepushRun, SecondBatchRejectedAfterAFirstDeliveredOne) {
  standIn_.SetSendBehaviour([](const SendRecord& s) {
    int index = std::stoi(s.token.substr(3));
    if (index == 7) return FcmErrorReply(404, "NOT_FOUND", "UNREGISTERED");
    return index >= 100 ? FcmErrorReply(401, "UNAUTHENTICATED", "") : StandInReply{};
  });
  WriteTokens({}, {{"ja", MakeTokens("tok", 150)}});
  WriteMessage("ja", "t", "b");
  RunResult r = Run();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(
      Lines(Log()),
      ElementsAre("HTTPS_PROXY=",
                  "Invalid push message. tokens=150 count=100 Error=fcm: HTTP 401 "
                  "UNAUTHENTICATED: stand-in failure",
                  "HTTPS_PROXY=", "Push summary. sent=100 delivered=99 failed=1 UNREGISTERED=1"));
  EXPECT_EQ(ReadFile(failed_), "tok7\n");
  EXPECT_TRUE(Exists(tokenPath_));
  EXPECT_TRUE(Exists(MessagePath("ja")));
  EXPECT_FALSE(Exists(dir_ / "followup-args"));
}

// Failures of the tokens themselves keep the run going, even when no
// message was delivered.
TEST_F(TidepushRun, TokenFailuresOnlyAreSummarisedAndTheRunSucceeds) {
  standIn_.SetSendBehaviour([](const SendRecord& s) {
    if (s.token == "tok0") return FcmErrorReply(400, "INVALID_ARGUMENT", "INVALID_ARGUMENT");
    if (s.token == "tok1") return FcmErrorReply(404, "NOT_FOUND", "UNREGISTERED");
    return FcmErrorReply(401, "UNAUTHENTICATED", "");
  });
  WriteTokens({}, {{"ja", MakeTokens("tok", 3)}});
  WriteMessage("ja", "t", "b");
  RunResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << Log();
  EXPECT_EQ(Log(),
            "HTTPS_PROXY=\nPush summary. sent=3 delivered=0 failed=3 HTTP_401=1 "
            "INVALID_ARGUMENT=1 UNREGISTERED=1\n");
  EXPECT_EQ(ReadFile(failed_), "tok1\n");
  EXPECT_FALSE(Exists(tokenPath_));
}

// The bearer token never goes to a plain-http endpoint that is not loopback.
TEST_F(TidepushRun, PlainHttpEndpointOutsideLoopbackIsRefused) {
  WriteTokens({}, {{"ja", {"tok-a"}}});
  WriteMessage("ja", "t", "b");
  RunResult r = Run({{"TIDEPUSH_FCM_ENDPOINT", "http://fcm.example.com"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Log(),
            "HTTPS_PROXY=\nInvalid get FCM Client. Error=TIDEPUSH_FCM_ENDPOINT "
            "[http://fcm.example.com] is refused: plain http:// is accepted only for a loopback "
            "address (127.0.0.1, [::1], localhost), since credentials would travel in clear "
            "text; use https://\n");
  EXPECT_TRUE(standIn_.TokenRequests().empty());
  EXPECT_TRUE(standIn_.Sends().empty());
  EXPECT_TRUE(Exists(tokenPath_));
}

// The production road: TLS with HTTP/2 to the token endpoint and to FCM,
// trusting the test CA through TIDEPUSH_CA_FILE. The batches of a run and
// the token request share one connection, their streams multiplexed.
TEST_F(TidepushRun, TlsHttp2RunSharesOneConnectionWithMultiplexedStreams) {
  FcmStandIn tls(support::TestKey::Get().key, FcmStandIn::Transport::kTlsHttp2);
  // Answers come a little later, so the messages of a batch are open together.
  tls.SetSendBehaviour([](const SendRecord&) {
    StandInReply reply;
    reply.delay = std::chrono::milliseconds(200);
    return reply;
  });
  ASSERT_THAT(tls.BaseUrl(), ::testing::StartsWith("https://127.0.0.1:"));
  WriteFile(credential_, support::CredentialJson(tls.TokenUri(), kProject), 0600);
  auto tokens = MakeTokens("tok", 250);
  WriteTokens({{"type", "alarm_todo"}}, {{"ja", tokens}});
  WriteMessage("ja", "t", "b");
  const std::string caFile = support::Certificates().caFile;
  RunResult r = Run({{"TIDEPUSH_FCM_ENDPOINT", tls.BaseUrl()}, {"TIDEPUSH_CA_FILE", caFile}});
  ASSERT_EQ(r.exitCode, 0) << Log() << r.err;
  EXPECT_EQ(Log(), "");
  auto sends = tls.Sends();
  ASSERT_EQ(sends.size(), 250u);
  std::set<std::string> sent;
  std::set<std::int32_t> streams;
  for (const auto& s : sends) {
    sent.insert(s.token);
    streams.insert(s.streamId);
    EXPECT_EQ(s.connection, 1) << s.token;
    EXPECT_EQ(s.authorization, "Bearer " + tls.IssuedTokens().at(0));
  }
  EXPECT_EQ(sent, std::set<std::string>(tokens.begin(), tokens.end()));
  EXPECT_EQ(streams.size(), 250u) << "one stream per message";
  EXPECT_EQ(tls.TokenRequests().size(), 1u);
  EXPECT_EQ(tls.ConnectionsAccepted(), 1);
  EXPECT_THAT(tls.AlpnProtocols(), ElementsAre("h2"));
  EXPECT_GT(tls.PeakOpenStreams(), 1) << "streams of a batch in flight together";
  EXPECT_LE(tls.PeakOpenStreams(), 100);
  EXPECT_FALSE(Exists(tokenPath_));

  // Without the CA setting the test certificate is not trusted.
  WriteTokens({}, {{"ja", {"tok-a"}}});
  WriteMessage("ja", "t", "b");
  RunResult untrusted = Run({{"TIDEPUSH_FCM_ENDPOINT", tls.BaseUrl()}});
  EXPECT_EQ(untrusted.exitCode, 1);
  EXPECT_THAT(Log(), HasSubstr("Invalid push message. tokens=1 count=0 Error=oauth2: cannot reach "
                               "the token endpoint: "));
  EXPECT_THAT(Log(), HasSubstr("certificate"));
  EXPECT_EQ(tls.Sends().size(), 250u);
}

}  // namespace
