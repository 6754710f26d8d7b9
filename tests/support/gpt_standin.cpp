/*
 * Builds the responders that play the two chat peers, and parses the form bodies sent to them.
 * Each factory copies its options into a lambda, so the returned responder depends on nothing of
 * the caller's. The lambda checks one recorded request and picks either a refusal or the
 * configured answer; both carry the same delay. ParseForm works on a body string alone and shares
 * no state with the responders.
 */
#include "gpt_standin.hpp"

#include <atomic>
#include <memory>

namespace support {

namespace {

std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      // The size check leaves a '%' with fewer than two characters after it as it is; "%26"
      // becomes '&'.
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

HttpStandIn::Responder ChatGptResponder(ChatGptOptions options) {
  return [options](const RecordedRequest& r) {
    auto header = [&](const std::string& name) {
      auto it = r.headers.find(name);
      return it == r.headers.end() ? std::string("<absent>") : it->second;
    };
    // Later checks overwrite earlier ones, so the message names the last failure: a GET with a
    // wrong key is reported as the key, not the method.
    std::string wrong;
    if (r.method != "POST") wrong = "method " + r.method;
    if (header("content-type") != "application/json") wrong = "content type";
    if (options.azure) {
      if (header("api-key") != options.accessKey) wrong = "api-key";
      if (r.Has("authorization")) wrong = "authorization present";
    } else {
      if (header("authorization") != "Bearer " + options.accessKey) wrong = "authorization";
      if (r.Has("api-key")) wrong = "api-key present";
    }
    if (!wrong.empty())
      return StandInAnswer{
          401,
          R"({"error":{"code":"invalid_api_key","message":"stand-in refused: )" + wrong + R"("}})",
          options.delay};
    return StandInAnswer{options.status, options.body, options.delay};
  };
}

HttpStandIn::Responder GptLinkResponder(GptLinkOptions options) {
  // Held by pointer because std::function copies its lambda: every copy of the responder continues
  // the same numbering.
  auto count = std::make_shared<std::atomic<int>>(0);
  return [options, count](const RecordedRequest& r) {
    // Counted before the check, so a refused request uses up a number: after one refusal the first
    // accepted request gets id "2".
    int n = ++*count;
    auto cookie = r.headers.find("cookie");
    bool ok = r.method == "POST" && !r.Has("content-type") && cookie != r.headers.end() &&
              cookie->second == "vczSid=" + options.cookie;
    if (!ok) return StandInAnswer{400, R"({"status":"ng"})", options.delay};
    std::string body = options.body.empty()
                           ? R"({"id":")" + std::to_string(n) + R"(","status":"ok"})"
                           : options.body;
    return StandInAnswer{options.status, body, options.delay};
  };
}

std::vector<std::pair<std::string, std::string>> ParseForm(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // Splitting comes before unescaping, so an escaped '&' or '=' stays inside its value:
  // "q=a%26b+c&x" gives ("q", "a&b c") and ("x", ""). A trailing '&' leaves pos equal to the size
  // and adds a pair of empty strings; an empty body gives no pairs.
  while (pos <= body.size() && !body.empty()) {
    std::size_t amp = body.find('&', pos);
    std::string piece = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    std::size_t eq = piece.find('=');
    out.emplace_back(Unescape(piece.substr(0, eq)),
                     eq == std::string::npos ? std::string() : Unescape(piece.substr(eq + 1)));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace support
