// Small helpers shared by the features: the error reply and body reading.
#pragma once

#include <string>

#include "common/http_message.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace common {

// The largest request body the server reads into memory; a request that
// declares or sends more is answered 413 before any handler runs.
inline constexpr std::size_t kMaxRequestBodyBytes = 1024 * 1024;

// Takes `object` (or a new one), sets "status" "ng" and, with an error,
// "error" to its text.
json::Object CreateNGResponse(const Error* error, json::Object object = {});

// The body as text, by the request's first "Content-Length": fails when the
// header is missing, empty, not a decimal integer or negative; otherwise
// the body up to that many bytes.
Result<std::string> ReadBodyForString(const http::Request& request);

}  // namespace common
