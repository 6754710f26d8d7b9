/*
 * Decodes JSON text into values and writes values back as JSON. Decode runs the parser with
 * DoubleHandler, whose events build the value on a stack, with each number stored as a double.
 * Encode, the Writer and Record all write through AppendString, AppendNumber and AppendValue, so
 * escaping and number forms are the same whichever is used. Printed gives a looser, unquoted form.
 * Both AppendValue and AppendPrinted sort the members of an object by key, so the order of
 * insertion doesn't show.
 */
#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <vector>

#include "common/utf8.hpp"

namespace common::json {
namespace {

// Builds a value from the parser's events. Numbers are collected as text and
// read with std::from_chars so that every number is the correctly rounded
// double, whatever its size or form.
class DoubleHandler {
 public:
  // The largest sizes the value types hold: the parser refuses bigger
  // input with an error instead of letting the value stack throw.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  DoubleHandler() = default;

  bool on_document_begin(boost::system::error_code&) {
    // value_stack has to be reset before the first push.
    stack_.reset();
    return true;
  }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  // The elements are already on the stack when the end comes, so the begin event has nothing to
  // do: for [1,2], push_array(2) replaces the top two values by one array. Objects work the same
  // way with keys and values.
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    stack_.push_object(n);
    return true;
  }
  // A string or key may come in parts; push_chars keeps them until push_string or push_key adds
  // the last one.
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // The number the parser has already converted is ignored, here and in the next two events; the
  // text alone counts.
  bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code& ec) {
    return PushNumber(s, ec);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code& ec) {
    return PushNumber(s, ec);
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
    return PushNumber(s, ec);
  }
  bool on_bool(bool b, boost::system::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  Value Release() { return stack_.release(); }
  bool outOfRange = false;

 private:
  // Takes the final piece of the number; on_number_part has collected the earlier ones, if there
  // were some. Integers become doubles too, so 9007199254740993 is stored as 9007199254740992.
  bool PushNumber(boost::json::string_view last, boost::system::error_code& ec) {
    number_.append(last.data(), last.size());
    double d = 0;
    auto [ptr, err] = std::from_chars(number_.data(), number_.data() + number_.size(), d);
    number_.clear();
    if (err != std::errc() || ptr == nullptr) {
      outOfRange = true;
      // 1e400 ends here. Returning false needs ec set, and Decode reports its message.
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    stack_.push_double(d);
    return true;
  }

  boost::json::value_stack stack_;
  std::string number_;
};

boost::json::parse_options Options() {
  boost::json::parse_options opt;
  // The depth limit also bounds the recursion of AppendValue and AppendPrinted over a decoded
  // value.
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // replaced by U+FFFD when written again
  return opt;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

}  // namespace

Result<Value> Decode(std::string_view text) {
  boost::json::basic_parser<DoubleHandler> parser(Options());
  boost::system::error_code ec;
  // The false says that no more text follows, so a value cut off in the middle is an error. The
  // parser stops after one complete value: in {} x it uses 3 of the 4 bytes, which becomes
  // extra_data.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) return Error(ec.message());
  return parser.handler().Release();
}

Result<Object> DecodeObject(std::string_view text) {
  auto v = Decode(text);
  if (!v) return v.error();
  if (!v->is_object()) return Error("json: value is not an object");
  return std::move(v->get_object());
}

// What a byte needs when written inside a JSON string: 0 nothing, 1 an
// escape, 2 a UTF-8 check (bytes from 0x80 on).
constexpr std::array<std::uint8_t, 256> kStringByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  // Escaping <, > and & keeps a string from forming HTML tags when the JSON is put inside a page.
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void AppendString(std::string& out, std::string_view s) {
  // Room for the text, its quotes and a few escapes (CR LF pairs in SDP).
  out.reserve(out.size() + s.size() + s.size() / 16 + 8);
  out += '"';
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out.append(s.data() + start, i - start); };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint8_t cls = kStringByteClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendUnicodeEscape(out, c);
          break;
      }
      start = ++i;
      continue;
    }
    std::size_t n = Utf8Length(s, i);
    if (n == 0) {  // invalid byte: U+FFFD
      flush(i);
      out += "\\ufffd";
      // Only one byte is skipped, so the byte after it is examined afresh.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript: escape them.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      // The third byte is A8 for U+2028 and A9 for U+2029, so its low bit selects the code.
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      start = i + 3;
    }
    // A valid character is stepped over whole, so its later bytes aren't taken for invalid ones.
    // Unless it was escaped above, it stays in the run.
    i += n;
  }
  flush(s.size());
  out += '"';
}

void AppendNumber(std::string& out, double d) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The shortest digits that read back the same, from the scientific form
  // "d.ddde+XX"; they are then laid out in plain or exponent form.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  double abs = std::fabs(d);
  // Zero is let through to the plain form, which writes 0; it would otherwise count as below 1e-6.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // "1e-07" becomes "1e-7"; positive exponents keep two digits ("1e+21").
    std::size_t e = sci.find('e');
    out.append(sci.substr(0, e + 2));
    std::string_view exp = sci.substr(e + 2);
    if (exp.size() == 2 && exp[0] == '0') exp.remove_prefix(1);
    out.append(exp);
    return;
  }
  std::size_t e = sci.find('e');
  int exponent = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  std::string digits;
  bool negative = sci[0] == '-';
  for (char c : sci.substr(negative, e - negative))
    if (c != '.') digits += c;
  if (negative) out += '-';
  // Where the point falls decides the layout. 0.05 is 5e-02, so point is -1 and one zero goes
  // between "0." and the 5; 1500 is 1.5e+03, so point is 4 and two zeros follow 15; 12.5 is
  // 1.25e+01, so point is 2 and splits 125.
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      // Decode makes no integers, but a value built in code can hold them; going through double
      // gives them the same form and may round beyond 2^53.
      AppendNumber(out, static_cast<double>(v.get_int64()));
      break;
    case boost::json::kind::uint64:
      AppendNumber(out, static_cast<double>(v.get_uint64()));
      break;
    case boost::json::kind::double_:
      AppendNumber(out, v.get_double());
      break;
    case boost::json::kind::string:
      AppendString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Pointers are sorted rather than the members, so the value stays untouched and no member is
      // copied.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        AppendString(out, kv->key());
        out += ':';
        AppendValue(out, kv->value());
      }
      out += '}';
      break;
    }
  }
}

std::string Encode(const Value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

namespace {

// Strings go out without quotes or escapes, so the result can't in general be parsed back.
// {"b":[1,"x"],"a":null} gives map[a:<nil> b:[1 x]].
void AppendPrinted(std::string& out, const Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      break;
    case boost::json::kind::string:
      out += value.get_string();
      break;
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& member : value.get_object()) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ' ';
        first = false;
        out += member->key();
        out += ':';
        AppendPrinted(out, member->value());
      }
      out += ']';
      break;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ' ';
        first = false;
        AppendPrinted(out, element);
      }
      out += ']';
      break;
    }
    default:  // numbers and booleans
      AppendValue(out, value);
  }
}

}  // namespace

std::string Printed(const Value& value) {
  std::string out;
  AppendPrinted(out, value);
  return out;
}

// Runs before each key and value. An opening bracket or a key clears needComma_ again, so [1,2]
// gets its comma before the 2 alone, and a value never has one between it and its key.
void Writer::Separate() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

Writer& Writer::BeginObject() {
  Separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}
Writer& Writer::EndObject() {
  out_ += '}';
  // The closed object is itself an element of what surrounds it, so a comma is due next, even when
  // it was empty.
  needComma_ = true;
  return *this;
}
Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}
Writer& Writer::EndArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}
// Has to be followed by exactly one value; the Writer doesn't check this, nor that begins and ends
// match.
Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key);
  out_ += ':';
  needComma_ = false;  // the value follows without a comma
  return *this;
}
Writer& Writer::String(std::string_view text) {
  Separate();
  AppendString(out_, text);
  return *this;
}
Writer& Writer::Number(double number) {
  Separate();
  AppendNumber(out_, number);
  return *this;
}
Writer& Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}
Writer& Writer::Raw(const Value& value) {
  Separate();
  AppendValue(out_, value);
  return *this;
}

// The members keep the order given, unlike those of an object inside a value, which AppendValue
// sorts. A repeated key is written twice.
std::string Record(std::initializer_list<Member> members) {
  Writer w;
  w.BeginObject();
  for (const auto& [key, value] : members) w.Key(key).Raw(value);
  w.EndObject();
  return w.Take();
}

std::string_view KindName(const Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "unknown";
}

}  // namespace common::json
