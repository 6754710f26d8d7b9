// Masking of product session ids and tokens in log records of received
// messages.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace smartviewer {

inline constexpr std::string_view kMask = "*****";

// A received message for a log line: when it decodes, its JSON form with
// the value of every "sessionId" and "token" member (at any depth) masked;
// otherwise the text with the value after every "sessionId" or "token" key
// masked up to the end of that value (or of the text).
std::string MaskedMessage(std::string_view text);

// The value with every "sessionId" and "token" member masked, in place.
void MaskSecrets(common::json::Value& value);

}  // namespace smartviewer
