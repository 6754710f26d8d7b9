/*
 * Looks up a key in a decoded JSON object and returns its value as one C++ type, or an error text
 * that names the key. The getters go through GetValue first, so a missing key is told apart from a
 * value of the wrong type, and a string is never parsed: "5" is not a number here. ToInt takes a
 * value already at hand and reports failure with a flag.
 */
#include "mapper/mapper.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace mapper {
namespace {

Result<const json::Value*> GetValue(std::string_view key, const json::Object& object) {
  auto it = object.find(key);
  if (it == object.end()) return common::Error(fmt::format("key [{}] is not present.", key));
  return &it->value();
}

common::Error NotA(std::string_view key, std::string_view what) {
  return common::Error(fmt::format("key [{}] is not {}.", key, what));
}

}  // namespace

Result<std::string> GetStringFromMap(std::string_view key, const json::Object& object) {
  auto v = GetValue(key, object);
  if (!v) return v.error();
  if (!(*v)->is_string()) return NotA(key, "string");
  return std::string((*v)->get_string());
}

Result<double> GetNumberFromMap(std::string_view key, const json::Object& object) {
  auto v = GetValue(key, object);
  if (!v) return v.error();
  if (!(*v)->is_number()) return NotA(key, "number");
  // Integers pass is_number too; one beyond 2^53 may be rounded, as 9007199254740993 becomes
  // 9007199254740992.
  return (*v)->to_number<double>();
}

Result<bool> GetBooleanFromMap(std::string_view key, const json::Object& object) {
  auto v = GetValue(key, object);
  if (!v) return v.error();
  if (!(*v)->is_bool()) return NotA(key, "boolean");
  return (*v)->get_bool();
}

Result<const json::Array*> GetArrayFromMap(std::string_view key, const json::Object& object) {
  auto v = GetValue(key, object);
  if (!v) return v.error();
  if (!(*v)->is_array()) return NotA(key, "array");
  return &(*v)->get_array();
}

Result<const json::Object*> GetMapFromMap(std::string_view key, const json::Object& object) {
  auto v = GetValue(key, object);
  if (!v) return v.error();
  if (!(*v)->is_object())
    return common::Error(fmt::format("key [{}] is not map. {}", key, json::KindName(**v)));
  return &(*v)->get_object();
}

std::pair<std::int64_t, bool> ToInt(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      return {value.get_int64(), true};
    case boost::json::kind::uint64:
      return {static_cast<std::int64_t>(value.get_uint64()), true};
    case boost::json::kind::double_: {
      double d = std::trunc(value.get_double());
      // Out of range (or NaN): saturate rather than overflow.
      if (std::isnan(d)) return {0, true};
      // The constant is 2^63, one past the largest int64, so it must saturate itself (>=); -2^63
      // still fits, hence the plain < below. Casting a double outside the range would be
      // undefined.
      if (d >= 9.2233720368547758e18) return {std::numeric_limits<std::int64_t>::max(), true};
      if (d < -9.2233720368547758e18) return {std::numeric_limits<std::int64_t>::min(), true};
      return {static_cast<std::int64_t>(d), true};
    }
    default:
      return {0, false};
  }
}

}  // namespace mapper
