// Masking of product session ids and tokens in log records.
#pragma once

#include <string>
#include <string_view>

namespace webmeeting {

inline constexpr std::string_view kMask = "*****";

// A JSON text (valid or not) with the values of every "session" and
// "token" member replaced by the mask, also inside JSON texts carried as
// escaped strings (a "metadata" member).
std::string MaskSecrets(std::string_view text);

}  // namespace webmeeting
