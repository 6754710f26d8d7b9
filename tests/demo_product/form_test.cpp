// The demo product reads the query, form and cookie encodings that tidewire
// writes to the product's CGI modules.
#include "form.hpp"

#include <gtest/gtest.h>

namespace demo {
namespace {

TEST(DemoProductForm, EscapesAsTheProductReadsIt) {
  EXPECT_EQ(FormEscape("a b&c=d/+~._-"), "a+b%26c%3Dd%2F%2B~._-");
  EXPECT_EQ(FormEscape("\xC3\xA9"), "%C3%A9");
}

TEST(DemoProductForm, UnescapesAndRefusesBrokenSequences) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a+b%26c", "a b&c"},   {"%7b%22x%22%3A1%7D", "{\"x\":1}"},
      {"100%", std::nullopt}, {"%4", std::nullopt},
      {"%zz", std::nullopt},  {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormUnescape(c.text), c.want) << c.text;
}

TEST(DemoProductForm, ParsesFormsAndCookies) {
  auto form = ParseForm("cmd=svwrlogindetail&tok-bob=1&empty=&flag&cmd=second");
  ASSERT_TRUE(form);
  EXPECT_EQ((*form)["cmd"], "svwrlogindetail");  // the first value wins
  EXPECT_EQ((*form)["tok-bob"], "1");
  EXPECT_EQ((*form)["empty"], "");
  EXPECT_EQ(form->count("flag"), 1u);
  EXPECT_FALSE(ParseForm("a=%G0"));

  EXPECT_EQ(CookieValue("x=1; vczSid=sess%2Bbob%2F1", "vczSid"), "sess+bob/1");
  EXPECT_EQ(CookieValue("vczSidOld=1;vczSid=s", "vczSid"), "s");
  EXPECT_FALSE(CookieValue("other=1", "vczSid"));
}

}  // namespace
}  // namespace demo
