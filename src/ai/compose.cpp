/*
 * Asks a chat-completions service to write one group or private message and returns the cleaned
 * text or a reason. aiCompose copies the current AI settings, checks them and the endpoint, then
 * builds a system and a user message into a JSON body. It hands the blocking exchange to a thread
 * pool. readAnswer maps the reply to text on status 200 or to a refused error by status, quoting
 * the service's own message when it gives one.
 */
#include "ai/compose.hpp"

#include <boost/url/parse.hpp>

#include "ai/clean.hpp"
#include "core/blocking.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "settings/global.hpp"

namespace vt::ai {

namespace {

std::string systemMessage(bool forGroup, const AICfg& cfg) {
  std::string s = forGroup ? "你在帮 QQ 群管理员写发到群里的消息。"
                           : "你在帮用户写一条发给亲友或客户的 QQ 私信，语气真诚自然，像本人写的。";
  s += "直接输出消息正文，不要解释、不要标题、不要用 Markdown 符号，";
  // The length limit appears in the prompt as well; the answer is still cut to it afterwards.
  s += fmt::format("可以适当分段和使用少量表情。不超过 {} 字。不要编造价格、优惠、时间、联系方式等具体信息，资料里没有的就不写。",
                   cfg.maxLen.value);
  if (!cfg.persona.empty()) s += "\n统一要求：" + cfg.persona;
  return s;
}

std::string userMessage(std::string_view prompt, std::string_view reference, const std::vector<std::string>& recent) {
  std::string s;
  if (!prompt.empty()) s += fmt::format("写作要求：{}\n", prompt);
  // Reference material is cut to kMaxReference characters before it goes into the prompt.
  if (!reference.empty()) s += fmt::format("\n已有内容 / 资料（以此为准）：\n{}\n", text::cut(reference, kMaxReference));
  if (!recent.empty()) {
    s += "\n最近已经发过下面这些，这次换个角度写，不要重复：\n";
    // Each earlier text is put on one line and cut, so one long message cannot crowd out the
    // others.
    for (const auto& t : recent) s += fmt::format("- {}\n", text::cut(text::oneLine(t), kMaxRecentText));
  }
  return s;
}

std::string requestBody(const std::string& model, std::string system, std::string user) {
  json::Json body = {
      {"messages", json::Json::array({{{"role", "system"}, {"content", std::move(system)}},
                                      {{"role", "user"}, {"content", std::move(user)}}})},
      {"model", model},
      {"stream", false},
      {"temperature", 0.8},
  };
  // The replace handler turns invalid UTF-8 from settings or user input into replacement
  // characters instead of throwing.
  return body.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

// The address must be one the transport can take: http or https with a host.
Result<void> checkEndpoint(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return fail("不是有效的网址");
  if (u->scheme_id() != boost::urls::scheme::http && u->scheme_id() != boost::urls::scheme::https)
    return fail("只支持 http:// 或 https:// 开头的地址");
  if (u->encoded_host().empty()) return fail("缺少主机名");
  return {};
}

// Only choices[].message.content is decoded; every other field of the answer is ignored.
struct chatMessage {
  std::string content;
  static constexpr auto jsonFields() { return std::tuple{json::field("content", &chatMessage::content)}; }
};
struct chatChoice {
  chatMessage message;
  static constexpr auto jsonFields() { return std::tuple{json::field("message", &chatChoice::message)}; }
};
struct chatAnswer {
  std::vector<chatChoice> choices;
  static constexpr auto jsonFields() { return std::tuple{json::field("choices", &chatAnswer::choices)}; }
};

// The service's own words from {"error": {"message": ...}}, as text.
std::optional<std::string> errorMessage(const std::optional<json::OJson>& doc) {
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto e = doc->find("error");
  if (e == doc->end() || !e->is_object()) return std::nullopt;
  const auto m = e->find("message");
  if (m == e->end() || m->is_null()) return std::nullopt;
  if (m->is_string()) return m->get<std::string>();
  // A non-string message, e.g. an object, is returned as its JSON text.
  return m->dump(-1, ' ', false, json::OJson::error_handler_t::replace);
}

Result<std::string> readAnswer(const chatReply& reply, int64_t maxLen) {
  std::optional<json::OJson> doc;
  if (auto j = json::parse(reply.body)) doc = std::move(*j);
  chatAnswer answer;
  // False when the body is not JSON, is not an object, or lacks the expected shape.
  const bool parsed = doc && doc->is_object() && json::decodeOver(*doc, answer);
  // Made valid UTF-8 before any part of it is quoted in an error.
  const std::string body = text::fixUTF8(reply.body);

  if (reply.status == 200) {
    if (!parsed || answer.choices.empty())
      return failf("AI 接口返回格式无法识别：{}", text::cut(body, 200));
    std::string out = cleanAIText(answer.choices.front().message.content, static_cast<std::size_t>(maxLen));
    if (out.empty()) return fail("AI 没有写出内容，请调整写作要求再试");
    return out;
  }

  // Without a service message, the detail is the body's first 300 characters, trimmed.
  std::string detail = text::trim(text::cut(body, 300));
  if (auto m = errorMessage(doc)) detail = std::move(*m);
  switch (reply.status) {
    case 401:
    case 403:
      return failf(ErrKind::refused, "AI 密钥无效或无权限（{}）：{}", reply.status, detail);
    case 402:
    case 429:
      return failf(ErrKind::refused, "AI 余额不足或请求太频繁（{}）：{}", reply.status, detail);
    case 404:
      return failf(ErrKind::refused, "接口地址或模型名不对（404）：{}", detail);
    default:
      return failf(ErrKind::refused, "AI 接口返回 {}：{}", reply.status, detail);
  }
}

}  // namespace

boost::asio::awaitable<Result<std::string>> aiCompose(const aiComposer& c, bool forGroup, std::string prompt,
                                                      std::string reference, std::vector<std::string> recent) {
  // A copy: the document may be replaced while the exchange runs.
  const AICfg cfg = c.global->getGlobal()->ai;
  if (!ready(cfg)) co_return fail(ErrKind::badInput, "请先在“系统设置 → AI 设置”里填写接口地址、密钥和模型");
  prompt = text::trim(prompt);
  reference = text::trim(reference);
  if (prompt.empty() && reference.empty()) co_return fail(ErrKind::badInput, "请填写写作要求");

  chatRequest req;
  req.url = cfg.baseURL + "/chat/completions";
  // The base address is checked with the suffix already added, as the transport will get it.
  if (auto r = checkEndpoint(req.url); !r) co_return failf(ErrKind::badInput, "接口地址有误：{}", r.error());
  req.apiKey = cfg.apiKey;
  req.body = requestBody(cfg.model, systemMessage(forGroup, cfg), userMessage(prompt, reference, recent));

  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  auto exchange = [post = c.post, req = std::move(req)]() { return post(req); };
  // The exchange runs on c.pool through offload, and the coroutine resumes with its result.
  auto reply = co_await offload(c.pool, std::move(exchange));
  // The transport's kind is kept, so a timeout stays ErrKind::timedOut.
  if (!reply) co_return failf(reply.error().kind, "连接 AI 接口失败：{}", reply.error());
  co_return readAnswer(*reply, cfg.maxLen);
}

}  // namespace vt::ai
