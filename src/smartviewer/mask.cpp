#include "smartviewer/mask.hpp"

#include <array>

namespace smartviewer {
namespace {

constexpr std::array<std::string_view, 2> kSecretKeys = {"sessionId", "token"};

bool IsSecretKey(std::string_view key) {
  for (auto secret : kSecretKeys)
    if (key == secret) return true;
  return false;
}

// Text that is not JSON: after each quoted secret key and its ":", the value
// is replaced by the mask up to the end of a quoted string (or the next
// ",", "}" or "]" when it is not quoted, or the end of the text).
std::string MaskText(std::string_view text) {
  std::string out(text);
  for (auto secret : kSecretKeys) {
    std::string key = "\"" + std::string(secret) + "\"";
    std::size_t from = 0;
    while ((from = out.find(key, from)) != std::string::npos) {
      std::size_t p = from + key.size();
      while (p < out.size() &&
             (out[p] == ' ' || out[p] == '\t' || out[p] == '\n' || out[p] == '\r'))
        ++p;
      if (p >= out.size() || out[p] != ':') {
        from = p;
        continue;
      }
      ++p;
      while (p < out.size() &&
             (out[p] == ' ' || out[p] == '\t' || out[p] == '\n' || out[p] == '\r'))
        ++p;
      std::size_t begin = p, end = p;
      if (p < out.size() && out[p] == '"') {
        begin = end = p + 1;
        while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
        end = std::min(end, out.size());
      } else {
        while (end < out.size() && out[end] != ',' && out[end] != '}' && out[end] != ']') ++end;
      }
      out.replace(begin, end - begin, kMask);
      from = begin + kMask.size();
    }
  }
  // A key written with escapes ("\u0074oken") cannot be found above: such a
  // text is not shown at all.
  if (out.find("\\u") != std::string::npos) return "(not shown: escaped text)";
  return out;
}

}  // namespace

void MaskSecrets(common::json::Value& value) {
  if (auto* object = value.if_object()) {
    for (auto& member : *object) {
      if (IsSecretKey(member.key()))
        member.value() = kMask;
      else
        MaskSecrets(member.value());
    }
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) MaskSecrets(element);
  }
}

std::string MaskedMessage(std::string_view text) {
  auto decoded = common::json::Decode(text);
  if (!decoded) return MaskText(text);
  MaskSecrets(*decoded);
  return common::json::Encode(*decoded);
}

}  // namespace smartviewer
