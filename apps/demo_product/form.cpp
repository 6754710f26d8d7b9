/*
 * Splits form bodies, query strings and cookie headers into pairs with string views, and unescapes
 * only after splitting, so an escaped separator stays part of its text.
 */
#include "form.hpp"

#include "common/query.hpp"
#include "common/text.hpp"

namespace demo {

std::string FormEscape(std::string_view text) {
  return common::QueryEscape(text);
}

std::optional<std::string> FormUnescape(std::string_view text) {
  return common::PercentDecode(text, /*plusAsSpace=*/true);
}

std::optional<std::map<std::string, std::string>> ParseForm(std::string_view text) {
  std::map<std::string, std::string> pairs;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto name = FormUnescape(pair.substr(0, eq));
    // Without "=" the whole pair is the name: in "a&b=2", eq is npos for "a", so "a" gets an empty
    // value.
    auto value = FormUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    pairs.try_emplace(std::move(*name), std::move(*value));
  }
  return pairs;
}

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view pair = common::Trim(header.substr(0, semi), " ");
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    std::size_t eq = pair.find('=');
    // The cookie name is compared exactly as sent, without unescaping. The first match decides, so
    // a broken value gives nullopt even if a later cookie repeats the name.
    if (eq != std::string_view::npos && pair.substr(0, eq) == name)
      return FormUnescape(pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace demo
