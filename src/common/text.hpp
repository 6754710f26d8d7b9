// Text helpers shared by every module: trimming, ASCII case folding,
// percent-decoding, Base64 and integer parsing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace common {

// Character sets for the Trim functions.
inline constexpr std::string_view kSpaceChars = " \t\r\n\v\f";  // isspace in the "C" locale
inline constexpr std::string_view kBlankChars = " \t";          // HTTP's optional whitespace

// `s` without the leading / trailing / both characters found in `chars`.
std::string_view TrimLeft(std::string_view s, std::string_view chars = kSpaceChars);
std::string_view TrimRight(std::string_view s, std::string_view chars = kSpaceChars);
std::string_view Trim(std::string_view s, std::string_view chars = kSpaceChars);

// ASCII letters folded to lower / upper case; every other byte unchanged.
char ToLowerAscii(char c);
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The value of one hex digit, or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces `out` with `text`, its %XX sequences decoded (and "+" as space
// when `plusAsSpace`). Returns the index of the first "%" that is not
// followed by two hex digits, `out` then holding what came before it; or
// std::string_view::npos when the whole text is decoded.
std::size_t PercentDecodeInto(std::string_view text, bool plusAsSpace, std::string& out);

// %XX sequences decoded (and "+" as space when `plusAsSpace`); nullopt when
// a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace);

// Base64 with the standard alphabet, padded with "=".
std::string Base64Encode(std::string_view bytes);
// Fails on text that is not valid padded Base64, naming the first bad byte.
Result<std::string> Base64Decode(std::string_view text);
// Base64url ("-" and "_"), without padding.
std::string Base64UrlEncode(std::string_view bytes);
// Base64url with or without padding; nullopt on a character outside the
// alphabet.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// A decimal integer with an optional sign ("+" only when `allowPlus`) and
// nothing else; nullopt when the text is not that or out of range.
std::optional<long long> ParseInteger(std::string_view text, bool allowPlus = true);

}  // namespace common
