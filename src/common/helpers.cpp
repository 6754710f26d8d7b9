/*
 * Builds the error reply object and cuts a request's body to its declared length.
 */
#include "common/helpers.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace common {

json::Object CreateNGResponse(const Error* error, json::Object object) {
  object["status"] = "ng";
  if (error) object["error"] = error->text;
  return object;
}

Result<std::string> ReadBodyForString(const http::Request& request) {
  auto header = request.headers.Find("Content-Length");
  if (!header || header->empty()) return Error("Content-Length header is missing");
  auto parsed = ParseInteger(*header, /*allowPlus=*/false);
  if (!parsed) return Error("Content-Length [" + std::string(*header) + "] is not a number");
  long long length = *parsed;
  if (length < 0) return Error("Content-Length [" + std::string(*header) + "] is negative");
  // A negative length is refused above, since the cast would turn it into a huge one. The smaller
  // size wins: 10 declared with 4 received gives 4 bytes.
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), request.body.size());
  return request.body.substr(0, n);
}

}  // namespace common
