/*
 * Trims, folds ASCII case, percent-decodes, converts Base64 and parses integers, byte by byte and
 * without regard to the locale. Trimming returns views into the caller's bytes, so a result is
 * valid only as long as those bytes are. Both Base64 variants share one encoder and one character
 * lookup and differ in two alphabet characters and in padding. The decoders and the integer parser
 * report malformed input through their return value: an index, nullopt or an Error.
 */
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace common {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Each started group of three bytes gives four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8,
  // exact with padding and at most two too many without.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](std::size_t k) {
    // Without the step through unsigned char a negative char would sign-extend and overwrite the
    // bits of its neighbours in the group.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left and go to the top of the 24 bits, with zeros below: "M" (0x4D) gives
  // the sextets 19 and 16, so "TQ", then "==" when padded.
  std::uint32_t v = at(i) << 16;
  if (rest == 2) v |= at(i + 1) << 8;
  out += alphabet[v >> 18];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

int Sextet(char c, char c62, char c63) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == c62) return 62;
  if (c == c63) return 63;
  return -1;
}

}  // namespace

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  return TrimRight(TrimLeft(s, chars), chars);
}

char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ToLowerAscii(x) == ToLowerAscii(y);
         });
}

std::size_t PercentDecodeInto(std::string_view text, bool plusAsSpace, std::string& out) {
  // `text` must not point into `out`, which is emptied before the first byte is read.
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plusAsSpace) {
      out += ' ';
    } else if (c == '%') {
      int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      // A "%" within the last two bytes ends here too, as its missing digits count as -1.
      if (high < 0 || low < 0) return i;
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits, so decoded bytes are not scanned again: "%2541" gives "%41", not
      // "A".
      i += 2;
    } else {
      out += c;
    }
  }
  return std::string_view::npos;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  if (PercentDecodeInto(text, plusAsSpace, out) != std::string_view::npos) return std::nullopt;
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  return Encode(bytes, kStdAlphabet, true);
}

std::string Base64UrlEncode(std::string_view bytes) {
  return Encode(bytes, kUrlAlphabet, false);
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // "=" is padding only in the last two places of the last group; anywhere else Sextet refuses
      // it.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun nothing but "=" may follow: "AB=C" fails at byte 3.
      if (pad > 0 || (v[j] = Sextet(c, '+', '/')) < 0)
        return Error("illegal base64 data at input byte " + std::to_string(i + j));
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    // Each "=" drops one output byte: "TQ==" makes n 0x4D0000 and yields 0x4D alone.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = Sextet(c, '-', '_');
    if (v < 0) return std::nullopt;
    // Only the low `bits` bits are still to be written; older ones may fall off the top. For "TQ"
    // the second character makes 12 bits: the upper 8 give 0x4D, the last 4 are dropped.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::optional<long long> ParseInteger(std::string_view text, bool allowPlus) {
  if (allowPlus && !text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes a "-" by itself, so "+-5" would otherwise parse as -5.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end pointer must be compared
  // to refuse "12x"; a number out of range shows in `ec`.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace common
