// The records of the chat relay: the chat request from the product, the
// request to ChatGPT, its answer, and the form for the GPT link CGI; their
// JSON readers and writers and the printed forms that log lines show.
//
// Reading follows one rule for every record: members the record doesn't
// name are ignored, a missing member or JSON null leaves the field empty,
// and a member of another kind (a number for a text, a fraction for an
// integer, a text for an object) makes the whole record unreadable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/query.hpp"
#include "common/result.hpp"

namespace gptcollaboration {

namespace json = common::json;

struct ReceivedMessageData {
  std::string From;     // "from"
  std::string Content;  // "content"
};

struct ReceivedDetailParameterForRequestGPT {
  std::string ReplyURL;                       // "url"
  std::string Session;                        // "session": the user's product session id (secret)
  std::string Token;                          // "token": the product's request token (secret)
  std::string GPTURL;                         // "endpoint"
  std::string APIKey;                         // "access_key" (secret)
  std::string Model;                          // "model"
  std::vector<ReceivedMessageData> Messages;  // "messages"
};

struct ReceivedParameterForRequestGPT {
  ReceivedDetailParameterForRequestGPT Data;  // "data"
};

struct MessageData {
  std::string Role;     // "role"
  std::string Content;  // "content"
};

struct SendParametersForGPTRequest {
  std::string Model;                  // "model"
  std::vector<MessageData> Messages;  // "messages"; empty is sent as null
};

struct TokenInformation {
  std::int64_t CompletionTokens = 0;  // "completion_tokens"
  std::int64_t PromptTokens = 0;      // "prompt_tokens"
  std::int64_t TotalTokens = 0;       // "total_tokens"
};

struct AnswerGeneratedByGPT {
  std::int64_t Index = 0;     // "index"
  std::string FisnishReason;  // "finish_reason"
  MessageData Message;        // "message"
};

struct ErrorInformation {
  std::string Code;      // "code"
  std::string Message;   // "message"
  std::string Param;     // "param"
  json::Object Details;  // "details"
};

struct ResponseFromGPT {
  std::string Id;                                // "id"
  std::string ObjectType;                        // "object"
  std::int64_t CreatedTime = 0;                  // "created"
  std::string Model;                             // "model"
  TokenInformation UsedToken;                    // "usage"
  std::vector<AnswerGeneratedByGPT> AnswerList;  // "choices"
  std::optional<ErrorInformation> ErrorInfo;     // "error"
};

// The form for the GPT link CGI: parameter name to its values.
using Form = common::QueryValues;

// Parses the (already form-unescaped) body of a chat request.
common::Result<ReceivedParameterForRequestGPT> DecodeReceivedParameter(std::string_view text);

// Reads an answer of ChatGPT from its decoded object.
common::Result<ResponseFromGPT> DecodeResponseFromGPT(const json::Object& object);

// The request body for ChatGPT, members in the record's order.
std::string EncodeSendParameters(const SendParametersForGPTRequest& parameters);

// Printed forms for log lines: records with their field names
// ("{Model:m Messages:[{Role:user Content:hi}]}"), maps as
// "map[key:value ...]" with sorted keys, lists as "[a b]", null as "<nil>";
// JSON values as common::json::Printed prints them.
using common::json::Printed;
std::string Printed(const SendParametersForGPTRequest& parameters);
std::string Printed(const ErrorInformation& error);
std::string Printed(const Form& form);

}  // namespace gptcollaboration
