/*
 * Calls the product's two CGI modules, a configured Redis and the ChatGPT endpoint's host one
 * after another, and adds a line on each to the report. CheckOnline builds the client options from
 * the settings, puts its own time limit into them and hands each HTTP call to RunCall, which
 * drives one shared io_context until that call has ended. ReportCgiAnswer judges what a CGI module
 * answered; the answers of Redis and of the endpoint are judged in place.
 */
#include "check/online_check.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "cluster/redis_connection.hpp"
#include "config/tls_settings.hpp"
#include "execution/settings.hpp"
#include "httpClient/cgi_client.hpp"
#include "httpClient/gpt_client.hpp"

namespace check {
namespace {

namespace asio = boost::asio;
namespace key = config::key;

std::string Shown(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

// An error of a client names its URL (`Get "<url>": <detail>`): the
// detail alone.
std::string Detail(const std::string& error) {
  std::size_t at = error.find("\": ");
  return at == std::string::npos ? error : error.substr(at + 3);
}

using Outcome = std::optional<common::Result<httpClient::Response>>;

// Runs one call on a context of its own and waits for it.
template <class Call>
common::Result<httpClient::Response> RunCall(asio::io_context& context, Call call) {
  // Stays empty until the call has ended, which is what the loop below waits for. The coroutine
  // refers to this local and to `call`, so both must outlive it.
  Outcome outcome;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto pending = call();
        outcome.emplace(co_await std::move(pending));
      },
      asio::detached);
  // Until the call has ended: kept-alive connections may leave waits
  // behind, which the context's end cancels.
  context.restart();
  // run_one returns 0 once the context has no work left, and the context then counts as stopped;
  // without the restart above, the next call on it would not run at all.
  while (!outcome && context.run_one() > 0) {
  }
  if (!outcome) return common::Error("the call did not end");
  return std::move(*outcome);
}

// 401, 403 and 404 have branches of their own, so the last branch takes the other 4xx too: a 400
// to a GET without parameters still proves that the module answers.
void ReportCgiAnswer(Report& report, const std::string& what, const std::string& url,
                     const std::string& credentials,
                     const common::Result<httpClient::Response>& answer) {
  std::string head = "GET " + Shown(url);
  if (!answer) {
    report.Fail(what, head + ": no answer: " + Detail(answer.error().text));
    return;
  }
  int status = answer->status;
  if (status == 401) {
    report.Fail(
        what, head + fmt::format(": answered HTTP 401: {}",
                                 credentials.empty() ? "the web server wants credentials, and none "
                                                       "are configured"
                                                     : "the web server refused " + credentials));
  } else if (status == 403) {
    report.Fail(what, head + ": answered HTTP 403: forbidden");
  } else if (status == 404) {
    report.Fail(what, head + ": answered HTTP 404: no module at this URL");
  } else if (status >= 300 && status < 400) {
    std::string location = Shown(answer->headers.Get("Location"));
    report.Fail(what, head + fmt::format(": answered HTTP {} (a redirect{}): calls to the module "
                                         "follow no redirect",
                                         status, location.empty() ? "" : " to " + location));
  } else if (status >= 500) {
    report.Warn(what, head + fmt::format(": answered HTTP {}: the module runs, but failed on a "
                                         "GET without parameters",
                                         status));
  } else {
    report.Ok(what,
              head + fmt::format(": answered HTTP {}{}", status,
                                 credentials.empty() ? "" : "; " + credentials + " not refused"));
  }
}

}  // namespace

void CheckOnline(const config::Config& settings, const OnlineOptions& options, Report& report) {
  asio::io_context context;
  auto executor = context.get_executor();

  // The product's CGI modules, through the CGI client as start-up makes it.
  common::tls::TlsSetup tls = config::GetTLSConfig(settings);
  httpClient::CgiOptions cgiOptions = execution::CgiOptionsFromConfig(settings, tls);
  cgiOptions.unattendedLimit = options.limit;
  // Built before cgiOptions is moved into the client. Only the user's name goes into the text,
  // never the password.
  std::string credentials;
  if (!cgiOptions.ntlmUser.empty())
    credentials = "NTLM credentials of " + cgiOptions.ntlmUser;
  else if (!cgiOptions.basicUser.empty())
    credentials = "Basic credentials of " + cgiOptions.basicUser;
  auto cgi = httpClient::MakeCgiClient(executor, std::move(cgiOptions));
  for (auto [what, name] :
       {std::pair{"webhook", key::kNodeWebhookURL}, std::pair{"viewer module", key::kSvwrCGIURL}}) {
    const std::string& url = settings.Get(name);
    // Looked at inside the loop, so that a client that can't be made gives a finding for each of
    // the two modules.
    if (!cgi) {
      report.Fail(what, "not called: the CGI client can't be made: " + cgi.error().text);
      continue;
    }
    auto answer = RunCall(context, [client = *cgi, url] {
      httpClient::Request request;
      request.method = "GET";
      request.url = url;
      return client->Do(std::move(request));
    });
    ReportCgiAnswer(report, what, url, credentials, answer);
  }

  // Redis, when this process is a node of a cluster: a PING, with the
  // password of the URL.
  if (auto address = cluster::redis::ParseUrl(settings.Get(key::kNodeRedisURL));
      address && !settings.Get(key::kNodeRedisURL).empty()) {
    common::Status pinged = cluster::redis::RunCommands(*address, {{"PING"}}, options.limit);
    if (pinged)
      report.Ok("Redis", address->Display() + " answers PING");
    else
      report.Fail("Redis", "PING: " + pinged.error().text);
  }

  // The ChatGPT endpoint's host, through the ChatGPT client.
  auto gptOptions = execution::GptOptionsFromConfig(settings);
  if (!gptOptions) {
    report.Fail("ChatGPT endpoint", "not called: its settings fail: " + gptOptions.error().text);
    return;
  }
  gptOptions->timeout = options.limit;
  gptOptions->connectTimeout = options.limit;
  // Must be read before the options are moved into the client on the next line.
  std::string through = gptOptions->proxy ? " through the proxy " + *gptOptions->proxy : "";
  auto gpt = std::make_shared<httpClient::GptClient>(executor, std::move(*gptOptions));
  auto answer = RunCall(context, [gpt, url = options.gptUrl] {
    httpClient::Request request;
    request.method = "GET";
    request.url = url;
    return gpt->Send(std::move(request));
  });
  std::string head = "GET " + Shown(options.gptUrl) + through;
  if (!answer) {
    // Of the HTTP answers only 407 fails, as it comes from a proxy and not from the host asked; a
    // 401 or 404 still shows that the host was reached.
    report.Fail("ChatGPT endpoint", head + ": no answer: " + Detail(answer.error().text));
  } else if (answer->status == 407) {
    report.Fail("ChatGPT endpoint", head + ": answered HTTP 407: the proxy refused");
  } else {
    report.Ok("ChatGPT endpoint",
              head + fmt::format(": answered HTTP {} (no access key sent)", answer->status));
  }
}

}  // namespace check
