#include "webmeeting/mask.hpp"

#include <array>

namespace webmeeting {
namespace {

// After a key ends at `pos` (just past its closing quote), finds the value:
// returns [begin, end) of the text to mask, or begin == npos.
std::pair<std::size_t, std::size_t> ValueRange(std::string_view text, std::size_t pos,
                                               bool escaped) {
  constexpr auto npos = std::string_view::npos;
  auto skipSpace = [&](std::size_t p) {
    while (p < text.size() &&
           (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r'))
      ++p;
    return p;
  };
  pos = skipSpace(pos);
  if (pos >= text.size() || text[pos] != ':') return {npos, npos};
  pos = skipSpace(pos + 1);
  if (pos >= text.size()) return {npos, npos};
  std::string_view quote = escaped ? "\\\"" : "\"";
  if (text.substr(pos, quote.size()) == quote) {
    std::size_t begin = pos + quote.size();
    std::size_t p = begin;
    while (p < text.size()) {
      if (!escaped && text[p] == '\\') {
        p += 2;
        continue;
      }
      if (escaped && text.substr(p, 3) == "\\\\\\") {  // an escaped quote inside
        p += 4;
        continue;
      }
      if (text.substr(p, quote.size()) == quote) return {begin, p};
      ++p;
    }
    return {begin, text.size()};
  }
  std::size_t end = pos;
  while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
         text[end] != '\\' && text[end] != '"')
    ++end;
  return {pos, end};
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kKeys = {"\"session\"", "\"token\"",
                                                            "\\\"session\\\"", "\\\"token\\\""};
  std::string out(text);
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    std::string_view key = kKeys[k];
    bool escaped = k >= 2;
    std::size_t from = 0;
    while ((from = out.find(key, from)) != std::string::npos) {
      // A plain key preceded by a backslash is the escaped form: skip it.
      if (!escaped && from > 0 && out[from - 1] == '\\') {
        from += key.size();
        continue;
      }
      auto [begin, end] = ValueRange(out, from + key.size(), escaped);
      if (begin == std::string::npos) {
        from += key.size();
        continue;
      }
      out.replace(begin, end - begin, kMask);
      from = begin + kMask.size();
    }
  }
  return out;
}

}  // namespace webmeeting
