// The pieces of the chat relay that have no network side: reading the
// records, writing the request and the form, printed forms, masking.
#include <gtest/gtest.h>

#include "gptcollaboration/http.hpp"
#include "gptcollaboration/http_api.hpp"
#include "gptcollaboration/types.hpp"
#include "gptcollaboration/websocket_api.hpp"

namespace gptcollaboration {
namespace {

// Each answer passes two stages: DecodeObject must take the text as a JSON object, and only then
// does DecodeResponseFromGPT judge the kinds of its members. The first stage is asserted, so the
// expected error texts come from the second.
TEST(GptTypes, AnswerMembersOfTheWrongKindMakeItUnreadable) {
  struct Case {
    const char* answer;
    const char* error;  // empty: readable
  };
  // 1.5 is refused for its fraction and 1e19 for its size, as a signed 64-bit integer ends near
  // 9.22e18. The error names the path from the root, with the array index in brackets.
  const Case cases[] = {
      {R"({"created":1700000000,"choices":[{"index":0,"message":{"content":"x"}}]})", ""},
      {R"({"created":1.5})", "key [created] is not integer."},
      {R"({"created":1e19})", "key [created] is not integer."},
      {R"({"created":"1"})", "key [created] is not integer."},
      {R"({"error":"quota"})", "key [error] is not object."},
      {R"({"error":{"details":[1]}})", "key [error.details] is not object."},
      {R"({"choices":{}})", "key [choices] is not array."},
      {R"({"choices":[{"message":{"content":3}}]})",
       "key [choices[0].message.content] is not string."},
      {R"({"usage":{"total_tokens":true}})", "key [usage.total_tokens] is not integer."},
      // null leaves a field empty, unknown members are ignored.
      {R"({"error":null,"choices":null,"id":null,"extra":[1,{}]})", ""},
  };
  for (const auto& c : cases) {
    auto object = common::json::DecodeObject(c.answer);
    ASSERT_TRUE(object.ok()) << c.answer;
    auto read = DecodeResponseFromGPT(*object);
    // Looks at the first character, since comparing two char pointers would compare addresses and
    // not texts.
    if (*c.error == 0) {
      EXPECT_TRUE(read.ok()) << c.answer << ": " << read.error().text;
    } else {
      ASSERT_FALSE(read.ok()) << c.answer;
      EXPECT_EQ(read.error().text, c.error) << c.answer;
    }
  }
}

TEST(GptTypes, FormFromAnswer) {
  ResponseFromGPT twoChoices;
  twoChoices.AnswerList.resize(2);
  twoChoices.AnswerList[0].Message.Content = "first";
  twoChoices.AnswerList[1].Message.Content = "second";
  // The copy keeps both choices, so the next check also shows that an error's text takes the place
  // of the first choice's content.
  ResponseFromGPT error = twoChoices;
  error.ErrorInfo = ErrorInformation{"401", "bad key", "", {}};
  ResponseFromGPT empty;

  Form ok = CreateCGIRequestParametersFromGPT(twoChoices);
  EXPECT_EQ(common::EncodeQuery(ok), "cmd=gptcontentsend&content=first&failure=off&my_content=off");
  EXPECT_EQ(common::EncodeQuery(CreateCGIRequestParametersFromGPT(error)),
            "cmd=gptcontentsend&content=bad+key&failure=on&my_content=off");
  // With neither a choice nor an error, the form still has content: the fixed text, marked as a
  // failure.
  EXPECT_EQ(CreateCGIRequestParametersFromGPT(empty).at("content").front(), kNoAnswerText);
  EXPECT_EQ(CreateCGIRequestParametersFromGPT(empty).at("failure").front(), "on");

  // A token that names a parameter of the form adds a second value.
  ok["content"].push_back("1");
  // The added value is written right after the first one of its key, not at the end of the form,
  // though it was pushed last.
  EXPECT_EQ(common::EncodeQuery(ok),
            "cmd=gptcontentsend&content=first&content=1&failure=off&my_content=off");
}

TEST(GptTypes, RequestBodyInRecordOrderAndPrintedForms) {
  SendParametersForGPTRequest p{"m<1>", {{"user", "a&b"}, {"system", "\"q\""}}};
  EXPECT_EQ(EncodeSendParameters(p),
            R"({"model":"m\u003c1\u003e","messages":[{"role":"user","content":"a\u0026b"},)"
            R"({"role":"system","content":"\"q\""}]})");
  // An empty message list is written as null, not as [].
  EXPECT_EQ(EncodeSendParameters({"m", {}}), R"({"model":"m","messages":null})");
  // The printed form applies no JSON escapes: the angle brackets, the ampersand and the quotes
  // stay as they are.
  EXPECT_EQ(Printed(p),
            R"({Model:m<1> Messages:[{Role:user Content:a&b} {Role:system Content:"q"}]})");
  // The keys stand in reverse here, b before a and y before x, so the expected text shows that
  // maps are printed in key order.
  auto value = common::json::Decode(R"({"b":[1,null,true],"a":{"y":"t","x":2.5}})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(Printed(*value), "map[a:map[x:2.5 y:t] b:[1 <nil> true]]");
}

TEST(GptTypes, ChatRequestReading) {
  auto read = DecodeReceivedParameter(
      R"({"data":{"url":"u","session":"s","token":"t","endpoint":"e","access_key":"k",)"
      R"("model":"m","messages":[{"from":"user","content":"B"},null,{"from":"assistant"}]}})");
  ASSERT_TRUE(read.ok()) << read.error().text;
  const auto& d = read->Data;
  // Each value is a different letter, so the joined word is right only if each member landed in
  // its own field; swapping two would change it.
  EXPECT_EQ(d.ReplyURL + d.Session + d.Token + d.GPTURL + d.APIKey + d.Model, "ustekm");
  // The null entry keeps its place as an element, which is why the assistant's message is at index
  // 2.
  ASSERT_EQ(d.Messages.size(), 3u);
  EXPECT_EQ(d.Messages[0].Content, "B");
  EXPECT_EQ(d.Messages[2].From, "assistant");
  EXPECT_TRUE(DecodeReceivedParameter("null").ok());
  EXPECT_FALSE(DecodeReceivedParameter("[1]").ok());
  EXPECT_FALSE(DecodeReceivedParameter(R"({"data":{"messages":"x"}})").ok());
  EXPECT_FALSE(DecodeReceivedParameter(R"({"data":{"session":1}})").ok());
}

TEST(GptTypes, AzureHostAndLinkURL) {
  // The settings' defaults.
  std::string azureDomain = "openai.azure.com";
  std::string webhookURL = "http://localhost/scripts/vcor/vcmeethook.exe";
  EXPECT_TRUE(IsAzureHost(azureDomain, "myres.openai.azure.com"));
  EXPECT_TRUE(IsAzureHost(azureDomain, "myres.openai.azure.com:8443"));
  EXPECT_FALSE(IsAzureHost(azureDomain, "api.openai.com"));
  EXPECT_FALSE(IsAzureHost(azureDomain, "myres.OPENAI.azure.com"));  // case-sensitive

  // The last path segment of the webhook URL is replaced by the module's name, and the given URL
  // is ignored as long as the webhook URL is not empty.
  EXPECT_EQ(GetURLToCGIModuleForGPT(webhookURL, "http://given/x.exe"),
            "http://localhost/scripts/vcor/vcgptlink.exe");
  webhookURL = "hook";
  // Without a slash there is no directory part to keep, so the bare module name is left.
  EXPECT_EQ(GetURLToCGIModuleForGPT(webhookURL, "http://given/x.exe"), "vcgptlink.exe");
  webhookURL = "";
  EXPECT_EQ(GetURLToCGIModuleForGPT(webhookURL, "http://given/x.exe"), "http://given/x.exe");
  azureDomain = "";
  EXPECT_FALSE(IsAzureHost(azureDomain, "myres.openai.azure.com"));  // an empty domain names none
}

TEST(GptTypes, SessionIDMaskedInReceivedTexts) {
  // Masking works on the text and does not need valid JSON: the unterminated value is masked too.
  // Only a quoted value after a key and colon counts, so the number 5 and the array element stay.
  // The mask has five stars whatever the value's length.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"action":"connect","session_id":"S1","user_id":"u"})",
       R"({"action":"connect","session_id":"*****","user_id":"u"})"},
      {R"({"session_id" : "a\"b", "x":1)", R"({"session_id" : "*****", "x":1)"},
      {R"({"session_id":"unterminated)", R"({"session_id":"*****)"},
      {R"({"session_id":5})", R"({"session_id":5})"},
      {R"(["session_id","v"])", R"(["session_id","v"])"},
      // Keys are compared with their escapes decoded.
      {R"({"session\u005fid":"S2","session_id":"S3"})",
       R"({"session\u005fid":"*****","session_id":"*****"})"},
      {R"({"\u0073ession\u005Fi\u0064" :"S4"})", R"({"\u0073ession\u005Fi\u0064" :"*****"})"},
      {R"({"session\_id":"S5"})", R"({"session\_id":"*****"})"},
      {R"({"session\u005fidx":"v","a":"session\"_id"})",
       R"({"session\u005fidx":"v","a":"session\"_id"})"},
      // A quoted text is one token: a key-like text inside a value is not a key.
      {R"({"a":"x \"session_id\":\"v\"","b":1})", R"({"a":"x \"session_id\":\"v\"","b":1})"},
      {R"({"session\u005)", R"({"session\u005)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MaskSessionID(in), out) << in;
}

}  // namespace
}  // namespace gptcollaboration
