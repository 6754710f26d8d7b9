// The options start-up builds from the settings: what the server, its
// features and its outbound clients get from each key, the built-in
// defaults included, and the failures kept until Run.
#include "execution/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "temp_dir.hpp"
#include "webmeeting/settings.hpp"

namespace {

namespace key = config::key;
using integratedServer::PortRange;

// The store as start-up fills it: defaults, the given pairs, derived values.
config::Config Settings(const std::map<std::string, std::string>& given) {
  // The order matters: a given pair is set over the default of the same key, and the derived
  // values are worked out last, when the given ones are in place.
  config::Config settings;
  config::SetDefaults(settings);
  for (const auto& [k, v] : given) settings.Set(k, v);
  config::DeriveValues(settings);
  return settings;
}

TEST(Settings, TheBuiltInDefaultsReachTheServerTheFeaturesAndTheClients) {
  support::TempDir dir("tidewire-settings");
  // Nothing is written into the directory, so no iceservers.conf lies beside this path and the
  // empty ICE list expected below does not depend on the machine running the test.
  config::Config settings = Settings({{std::string(key::kConfigPath), dir / "rserver.conf"}});

  auto server = execution::ServerOptionsFromConfig(settings);
  EXPECT_EQ(server.allowList, (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  // Options built without the settings admit the same.
  EXPECT_EQ(integratedServer::IntegratedServerOptions{}.allowList, server.allowList);
  ASSERT_TRUE(server.ports.ok()) << server.ports.error().text;
  // One port is a range whose two ends are equal, so 3001 appears twice.
  EXPECT_EQ(*server.ports, (PortRange{3001, 3001}));
  EXPECT_TRUE(server.tls.status.ok());
  EXPECT_EQ(server.tls.mode, "Non-SSL");
  EXPECT_EQ(server.tls.config, nullptr);
  EXPECT_FALSE(execution::PortWriteBackFromConfig(settings).enabled);

  auto meeting = execution::WebMeetingOptionsFromConfig(settings);
  EXPECT_EQ(meeting.webhookURL, "http://localhost/scripts/vcor/vcmeethook.exe");
  EXPECT_EQ(meeting.diagnosticAction, "");
  // An empty list is still an object, not a null pointer; the assertion ends the test here because
  // the next line dereferences it.
  ASSERT_NE(meeting.iceServers, nullptr);
  EXPECT_EQ(meeting.iceServers->JSON(), "[]");

  auto gpt = execution::GptCollaborationOptionsFromConfig(settings);
  EXPECT_EQ(gpt.webhookURL, "http://localhost/scripts/vcor/vcmeethook.exe");
  EXPECT_EQ(gpt.azureDomain, "openai.azure.com");

  EXPECT_EQ(execution::SmartViewerOptionsFromConfig(settings).cgiURL,
            "http://localhost/scripts/vcor/vcviewer.exe");

  auto cgi = execution::CgiOptionsFromConfig(settings, server.tls);
  // The joined text is empty only when all four credentials are, so one comparison covers them.
  EXPECT_EQ(cgi.ntlmUser + cgi.ntlmPassword + cgi.basicUser + cgi.basicPassword, "");
  EXPECT_EQ(cgi.unattendedLimit, std::chrono::minutes(5));
  EXPECT_EQ(cgi.tls.mode, "Non-SSL");

  auto chat = execution::GptOptionsFromConfig(settings);
  ASSERT_TRUE(chat.ok()) << chat.error().text;
  EXPECT_EQ(chat->timeout, std::chrono::seconds(60));
  EXPECT_EQ(chat->maxHostConnections, 0);
  EXPECT_FALSE(chat->proxy.has_value());
}

// Values differ from the defaults the test above expects, so a key that is ignored or wired to the
// wrong option shows up.
TEST(Settings, EachKeyReachesItsOption) {
  support::TempDir dir("tidewire-settings");
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before any option is built from it.
  std::ofstream(dir / "iceservers.conf") << R"([{"urls":["turn:a:1"]}])";
  config::Config settings = Settings({
      {std::string(key::kConfigPath), dir / "rserver.conf"},
      {std::string(key::kNodeAllowHosts), "10.0.0.1,::1"},
      {std::string(key::kPortRange), "5002,5000"},
      {std::string(key::kRserverURL), "https://rt.example.com:3001/ws"},
      {std::string(key::kNodeWebhookURL), "http://web/cgi/hook.exe"},
      {std::string(key::kGptAzureDomain), "azure.example"},
      {std::string(key::kNodeNTLMUser), "CORP\\alice"},
      {std::string(key::kNodeNTLMPassword), "np"},
      {std::string(key::kNodeBasicUser), "bob"},
      {std::string(key::kNodeBasicPassword), "bp"},
      {std::string(key::kGptHTTPTimeout), "7"},
      {std::string(webmeeting::kNodeDiagnosticAction), "diag-1"},
      {std::string(webmeeting::kNodeIceHostDomain), "example.net"},
      {std::string(webmeeting::kNodeTurnUser), "tu"},
      {std::string(webmeeting::kNodeTurnCredential), "tc"},
  });

  auto server = execution::ServerOptionsFromConfig(settings);
  EXPECT_EQ(server.allowList, (std::vector<std::string>{"10.0.0.1", "::1"}));
  ASSERT_TRUE(server.ports.ok()) << server.ports.error().text;
  // The setting names the higher port first, "5002,5000", and the range comes back in ascending
  // order.
  EXPECT_EQ(*server.ports, (PortRange{5000, 5002}));
  auto writeBack = execution::PortWriteBackFromConfig(settings);
  EXPECT_TRUE(writeBack.enabled);
  EXPECT_EQ(writeBack.configPath, dir / "rserver.conf");
  EXPECT_EQ(writeBack.rserverURL, "https://rt.example.com:3001/ws");

  auto meeting = execution::WebMeetingOptionsFromConfig(settings);
  EXPECT_EQ(meeting.webhookURL, "http://web/cgi/hook.exe");
  EXPECT_EQ(meeting.diagnosticAction, "diag-1");
  // The file beside the configuration file, over the built-in entry.
  ASSERT_NE(meeting.iceServers, nullptr);
  // The file's entry holds only "urls"; the TURN user and credential from the settings are added
  // to it. The given example.net does not appear in the result.
  EXPECT_EQ(meeting.iceServers->JSON(),
            R"([{"urls":["turn:a:1"],"credential":"tc","username":"tu"}])");

  auto gpt = execution::GptCollaborationOptionsFromConfig(settings);
  EXPECT_EQ(gpt.webhookURL, "http://web/cgi/hook.exe");
  EXPECT_EQ(gpt.azureDomain, "azure.example");
  // Only the last path segment of the webhook URL changes: /cgi/hook.exe becomes /cgi/vcviewer.exe
  // on the same host.
  EXPECT_EQ(execution::SmartViewerOptionsFromConfig(settings).cgiURL,
            "http://web/cgi/vcviewer.exe");

  auto cgi = execution::CgiOptionsFromConfig(settings, server.tls);
  // The doubled backslash is C++ escaping for a single one; the part before it stays in the user
  // name.
  EXPECT_EQ(cgi.ntlmUser, "CORP\\alice");
  EXPECT_EQ(cgi.ntlmPassword, "np");
  EXPECT_EQ(cgi.basicUser, "bob");
  EXPECT_EQ(cgi.basicPassword, "bp");

  auto chat = execution::GptOptionsFromConfig(settings);
  ASSERT_TRUE(chat.ok()) << chat.error().text;
  EXPECT_EQ(chat->timeout, std::chrono::seconds(7));
}

// Reading these settings never failed start-up: their failures end Run,
// which returns them before it tries any port (the TLS set-up's first).
TEST(Settings, WrongPortSettingsAndABrokenTlsSetUpAreKeptForRun) {
  support::TempDir dir("tidewire-settings");
  struct Case {
    // Must hold at least one pair, since the trace label below is read from the first key.
    std::map<std::string, std::string> given;
    std::string portError;  // empty: the ports are fine
    bool tlsFails;
  } cases[] = {
      {{{"nodePort", "http"}}, "nodePort [http] in rserver.conf is not a port number", false},
      {{{"PortRange", "4000"}},
       "the port range specification is wrong. PortRange=(start port), (end port)",
       false},
      {{{"nodeSSLCert", dir / "missing.pem"}, {"nodeSSLKey", dir / "missing.key"}}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.begin()->first);
    auto server = execution::ServerOptionsFromConfig(Settings(c.given));
    EXPECT_EQ(server.ports.ok(), c.portError.empty());
    if (!server.ports.ok()) {
      EXPECT_EQ(server.ports.error().text, c.portError);
    }
    // The two failures are kept apart: a wrong port setting leaves the TLS status fine, and
    // missing certificate files leave the ports usable.
    EXPECT_EQ(server.tls.status.ok(), !c.tlsFails);
    // The mode says "SSL" even when the set-up failed, so only the status tells whether TLS can be
    // used.
    EXPECT_EQ(server.tls.mode, c.tlsFails ? "SSL" : "Non-SSL");
  }
}

// nodeDrainSeconds: whole seconds from 0 to 3600, 10 without the key;
// anything else is the failure that ends serving.
TEST(Settings, TheDrainWindowComesFromNodeDrainSeconds) {
  struct Case {
    std::string value;  // empty: no key
    // No accepted window is negative, so -1 cannot be mistaken for a real result.
    long long seconds;  // -1: refused
  } cases[] = {
      {"", 10},    {"0", 0},    {"2", 2},     {"3600", 3600},
      {"+5", 5},   {"-1", -1},  {"3601", -1}, {"1.5", -1},
      {"ten", -1}, {"10s", -1}, {" 3", -1},   {"99999999999999999999", -1},
  };
  // The rows meet both edges of the range, 3600 accepted and 3601 refused, and the twenty-digit
  // value is too large for a 64-bit integer, so it must be refused and not wrapped round.
  for (const Case& c : cases) {
    // The brackets make the leading blank of " 3" and the empty value visible in a failure
    // message.
    SCOPED_TRACE("[" + c.value + "]");
    std::map<std::string, std::string> given;
    // The empty row leaves the key out altogether, so it tests the default of 10 and not a key set
    // to an empty text.
    if (!c.value.empty()) given[std::string(key::kNodeDrainSeconds)] = c.value;
    auto window = execution::DrainWindowFromConfig(Settings(given));
    // A mismatch ends the test, so neither branch below reads a value or an error that is not
    // there.
    ASSERT_EQ(window.ok(), c.seconds >= 0);
    if (window.ok()) {
      EXPECT_EQ(window->count(), c.seconds);
    } else {
      // Each refused row gets the same text, whether the value is out of range or not a whole
      // number.
      EXPECT_EQ(window.error().text, "nodeDrainSeconds in rserver.conf is invalid value");
    }
  }
}

}  // namespace
