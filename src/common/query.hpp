// URL query escaping as the product's CGI modules speak it: request bodies
// of the HTTP APIs, forms and cookie values sent to the CGI modules.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace common {

// Letters, digits and "-", "_", ".", "~" unchanged, a space as "+" (or as
// "%20" when !spaceAsPlus), every other byte as %XX with upper-case hex.
std::string QueryEscape(std::string_view text, bool spaceAsPlus = true);

// "+" as space and %XX decoded; a "%" without two hex digits fails with
// "invalid URL escape \"%..\"".
Result<std::string> QueryUnescape(std::string_view text);

// A form or query parameter set: names in ascending order, each with its
// values in the order they were added.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// name=value pairs joined by "&", both escaped, in the set's order (a
// name's values one pair each).
std::string EncodeQuery(const QueryValues& values);

}  // namespace common
