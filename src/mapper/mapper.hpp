// Typed getters over decoded JSON objects, with the
// uniform error texts that clients and logs see, and ToInt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "common/result.hpp"

namespace mapper {

using common::Result;
namespace json = common::json;

Result<std::string> GetStringFromMap(std::string_view key, const json::Object& object);
Result<double> GetNumberFromMap(std::string_view key, const json::Object& object);
Result<bool> GetBooleanFromMap(std::string_view key, const json::Object& object);
// The list and the object stay in `object`; the pointers live as long as it.
Result<const json::Array*> GetArrayFromMap(std::string_view key, const json::Object& object);
Result<const json::Object*> GetMapFromMap(std::string_view key, const json::Object& object);

// The value as a 64-bit integer: numbers with their fraction cut off toward
// zero; anything else gives 0 and false.
std::pair<std::int64_t, bool> ToInt(const json::Value& value);

}  // namespace mapper
