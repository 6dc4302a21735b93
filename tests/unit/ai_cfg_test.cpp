/*
 * Tests AICfg handling. normalizeAI trims text fields, drops trailing slashes and a
 * /chat/completions suffix from the base URL, maps maxLen 0 to 300 and clamps it to 20..1500, and
 * cuts model to 100 and persona to 2000 characters. ready needs URL, key and model, and decoding
 * accepts maxLen as numeric text and matches keys without regard to case.
 */
#include <gtest/gtest.h>

#include "settings/ai_cfg.hpp"

using namespace vt;
using vt::ai::AICfg;

TEST(AICfg, Normalisation) {
  struct Case {
    AICfg in;
    AICfg want;
  };
  const std::string longModel(120, 'm');
  const std::string longPersona = [] {
    std::string s;
    for (int i = 0; i < 2100; ++i) s += "语";
    return s;
  }();
  const Case cases[] = {
      {{" https://api.example.com/v1/chat/completions/ ", " k ", " gpt ", " 热情 ", 0},
       {"https://api.example.com/v1", "k", "gpt", "热情", 300}},
      {{"https://h/v1//", "", "", "", 5}, {"https://h/v1", "", "", "", 20}},
      {{"https://h/chat/completions", "", "", "", 5000}, {"https://h", "", "", "", 1500}},
      {{"/chat/completions", "", "", "", -3}, {"", "", "", "", 20}},
      {{"", "", longModel, longPersona, 800}, {"", "", std::string(100, 'm'), longPersona.substr(0, 2000 * 3), 800}},
  };
  for (const auto& c : cases) {
    AICfg got = c.in;
    ai::normalizeAI(got);
    EXPECT_EQ(got.baseURL, c.want.baseURL) << c.in.baseURL;
    EXPECT_EQ(got.apiKey, c.want.apiKey);
    EXPECT_EQ(got.model, c.want.model);
    EXPECT_EQ(got.persona, c.want.persona);
    EXPECT_EQ(got.maxLen, c.want.maxLen) << c.in.maxLen;
  }
}

TEST(AICfg, ReadyNeedsAddressKeyAndModel) {
  EXPECT_TRUE(ai::ready({"https://h", "k", "m", "", 300}));
  EXPECT_FALSE(ai::ready({"https://h", "k", "", "", 300}));
  EXPECT_FALSE(ai::ready({"https://h", "", "m", "", 300}));
  EXPECT_FALSE(ai::ready({"", "k", "m", "", 300}));
}

TEST(AICfg, MaxLenReadsNumericText) {
  AICfg c;
  // "BASEURL" still fills baseURL, and the text "450" is read as the number 450.
  ASSERT_TRUE(json::decodeText(R"({"maxLen":"450","BASEURL":"https://x"})", c));
  EXPECT_EQ(c.maxLen, 450);
  EXPECT_EQ(c.baseURL, "https://x");
}
