// The JSON wire format of the whole project.
//
// Decoding: every number becomes a double (read with correct rounding).
// Encoding: compact; members of maps in ascending byte order of their keys;
// members of fixed records in the record's own order (Writer, Record);
// "<", ">" and "&" inside strings as \u003c, \u003e, \u0026; numbers in the
// shortest form that reads back the same, integral values without fraction,
// plain decimals for 1e-6 <= |x| < 1e21 and exponent form otherwise.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace common::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// Nesting deeper than this is refused while decoding.
inline constexpr std::size_t kMaxDepth = 10000;

// Parses one JSON document; every number in the result is a double.
Result<Value> Decode(std::string_view text);

// Parses one JSON document that must be an object.
Result<Object> DecodeObject(std::string_view text);

// Writes a value compactly; object members sorted by key.
std::string Encode(const Value& value);
void AppendValue(std::string& out, const Value& value);

// Writes a text as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view text);

// Writes a number as the wire format wants it ("3", "0.5", "1e+21", "1e-7").
// NaN and infinities have no JSON form and are written as null.
void AppendNumber(std::string& out, double number);

// Streams a JSON text member by member, keeping the order in which the
// caller writes them: the writer for fixed records.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view text);
  Writer& Number(double number);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Raw(const Value& value);  // any value, maps sorted as Encode does

  // Shortcuts for "key": value.
  Writer& Member(std::string_view key, std::string_view text) { return Key(key).String(text); }
  Writer& Member(std::string_view key, const char* text) { return Key(key).String(text); }
  Writer& Member(std::string_view key, double number) { return Key(key).Number(number); }
  Writer& Member(std::string_view key, int number) { return Key(key).Number(number); }
  Writer& Member(std::string_view key, bool b) { return Key(key).Bool(b); }
  Writer& Member(std::string_view key, const Value& value) { return Key(key).Raw(value); }

  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  bool needComma_ = false;
};

// A fixed record written in the given member order: {"type":..,"data":..}.
using Member = std::pair<std::string_view, Value>;
std::string Record(std::initializer_list<Member> members);

// A value as log lines print it: objects as map[key:value ...] with the
// keys in ascending order, arrays as [a b], texts as they are (unquoted,
// unescaped), null as <nil>, numbers and booleans as Encode writes them.
std::string Printed(const Value& value);

// The name of a value's kind, as error texts show it ("string", "number",
// "bool", "array", "object", "null").
std::string_view KindName(const Value& value);

}  // namespace common::json
