// The in-place JSON reader against the decoder and encoder on arbitrary
// text: what it writes is byte for byte Encode(Decode(text)); a text it
// refuses is one the decoder refuses or one it leaves to the decoder
// (exponents of a billion or more, nesting deeper than kMaxDepth). Members
// looked up in place read as the decoded object has them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_raw.hpp"

namespace {

namespace json = common::json;

void Check(bool condition) {
  if (!condition) std::abort();
}

// An exponent of ten digits or more, which the reader leaves to the decoder.
bool HasLongExponent(std::string_view text) {
  std::size_t digits = 0;
  bool inExponent = false;
  for (char c : text) {
    if (c == 'e' || c == 'E') {
      inExponent = true;
      digits = 0;
    } else if (inExponent && c >= '0' && c <= '9') {
      if (++digits >= 10) return true;
    } else if (!(inExponent && (c == '+' || c == '-') && digits == 0)) {
      inExponent = false;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = json::Decode(text);
  std::string out;
  bool read = json::AppendCanonical(out, text);
  if (read) {
    Check(decoded.ok());
    Check(out == json::Encode(*decoded));
  } else if (decoded.ok()) {
    Check(HasLongExponent(text) || size > 2 * json::kMaxDepth);
  }
  if (!read || !decoded->is_object()) return 0;
  json::RawDocument document;
  Check(document.Parse(text));
  for (const auto& kv : decoded->get_object()) {
    const auto* member = document.Member(kv.key());
    Check(member != nullptr);
    std::string value;
    document.AppendCanonical(value, *member);
    Check(value == json::Encode(kv.value()));
    if (kv.value().is_string()) {
      std::string decodedText;
      json::RawDocument::AppendDecoded(decodedText, *member);
      Check(decodedText == std::string_view(kv.value().get_string()));
    }
  }
  return 0;
}
