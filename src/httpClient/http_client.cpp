#include "httpClient/http_client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "common/tls.hpp"
#include "config/config.hpp"
#include "config/tls_settings.hpp"
#include "httpClient/cgi_client.hpp"
#include "httpClient/gpt_client.hpp"
#include "httpClient/ntlm.hpp"
#include "httpClient/url.hpp"
#include "logger/error_log.hpp"

namespace httpClient {

namespace asio = boost::asio;
namespace key = config::key;

namespace {

// The process-wide `httpClient`: both clients, absent until set up.
struct Clients {
  std::mutex mu;
  std::shared_ptr<CgiClient> httpClient;
  std::shared_ptr<GptClient> httpClientForGPT;
};

Clients& Instance() {
  static Clients* clients = new Clients;  // lives until exit, used by any thread
  return *clients;
}

std::shared_ptr<CgiClient> CurrentCgi() {
  std::lock_guard l(Instance().mu);
  return Instance().httpClient;
}

std::shared_ptr<GptClient> CurrentGpt() {
  std::lock_guard l(Instance().mu);
  return Instance().httpClientForGPT;
}

std::string BasicCredentials(std::string_view user, std::string_view password) {
  return "Basic " + ntlm::Base64Encode(std::string(user) + ":" + std::string(password));
}

}  // namespace

common::Result<long long> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool allDigits = !digits.empty();
  for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
  if (!allDigits)
    return common::Error(fmt::format("parsing \"{}\": invalid syntax", text),
                         std::make_error_code(std::errc::invalid_argument));
  long long value = 0;
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range || end != text.data() + text.size())
    return common::Error(fmt::format("parsing \"{}\": value out of range", text),
                         std::make_error_code(std::errc::result_out_of_range));
  return value;
}

void SetUpHttpClient(asio::any_io_executor executor, CgiOptions options) {
  common::tls::TlsSetup tls = config::GetTLSConfig();
  if (!tls.status) return;  // the server stops at its own TLS step
  auto context = common::tls::MakeClientContext(tls.config.get());
  if (!context) return;
  auto client = std::make_shared<CgiClient>(std::move(executor), std::move(*context), options);
  std::lock_guard l(Instance().mu);
  Instance().httpClient = std::move(client);
}

common::Result<GptOptions> GptOptionsFromConfig() {
  GptOptions options;

  // Connections per host.
  if (const std::string& value = config::Get(key::kGptHTTPMaxConnection); !value.empty()) {
    auto n = ParseDecimal(value);
    if (!n) {
      logger::ErrorWithLogf("{} in rserver.conf is invalid value. {}:[{}] detail:[{}]",
                            key::kGptHTTPMaxConnection, key::kGptHTTPMaxConnection, value,
                            n.error().text);
      return n.error();
    }
    if (*n < 0) {
      common::Error error(
          fmt::format("{} in rserver.conf is invalid value", key::kGptHTTPMaxConnection));
      logger::ErrorWithLogf("{}. {} must be set to a value of 0 or more. value:[{}]", error.text,
                            key::kGptHTTPMaxConnection, *n);
      return error;
    }
    options.maxHostConnections = *n > 0x7fffffffLL ? 0x7fffffffL : static_cast<long>(*n);
  }

  // Whole-request time limit.
  std::string timeout = config::Get(key::kGptHTTPTimeout);
  if (timeout.empty()) timeout = "60";
  auto seconds = ParseDecimal(timeout);
  if (!seconds) {
    logger::ErrorWithLogf("{} in rserver.conf is invalid value. {}:[{}] detail:[{}]",
                          key::kGptHTTPTimeout, key::kGptHTTPTimeout, timeout,
                          seconds.error().text);
    return seconds.error();
  }
  if (*seconds <= 0) {
    common::Error error(fmt::format("{} in rserver.conf is invalid value", key::kGptHTTPTimeout));
    logger::ErrorWithLogf("{}. {} must be set to a value greater than or equal to 1. value:[{}]",
                          error.text, key::kGptHTTPTimeout, *seconds);
    return error;
  }
  // Beyond a day the limit makes no practical difference; it keeps the
  // millisecond count within range.
  options.timeout = std::chrono::seconds(std::min<long long>(*seconds, 1LL << 31));

  // Proxy.
  const std::string& name = config::Get(key::kGptProxyServerName);
  const std::string& port = config::Get(key::kGptProxyServerPort);
  if (!name.empty() && !port.empty()) {
    auto parsed = ParseAuthority("//" + name + ":" + port);
    if (!parsed) {
      logger::ErrorWithLogf("{} or {} in rserver.conf is invalid url. {}:[{}] {}:[{}] detail:[{}]",
                            key::kGptProxyServerName, key::kGptProxyServerPort,
                            key::kGptProxyServerName, name, key::kGptProxyServerPort, port,
                            parsed.error().text);
      return parsed.error();
    }
    options.proxy = "http://" + parsed->HostHeader();
    if (parsed->port == 80) *options.proxy += ":80";
    const std::string& user = config::Get(key::kGptProxyServerAuthUser);
    const std::string& password = config::Get(key::kGptProxyServerAuthPassword);
    if (!user.empty() || !password.empty())
      options.proxyAuthorization = BasicCredentials(user, password);
  } else if (!name.empty() || !port.empty()) {
    common::Error error(fmt::format("{} or {} in rserver.conf is not set", key::kGptProxyServerName,
                                    key::kGptProxyServerPort));
    logger::ErrorWithLogf(
        "{}. if you wish to configure proxy settings in the ChatGPT Link, please set both. "
        "{}:[{}] {}:[{}]",
        error.text, key::kGptProxyServerName, name, key::kGptProxyServerPort, port);
    return error;
  }
  return options;
}

common::Status SetUpHttpClientForGPT(asio::any_io_executor executor) {
  auto options = GptOptionsFromConfig();
  if (!options) return options.error();
  auto client = std::make_shared<GptClient>(std::move(executor), std::move(*options));
  std::lock_guard l(Instance().mu);
  Instance().httpClientForGPT = std::move(client);
  return common::Ok();
}

asio::awaitable<common::Result<Response>> Do(Request request) {
  auto client = CurrentCgi();
  if (!client) co_return common::Error("the HTTP client for the web server is not set up");
  const std::string& ntlmUser = config::Get(key::kNodeNTLMUser);
  const std::string& basicUser = config::Get(key::kNodeBasicUser);
  std::optional<CgiClient::Login> login;
  if (!ntlmUser.empty()) {
    const std::string& password = config::Get(key::kNodeNTLMPassword);
    request.headers.Set("Authorization", BasicCredentials(ntlmUser, password));
    login.emplace();
    login->user = ntlmUser;
    login->password = password;
  } else if (!basicUser.empty()) {
    request.headers.Set("Authorization",
                        BasicCredentials(basicUser, config::Get(key::kNodeBasicPassword)));
  }
  co_return co_await client->Call(std::move(request), std::move(login));
}

asio::awaitable<common::Result<Response>> SendToGPT(Request request) {
  auto client = CurrentGpt();
  if (!client) co_return common::Error("the HTTP client for ChatGPT is not set up");
  co_return co_await client->Send(std::move(request));
}

bool HasHttpClient() {
  return CurrentCgi() != nullptr;
}
bool HasHttpClientForGPT() {
  return CurrentGpt() != nullptr;
}

void ResetForTest() {
  std::shared_ptr<CgiClient> cgi;
  std::shared_ptr<GptClient> gpt;
  {
    std::lock_guard l(Instance().mu);
    cgi = std::move(Instance().httpClient);
    gpt = std::move(Instance().httpClientForGPT);
  }
}

}  // namespace httpClient
