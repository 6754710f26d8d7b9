/*
 * Builds the access log line of a request and hands it to the logger. WriteAccessLog passes the
 * text of AccessLogRecord on, which in turn takes the client from ClientAddress and the time spent
 * from FormatDuration. The functions keep no state between calls.
 */
#include "integratedServer/access_log.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "common/text.hpp"
#include "logger/logger.hpp"

namespace integratedServer {
namespace {

// `v` divided by 10^prec as a decimal with trailing zeros (and a lone
// point) removed.
std::string Fraction(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    // Padding to prec digits keeps the leading zeros of the fraction: 1050 with prec 3 leaves 50,
    // padded to "050" and trimmed to "05", so the result is "1.05".
    std::string digits = fmt::format("{:0{}}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds span) {
  std::int64_t n = span.count();
  bool negative = n < 0;
  // Adding 1 before negating avoids overflow for the smallest int64, whose positive value doesn't
  // fit: -5 becomes 4, then 5.
  std::uint64_t u =
      negative ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = Fraction(u, 3) + "\xC2\xB5s";  // µs
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    std::uint64_t seconds = u / 1000000000ULL;
    // Whole seconds below a minute and the nanoseconds are joined before formatting: 62.5 s gives
    // 2500000000, hence "2.5", and the minutes then make it "1m2.5s".
    std::string secondsText = Fraction((seconds % 60) * 1000000000ULL + u % 1000000000ULL, 9);
    out = secondsText + "s";
    std::uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      // Larger units go in front, and zero minutes stay once there are hours: 3600 s is "1h0m0s".
      out = std::to_string(minutes % 60) + "m" + out;
      std::uint64_t hours = minutes / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string ClientAddress(const common::http::Request& request) {
  std::string_view forwarded = request.headers.Get("X-Forwarded-For");
  std::string_view first = common::Trim(forwarded.substr(0, forwarded.find(',')));
  if (!first.empty()) return std::string(first);
  std::string_view real = common::Trim(request.headers.Get("X-Real-Ip"));
  if (!real.empty()) return std::string(real);
  return request.remote.address().to_string();
}

std::string AccessLogRecord(const common::http::Request& request, int status,
                            std::chrono::nanoseconds span, std::string_view errors) {
  std::string path = request.path;
  if (!request.query.empty()) path += "?" + request.query;
  return fmt::format("- [{}] \"{} {} {}\" {} {} [{}] \"{}\"\n", ClientAddress(request),
                     request.method, path, request.version, status, FormatDuration(span),
                     request.headers.Get("User-Agent"), errors);
}

void WriteAccessLog(const common::http::Request& request, int status,
                    std::chrono::nanoseconds span) {
  logger::WriteToFile("http", AccessLogRecord(request, status, span));
}

}  // namespace integratedServer
