// iceservers.conf from arbitrary text: read over the built-in entry, then
// written as browsers and the log get it; both must be valid JSON lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json.hpp"
#include "webmeeting/ice_servers.hpp"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  webmeeting::IceServerConfig list;
  (void)list.Read(std::string(reinterpret_cast<const char*>(data), size));
  const std::string masked = list.MaskedJSON();
  for (const std::string* text : {&list.JSON(), &masked}) {
    auto decoded = common::json::Decode(*text);
    Check(decoded.ok() && decoded->is_array() && decoded->get_array().size() == list.Data().size());
  }
  return 0;
}
