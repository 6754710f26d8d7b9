/*
 * Forwards query escaping and unescaping to the common functions, passing unescape errors through
 * unchanged.
 */
#include "webmeeting/http/query.hpp"

#include "common/query.hpp"

namespace webmeeting::http {

std::string QueryEscape(std::string_view text) {
  return common::QueryEscape(text);
}

common::Result<std::string> QueryUnescape(std::string_view text) {
  return common::QueryUnescape(text);
}

}  // namespace webmeeting::http
