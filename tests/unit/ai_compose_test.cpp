/*
 * Tests AI text composition. cleanAIText strips think blocks, Markdown marks and outer quotes, and
 * swaps CQ brackets for full-width ones. aiMemory keeps the last five texts per key. aiCompose
 * reads the current global AI settings, checks them, builds a chat-completions request from a
 * system prompt and a user message, sends it through the composer's transport, and turns the reply
 * into text or a worded error. The Compose fixture replaces the transport with a lambda that
 * records each request and returns the scripted reply.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ai/clean.hpp"
#include "ai/compose.hpp"
#include "ai/memory.hpp"
#include "core/text.hpp"
#include "settings/global.hpp"

using namespace vt;
using namespace vt::ai;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Builds the smallest chat-completions body: one choice whose message carries the given content.
std::string answerWith(const std::string& content) {
  json::OJson message;
  message["content"] = content;
  json::OJson choice;
  choice["message"] = message;
  json::OJson doc;
  doc["choices"] = json::OJson::array({choice});
  return doc.dump();
}

// The composer against a peer that records every request and answers from a script.
struct Compose : ::testing::Test {
  boost::asio::io_context io;
  globalStore store;
  std::vector<chatRequest> sent;
  Result<chatReply> reply = chatReply{200, R"({"choices":[{"message":{"content":"好的"}}]})"};
  // reply is read at each send, so a test sets it before composing.
  aiComposer composer{&store, io.get_executor(), [this](const chatRequest& r) -> Result<chatReply> {
                        sent.push_back(r);
                        return reply;
                      }};

  void SetUp() override { setAI({"https://api.example.com/v1", "sk-secret", "gpt-x", "", 300}); }
  // Installs AI settings as a change through the panel would leave them: normalised.
  void setAI(AICfg cfg) {
    Global g = defaultGlobal();
    g.ai = std::move(cfg);
    normalizeGlobal(g);
    // Installing a new document is enough; the composer reads store.doc afresh at each
    // composition.
    store.doc = std::make_shared<const Global>(std::move(g));
  }
  // Runs one aiCompose to completion on io and returns its result. restart lets the next call run
  // io again.
  Result<std::string> compose(bool forGroup, std::string prompt, std::string reference,
                              std::vector<std::string> recent = {}) {
    auto f = boost::asio::co_spawn(
        io, aiCompose(composer, forGroup, std::move(prompt), std::move(reference), std::move(recent)),
        boost::asio::use_future);
    io.run();
    io.restart();
    return f.get();
  }
  json::OJson sentBody(std::size_t i = 0) const { return json::OJson::parse(sent.at(i).body); }
  // messages[1] is the user message; index 0 holds the system prompt.
  std::string userText(std::size_t i = 0) const { return sentBody(i)["messages"][1]["content"]; }
};

}  // namespace

TEST(AIClean, Cleaning) {
  struct Case {
    std::string in;
    std::size_t maxLen;
    std::string want;
  };
  // Heading marks go only at a line start followed by a space, so "#不是标题" stays. The last case
  // cuts 30 three-byte characters to 20, so maxLen counts characters.
  const Case cases[] = {
      {"<think>先想想\n要写什么</think>\n## “**欢迎**大家来玩”", 300, "欢迎大家来玩"},
      {"## 周末活动\n“欢迎”", 300, "周末活动\n“欢迎"},  // quotes go only at the ends of the whole text
      {"回复 [CQ:at,qq=all] 看这里", 300, "回复 【CQ:at,qq=all】 看这里"},
      {"```markdown\n__新品__上架\n```", 300, "新品上架"},
      {"  \"“引号”\"  ", 300, "引号"},
      {"\"\"“”", 300, ""},
      {"<think>只有思考</think>", 300, ""},
      {"第一<think>a</think>和第二<think>b</think>", 300, "第一和第二"},
      {"#不是标题 #### 也不是", 300, "#不是标题 #### 也不是"},
      {repeat("字", 30), 20, repeat("字", 20)},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanAIText(c.in, c.maxLen), c.want) << c.in;
}

TEST(AIMemory, KeepsTheLastFiveOldestFirst) {
  aiMemory m;
  EXPECT_TRUE(m.aiRecent("a:1").empty());
  // Seven texts are remembered under a:1 and only t3 to t7 stay. The r:x key keeps its own list.
  for (int i = 1; i <= 7; ++i) m.aiRemember("a:1", "t" + std::to_string(i));
  m.aiRemember("r:x", "other");
  EXPECT_EQ(m.aiRecent("a:1"), (std::vector<std::string>{"t3", "t4", "t5", "t6", "t7"}));
  EXPECT_EQ(m.aiRecent("r:x"), std::vector<std::string>{"other"});
}

TEST_F(Compose, TheRequest) {
  // The URL loses its suffix and slash and gets /chat/completions appended again, the key is
  // trimmed, and maxLen 0 becomes 300 in the system prompt. The persona follows as a last line of
  // the prompt.
  setAI({" https://api.example.com/v1/chat/completions/ ", " sk-secret ", "gpt-x", "语气活泼", 0});
  ASSERT_TRUE(compose(true, "  写个周末活动通知 ", " 周六下午三点 \n"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://api.example.com/v1/chat/completions");
  EXPECT_EQ(sent[0].apiKey, "sk-secret");
  EXPECT_EQ(sent[0].limit.count(), 90000);
  const auto body = sentBody();
  EXPECT_EQ(body["model"], "gpt-x");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["temperature"], 0.8);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"],
            "你在帮 QQ 群管理员写发到群里的消息。直接输出消息正文，不要解释、不要标题、不要用 Markdown 符号，"
            "可以适当分段和使用少量表情。不超过 300 字。不要编造价格、优惠、时间、联系方式等具体信息，资料里没有的就不写。"
            "\n统一要求：语气活泼");
  EXPECT_EQ(body["messages"][1]["role"], "user");
  // Prompt and reference are trimmed before going into the user message.
  EXPECT_EQ(userText(), "写作要求：写个周末活动通知\n\n已有内容 / 资料（以此为准）：\n周六下午三点\n");
  EXPECT_EQ(sent[0].body.find("sk-secret"), std::string::npos) << "the key travels only as the bearer";
}

TEST_F(Compose, PrivateWordingAndTheUserMessage) {
  setAI({"https://h", "k", "m", "", 50});
  const std::string longRef = repeat("资", 6100);
  // An empty prompt drops the requirement line but keeps the leading newline. The reference is cut
  // to 6000 characters. In recent texts, line breaks become spaces, each text is cut to 200
  // characters, and an empty one stays as "- ".
  ASSERT_TRUE(compose(false, "", longRef, {"第一条\r\n第二行\n第三行", repeat("长", 250), ""}));
  const auto body = sentBody();
  EXPECT_EQ(body["messages"][0]["content"],
            "你在帮用户写一条发给亲友或客户的 QQ 私信，语气真诚自然，像本人写的。直接输出消息正文，不要解释、不要标题、"
            "不要用 Markdown 符号，可以适当分段和使用少量表情。不超过 50 字。不要编造价格、优惠、时间、联系方式等具体信息，"
            "资料里没有的就不写。");
  EXPECT_EQ(userText(), "\n已有内容 / 资料（以此为准）：\n" + repeat("资", 6000) +
                            "\n\n最近已经发过下面这些，这次换个角度写，不要重复：\n- 第一条 第二行 第三行\n- " +
                            repeat("长", 200) + "\n- \n");
}

TEST_F(Compose, FailuresBeforeAnyRequest) {
  struct Case {
    AICfg cfg;
    std::string prompt, reference, want;
  };
  // Missing settings, a prompt of blanks including the ideographic space, or a URL that is not
  // http(s), cannot be parsed or has no host all fail as badInput before any request is sent.
  const Case cases[] = {
      {{"https://h", "k", "", "", 300}, "写", "", "请先在“系统设置 → AI 设置”里填写接口地址、密钥和模型"},
      {{"https://h", "", "m", "", 300}, "写", "", "请先在“系统设置 → AI 设置”里填写接口地址、密钥和模型"},
      {{"", "k", "m", "", 300}, "写", "", "请先在“系统设置 → AI 设置”里填写接口地址、密钥和模型"},
      {{"https://h", "k", "m", "", 300}, " \n ", "\u3000", "请填写写作要求"},
      {{"ftp://h/v1", "k", "m", "", 300}, "写", "", "接口地址有误：只支持 http:// 或 https:// 开头的地址"},
      {{"api.example.com/v1", "k", "m", "", 300}, "写", "", "接口地址有误：不是有效的网址"},
      {{"https:///v1", "k", "m", "", 300}, "写", "", "接口地址有误：缺少主机名"},
  };
  for (const auto& c : cases) {
    setAI(c.cfg);
    auto r = compose(true, c.prompt, c.reference);
    ASSERT_FALSE(r) << c.cfg.baseURL;
    EXPECT_EQ(r.error().msg, c.want);
    EXPECT_TRUE(r.error().is(ErrKind::badInput));
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(Compose, TheAnswer) {
  struct Case {
    Result<chatReply> reply;
    std::string want;  // the text, or the error's message
    bool ok;
  };
  const std::string html = "  <html><head><title>500 Internal Server Error</title></head><body>" +
                           repeat("出错了", 150) + "</body></html>";
  const std::string emptyChoices = R"({"id":"x","choices":[]})";
  // Keys match without regard to case. An unrecognised body is quoted, cut to 200 characters
  // ("<html>" plus 194). 401 and 403 use error.message, or its JSON when it is not text. 402 and
  // 429 with no text quote the whole body, and 404 the trimmed body. Other statuses cut the body
  // to 300 characters and trim it, and a transport failure gets a prefix.
  const Case cases[] = {
      {chatReply{200, answerWith("<think>嗯</think>\n# “大家好 [CQ:face,id=1]”")}, "大家好 【CQ:face,id=1】", true},
      {chatReply{200, R"({"CHOICES":[{"Message":{"Content":"键名不分大小写"}}]})"}, "键名不分大小写", true},
      {chatReply{200, emptyChoices}, "AI 接口返回格式无法识别：" + emptyChoices, false},
      {chatReply{200, "<html>" + repeat("页", 300)}, "AI 接口返回格式无法识别：<html>" + repeat("页", 194), false},
      {chatReply{200, R"({"choices":[{"message":{"content":7}}]})"},
       R"(AI 接口返回格式无法识别：{"choices":[{"message":{"content":7}}]})", false},
      {chatReply{200, R"({"choices":[{"message":{"content":"  ** ** "}}]})"}, "AI 没有写出内容，请调整写作要求再试", false},
      {chatReply{401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})"},
       "AI 密钥无效或无权限（401）：Incorrect API key provided", false},
      {chatReply{403, R"({"error":{"message":{"code":42}}})"}, R"(AI 密钥无效或无权限（403）：{"code":42})", false},
      {chatReply{402, R"({"error":{"message":null}})"}, R"(AI 余额不足或请求太频繁（402）：{"error":{"message":null}})",
       false},
      {chatReply{429, R"({"error":"rate limited"})"}, R"(AI 余额不足或请求太频繁（429）：{"error":"rate limited"})", false},
      {chatReply{404, " not found \n"}, "接口地址或模型名不对（404）：not found", false},
      {chatReply{500, html}, "AI 接口返回 500：" + vt::text::trim(vt::text::cut(html, 300)), false},
      {chatReply{502, ""}, "AI 接口返回 502：", false},
      {vt::fail(ErrKind::timedOut, "超时没有完成"), "连接 AI 接口失败：超时没有完成", false},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    auto r = compose(true, "写", "");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().msg, c.want);
    }
  }
  // The transport's kind survives the wrapping.
  reply = vt::fail(ErrKind::timedOut, "超时没有完成");
  auto r = compose(true, "写", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKind::timedOut));
}

TEST_F(Compose, TheAnswerIsCutToMaxLen) {
  setAI({"https://h", "k", "m", "", 25});
  // 40 characters of answer are cut to maxLen 25 after cleaning.
  reply = chatReply{200, answerWith(repeat("好", 40))};
  auto r = compose(true, "写", "");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, repeat("好", 25));
}

TEST_F(Compose, SettingsAreReadAtEachComposition) {
  ASSERT_TRUE(compose(true, "写", ""));
  // New settings installed between compositions change the URL, key and model of the next request.
  setAI({"https://other.example.com", "k2", "m2", "", 300});
  ASSERT_TRUE(compose(true, "写", ""));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].url, "https://other.example.com/chat/completions");
  EXPECT_EQ(sent[1].apiKey, "k2");
  EXPECT_EQ(sentBody(1)["model"], "m2");
}

TEST_F(Compose, SixRememberedTextsPromptTheLastFive) {
  aiMemory memory;
  const std::string key = "acc1:sched1";
  for (int i = 1; i <= 6; ++i) {
    reply = chatReply{200, answerWith("第" + std::to_string(i) + "条")};
    auto r = compose(true, "写通知", "", memory.aiRecent(key));
    ASSERT_TRUE(r) << r.error().msg;
    memory.aiRemember(key, *r);
  }
  // The seventh request lists only the last five remembered texts, oldest first, so 第1条 has
  // dropped out.
  ASSERT_TRUE(compose(true, "写通知", "", memory.aiRecent(key)));
  EXPECT_EQ(userText(6), "写作要求：写通知\n\n最近已经发过下面这些，这次换个角度写，不要重复：\n"
                         "- 第2条\n- 第3条\n- 第4条\n- 第5条\n- 第6条\n");
  EXPECT_EQ(userText(0), "写作要求：写通知\n") << "no recent texts, no recent piece";
}
