// The JSON decoder on arbitrary text, and the encoder's round trip: what
// was decoded encodes to a text that decodes to the same value (strings with
// invalid UTF-8 come back with U+FFFD, so there only a later encoding must
// be stable), and encoding is stable from then on.
#include "common/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

namespace json = common::json;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    std::size_t n = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    if (n == 0 || s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((b(i + k) & 0xC0) != 0x80) return false;
    if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0) ||
        (c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))
      return false;
    i += n;
  }
  return true;
}

bool AllTextValid(const json::Value& v) {
  if (v.is_string()) return ValidUtf8(v.get_string());
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (!AllTextValid(e)) return false;
  }
  if (v.is_object()) {
    for (const auto& kv : v.get_object())
      if (!ValidUtf8(kv.key()) || !AllTextValid(kv.value())) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = json::Decode(text);
  (void)json::DecodeObject(text);
  if (!decoded) return 0;
  std::string encoded = json::Encode(*decoded);
  auto again = json::Decode(encoded);
  Check(again.ok());
  if (AllTextValid(*decoded)) {
    Check(*again == *decoded);
    Check(json::Encode(*again) == encoded);
  } else {
    // Keys that differed only in invalid bytes may have become one.
    std::string stable = json::Encode(*again);
    auto third = json::Decode(stable);
    Check(third.ok() && json::Encode(*third) == stable);
  }
  return 0;
}
