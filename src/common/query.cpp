/*
 * Writes text in URL query form and reads it back. EncodeQuery passes names and values through
 * QueryEscape, so an "=" or "&" inside them can't be taken for a separator.
 */
#include "common/query.hpp"

#include "common/text.hpp"

namespace common {

std::string QueryEscape(std::string_view text, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      // Byte 0xE9 gives indexes 14 and 9, so "%E9". As a signed char it could be negative and
      // index outside kHex.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  std::size_t bad = PercentDecodeInto(text, /*plusAsSpace=*/true, out);
  if (bad != std::string_view::npos)
    return Error("invalid URL escape \"" + std::string(text.substr(bad, 3)) + "\"");
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    // Escaped once for all its values: a with 1 and 2 gives "a=1&a=2". A name without values adds
    // nothing.
    std::string escapedName = QueryEscape(name);
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += escapedName;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace common
