// Form and query encoding as the product's web server reads and writes it:
// "+" for a space, %XX for every byte outside letters, digits and "-_.~".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace demo {

std::string FormEscape(std::string_view text);
// Nullopt on a broken %XX sequence.
std::optional<std::string> FormUnescape(std::string_view text);

// "a=1&b=2" into a map (first value of a repeated name wins); nullopt when a
// name or value cannot be unescaped.
std::optional<std::map<std::string, std::string>> ParseForm(std::string_view text);

// The value of one cookie of a "Cookie" header, unescaped; nullopt when
// absent or broken.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

}  // namespace demo
