/*
 * Turns JSON into the relay's records, and records into a request body or log text. Decoding uses
 * one small reader per JSON object: a nested object or list element gets its own reader with a
 * longer path, and its error is handed up to the reader around it. Optional fields simply keep
 * their defaults. The decoders check the outermost reader's error once, at the end, and return
 * either that error or the filled record, never a partly read one.
 */
#include "gptcollaboration/types.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/query.hpp"

namespace gptcollaboration {
namespace {

using common::Error;
using common::Result;

// Reads the members of one object into fields; the first member of the
// wrong kind is kept as the error, named by its path ("data.messages[1].from").
class Reader {
 public:
  Reader(const json::Object& object, std::string path) : object_(object), path_(std::move(path)) {}

  const std::optional<Error>& error() const { return error_; }

  // The member, or nullptr when it is missing or null.
  const json::Value* Find(std::string_view key) const {
    // Missing and null give the same result here, so callers leave the field at its default in
    // both cases and report no error.
    auto it = object_.find(key);
    if (it == object_.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }

  // The top reader has an empty path, so its members are named without a leading dot: "data" at
  // the top, then "data.url" one level down.
  std::string Path(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  void Fail(std::string path, std::string_view kind) {
    // Later failures don't replace the first one, so reading may go on after an error and the
    // message still names the earliest bad member.
    if (!error_) error_ = Error(fmt::format("key [{}] is not {}.", path, kind));
  }
  void Fail(const Error& error) {
    if (!error_) error_ = error;
  }

  void Text(std::string_view key, std::string& field) {
    const json::Value* v = Find(key);
    if (!v) return;
    if (!v->is_string()) return Fail(Path(key), "string");
    field = std::string(v->get_string());
  }

  void Integer(std::string_view key, std::int64_t& field) {
    const json::Value* v = Find(key);
    if (!v) return;
    // Numbers are decoded as doubles: an integer is one without fraction,
    // inside the 64-bit range.
    double d = v->is_double() ? v->get_double() : v->is_int64() ? double(v->get_int64()) : NAN;
    // A value that is no number arrives as NAN and fails the first test. The upper bound is
    // excluded because 2^63 is itself a double but one more than the largest 64-bit integer, and
    // casting it would be undefined. So 3.0 is read as 3, while 1.5 and 9223372036854775808 are
    // refused.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0)
      return Fail(Path(key), "integer");
    field = static_cast<std::int64_t>(d);
  }

  // Calls read(Reader&) on the member's object.
  template <class F>
  bool Object(std::string_view key, F&& read) {
    const json::Value* v = Find(key);
    if (!v) return false;
    if (!v->is_object()) {
      Fail(Path(key), "object");
      return false;
    }
    Reader inner(v->get_object(), Path(key));
    // The inner reader collects its own error, which has to be copied out before it goes out of
    // scope. The result is true even when a member inside was bad: it tells only that an object
    // was there.
    read(inner);
    if (inner.error()) Fail(*inner.error());
    return true;
  }

  // Calls read(Reader&) on each element, which must be an object.
  template <class F>
  void List(std::string_view key, F&& read) {
    const json::Value* v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Fail(Path(key), "array");
    std::size_t i = 0;
    for (const auto& element : v->get_array()) {
      // For the second element of "messages" in "data" this gives "data.messages[1]", and a bad
      // "from" in it is reported as "data.messages[1].from".
      std::string path = fmt::format("{}[{}]", Path(key), i++);
      if (element.is_null()) {
        // A null element still reaches the callback, as nullptr, so that it can add an empty entry
        // and the list keeps its length and order.
        read(nullptr);
        continue;
      }
      if (!element.is_object()) return Fail(path, "object");
      Reader inner(element.get_object(), path);
      read(&inner);
      // The first bad element ends the list. Its callback has already run and may have added an
      // entry, which does no harm because the decoder drops the whole record on an error.
      if (inner.error()) return Fail(*inner.error());
    }
  }

 private:
  // Held by reference: the decoded JSON must outlive the reader.
  const json::Object& object_;
  std::string path_;
  std::optional<Error> error_;
};

void ReadMessage(Reader& r, MessageData& m) {
  r.Text("role", m.Role);
  r.Text("content", m.Content);
}

}  // namespace

Result<ReceivedParameterForRequestGPT> DecodeReceivedParameter(std::string_view text) {
  auto decoded = json::Decode(text);
  if (!decoded) return decoded.error();
  ReceivedParameterForRequestGPT request;
  // The JSON text null counts as a request with all fields empty, not as an error.
  if (decoded->is_null()) return request;
  if (!decoded->is_object()) return Error("json: value is not an object");
  Reader top(decoded->get_object(), "");
  top.Object("data", [&](Reader& r) {
    auto& d = request.Data;
    r.Text("url", d.ReplyURL);
    r.Text("session", d.Session);
    r.Text("token", d.Token);
    r.Text("endpoint", d.GPTURL);
    r.Text("access_key", d.APIKey);
    r.Text("model", d.Model);
    r.List("messages", [&](Reader* m) {
      ReceivedMessageData message;
      if (m) {
        m->Text("from", message.From);
        m->Text("content", message.Content);
      }
      d.Messages.push_back(std::move(message));
    });
  });
  if (top.error()) return *top.error();
  return request;
}

Result<ResponseFromGPT> DecodeResponseFromGPT(const json::Object& object) {
  ResponseFromGPT answer;
  Reader r(object, "");
  r.Text("id", answer.Id);
  r.Text("object", answer.ObjectType);
  r.Integer("created", answer.CreatedTime);
  r.Text("model", answer.Model);
  r.Object("usage", [&](Reader& u) {
    u.Integer("completion_tokens", answer.UsedToken.CompletionTokens);
    u.Integer("prompt_tokens", answer.UsedToken.PromptTokens);
    u.Integer("total_tokens", answer.UsedToken.TotalTokens);
  });
  r.List("choices", [&](Reader* c) {
    AnswerGeneratedByGPT choice;
    if (c) {
      c->Integer("index", choice.Index);
      c->Text("finish_reason", choice.FisnishReason);
      c->Object("message", [&](Reader& m) { ReadMessage(m, choice.Message); });
    }
    answer.AnswerList.push_back(std::move(choice));
  });
  ErrorInformation error;
  // An empty object "error":{} still sets ErrorInfo, with empty texts, whereas a missing or null
  // "error" leaves it unset. Callers can therefore tell a reported error without details from none
  // at all.
  bool hasError = r.Object("error", [&](Reader& e) {
    e.Text("code", error.Code);
    e.Text("message", error.Message);
    e.Text("param", error.Param);
    if (const json::Value* details = e.Find("details")) {
      if (details->is_object())
        error.Details = details->get_object();
      else
        e.Fail(e.Path("details"), "object");
    }
  });
  if (r.error()) return *r.error();
  if (hasError) answer.ErrorInfo = std::move(error);
  return answer;
}

std::string EncodeSendParameters(const SendParametersForGPTRequest& parameters) {
  json::Writer w;
  w.BeginObject().Member("model", std::string_view(parameters.Model)).Key("messages");
  if (parameters.Messages.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : parameters.Messages)
      w.BeginObject()
          .Member("role", std::string_view(m.Role))
          .Member("content", std::string_view(m.Content))
          .EndObject();
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string Printed(const SendParametersForGPTRequest& parameters) {
  std::string out = "{Model:" + parameters.Model + " Messages:[";
  bool first = true;
  for (const auto& m : parameters.Messages) {
    if (!first) out += ' ';
    first = false;
    out += "{Role:" + m.Role + " Content:" + m.Content + "}";
  }
  return out + "]}";
}

std::string Printed(const ErrorInformation& error) {
  return "{Code:" + error.Code + " Message:" + error.Message + " Param:" + error.Param +
         " Details:" + Printed(json::Value(error.Details)) + "}";
}

std::string Printed(const Form& form) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : form) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    // The space goes before each value but the first: a form with a = x, y and b = z prints as
    // "map[a:[x y] b:[z]]".
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += ']';
  }
  return out + "]";
}

}  // namespace gptcollaboration
