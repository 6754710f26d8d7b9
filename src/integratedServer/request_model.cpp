/*
 * Fills in the parts of a request and a response that don't depend on the protocol version.
 * SetTarget works on the way in, CompleteResponseHeaders on the way out, once the handler has set
 * its own headers and body.
 */
#include "integratedServer/request_model.hpp"

#include <ctime>

#include "common/platform.hpp"
#include "common/text.hpp"

namespace integratedServer {

bool SetTarget(std::string_view target, common::http::Request& out) {
  // absolute form: scheme://authority/path
  if (auto scheme = target.find("://");
      scheme != std::string_view::npos && !target.empty() && target.front() != '/') {
    std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // Split before decoding, so an escaped "%3F" stays part of the path. When decoding fails,
  // out.query is left untouched.
  std::size_t q = target.find('?');
  // The path keeps "+": only forms and queries read it as a space.
  if (common::PercentDecodeInto(target.substr(0, q), /*plusAsSpace=*/false, out.path) !=
      std::string_view::npos)
    return false;
  out.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm = common::platform::UtcTime(now);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

void CompleteResponseHeaders(common::http::Response& response) {
  if (!response.headers.Find("Date")) response.headers.Set("Date", HttpDate());
  if (!response.body.empty() && !response.headers.Find("Content-Type"))
    response.headers.Set("Content-Type", "text/plain; charset=utf-8");
}

}  // namespace integratedServer
