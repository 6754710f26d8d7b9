// The token file of a push run from arbitrary text, with the message file
// names it leads to; the same text read as a message file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tidepush/files.hpp"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tidepush::PushToken tokens;
  if (tidepush::ParseJsonToken(text, tokens)) {
    for (const auto& [lang, list] : tokens.Token) {
      if (!tidepush::IsPlainLanguageTag(lang)) continue;
      std::string path = tidepush::MessageFilePath("/var/push/job_tokens.json", lang);
      Check(path == "/var/push/job_" + lang + ".json");
    }
  }
  tidepush::PushData message;
  (void)tidepush::ParseJsonMessage(text, message);
  return 0;
}
