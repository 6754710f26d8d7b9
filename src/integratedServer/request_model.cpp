#include "integratedServer/request_model.hpp"

#include <ctime>

namespace integratedServer {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool DecodePath(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool SetTarget(std::string_view target, common::http::Request& out) {
  // absolute form: scheme://authority/path
  if (auto scheme = target.find("://");
      scheme != std::string_view::npos && !target.empty() && target.front() != '/') {
    std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::size_t q = target.find('?');
  if (!DecodePath(target.substr(0, q), out.path)) return false;
  out.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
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
