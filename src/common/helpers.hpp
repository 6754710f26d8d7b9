// Small helpers shared by the features: the error reply and body reading.
#pragma once

#include <string>

#include "common/http_message.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/result.hpp"

namespace common {

// The largest request body the server reads into memory; a request that
// declares or sends more is answered 413 before any handler runs.
inline constexpr std::size_t kMaxRequestBodyBytes = 1024 * 1024;

// Takes `object` (or a new one), sets "status" "ng" and, with an error,
// "error" to its text.
json::Object CreateNGResponse(const Error* error, json::Object object = {});

// As CreateNGResponse; with an error, first writes the formatted text to the
// named logger.
template <class... Args>
json::Object CreateNGResponseWithLog(const Error* error, json::Object object,
                                     std::string_view loggerName,
                                     fmt::format_string<Args...> format, Args&&... args) {
  if (error) logger::Printf(loggerName, format, std::forward<Args>(args)...);
  return CreateNGResponse(error, std::move(object));
}

// The body as text, by the request's first "Content-Length": fails when the
// header is missing, empty, not a decimal integer or negative; otherwise
// the body up to that many bytes.
Result<std::string> ReadBodyForString(const http::Request& request);

}  // namespace common
