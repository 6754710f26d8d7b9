// The HTTP access log (written straight to the "http" log file) and the
// formatting it needs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/http_message.hpp"

namespace integratedServer {

// A span as "1.234ms", "15µs", "2.5s", "1m2.5s", "1h0m0s", "0s": a decimal
// number with its unit and no trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds span);

// The client address of a request: the first element of X-Forwarded-For,
// else X-Real-Ip (both trimmed), else the host part of the TCP peer.
std::string ClientAddress(const common::http::Request& request);

// "- [client] \"METHOD path?query PROTO\" status span [agent] \"errors\"\n"
std::string AccessLogRecord(const common::http::Request& request, int status,
                            std::chrono::nanoseconds span, std::string_view errors = {});

// Writes one access log record to the "http" log file.
void WriteAccessLog(const common::http::Request& request, int status,
                    std::chrono::nanoseconds span);

}  // namespace integratedServer
