// The integrated server with TLS: broken settings end Run before any port
// is tried; working ones serve HTTPS with HTTP/1.1 and HTTP/2 by ALPN.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "slow_server.hpp"
#include "test_server.hpp"

namespace testsupport {
namespace {

std::string RserverURLOf(const std::string& file) {
  return config::Config::Parse(file, "=")["rserverURL"];
}

TEST(IntegratedServerTls, BrokenSettingsEndRunBeforeAnyPortIsTried) {
  const auto& certs = support::Certificates();
  struct Case {
    std::string cert, key, ca;
    std::string error;  // empty: any text that is not empty
  } cases[] = {
      {certs.serverCertFile, certs.serverKeyFile, certs.emptyFile, "failed to append CA"},
      {certs.serverCertFile, certs.otherKeyFile, certs.caFile, ""},
      {certs.serverCertFile, certs.otherKeyFile, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.ca);
    int attempts = 0;
    TestServerOptions options;
    options.config = {{"nodePort", ""},
                      {"PortRange", "40000,40002"},
                      {"rserverURL", "https://rt.example.com:3001"},
                      {"nodeSSLCert", c.cert},
                      {"nodeSSLKey", c.key},
                      {"nodeSSLCa", c.ca}};
    options.onPortAttempt = [&](long long) { ++attempts; };
    TestServer server(std::move(options));
    common::Status started = server.Start();
    ASSERT_FALSE(started.ok());
    if (c.error.empty()) {
      EXPECT_FALSE(started.error().text.empty());
    } else {
      EXPECT_EQ(started.error().text, c.error);
    }
    EXPECT_EQ(attempts, 0);
    EXPECT_EQ(RserverURLOf(server.ReadFile(server.configPath())), "https://rt.example.com:3001");
  }
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct CurlAnswer {
  long status = 0;
  long version = 0;
  std::string body;
};

CurlAnswer Get(const std::string& url, const std::string& caFile, long httpVersion) {
  CurlAnswer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, httpVersion);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &answer.version);
  }
  curl_easy_cleanup(curl);
  return answer;
}

TEST(IntegratedServerTls, ServesHttp2AndHttp11ThroughTheSameRouter) {
  const auto& certs = support::Certificates();
  for (std::string ca : {std::string(), certs.caFile}) {
    SCOPED_TRACE(ca.empty() ? "SSL" : "SSL_with_CA");
    TestServerOptions options;
    options.config = {{"nodeSSLCert", certs.serverCertFile},
                      {"nodeSSLKey", certs.serverKeyFile},
                      {"nodeSSLCa", ca}};
    TestServer server(std::move(options));
    common::Status started = server.Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/nothing";

    CurlAnswer h2 = Get(url, certs.caFile, CURL_HTTP_VERSION_2TLS);
    EXPECT_EQ(h2.status, 404);
    EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(h2.body, "404 NotFound");
    CurlAnswer h1 = Get(url, certs.caFile, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(h1.status, 404);
    EXPECT_EQ(h1.version, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(h1.body, "404 NotFound");

    std::string access = server.ReadLog("http.log");
    EXPECT_NE(access.find("\"GET /nothing HTTP/2.0\" 404 "), std::string::npos) << access;
    EXPECT_NE(access.find("\"GET /nothing HTTP/1.1\" 404 "), std::string::npos) << access;
  }
}

}  // namespace
}  // namespace testsupport
