// The AI settings as the panel sees them (never the key), and the writing tool.
#include "ai/compose.hpp"
#include "core/text.hpp"
#include "panel/api.hpp"
#include "panel/program.hpp"
#include "panel/routes.hpp"
#include "settings/global.hpp"

namespace vt::panel {


namespace {

constexpr std::size_t kKeyTail = 4;

struct aiPublic {
  std::string baseURL;
  std::string model;
  std::string persona;
  int64_t maxLen = 0;
  bool hasKey = false;
  std::string keyTail;
  static constexpr auto jsonFields() {
    using J = aiPublic;
    using json::field;
    return std::tuple{field("baseURL", &J::baseURL), field("model", &J::model),   field("persona", &J::persona),
                      field("maxLen", &J::maxLen),   field("hasKey", &J::hasKey), field("keyTail", &J::keyTail)};
  }
};

aiPublic publicView(const ai::AICfg& c) {
  aiPublic out{.baseURL = c.baseURL, .model = c.model, .persona = c.persona, .maxLen = c.maxLen.value};
  out.hasKey = !c.apiKey.empty();
  // Enough for the user to tell keys apart; a key of four characters or fewer shows nothing.
  if (const std::size_t n = text::runeCount(c.apiKey); n > kKeyTail) {
    std::size_t at = 0;
    for (std::size_t skipped = 0; skipped < n - kKeyTail; ++skipped) (void)text::decodeRune(c.apiKey, at);
    out.keyTail = c.apiKey.substr(at);
  }
  return out;
}

// The AI record's keys and "clearKey".
struct aiReq {
  std::string baseURL, apiKey, model, persona;
  flexInt maxLen;
  bool clearKey = false;
  static constexpr auto jsonFields() {
    using J = aiReq;
    using json::field;
    return std::tuple{field("baseURL", &J::baseURL), field("apiKey", &J::apiKey), field("model", &J::model),
                      field("persona", &J::persona), field("maxLen", &J::maxLen), field("clearKey", &J::clearKey)};
  }
};

struct writeReq {
  std::string prompt, reference;
  static constexpr auto jsonFields() {
    using J = writeReq;
    using json::field;
    return std::tuple{field("prompt", &J::prompt), field("reference", &J::reference)};
  }
};

}  // namespace

Awaitable getAI(Ctx& ctx) {
  respond(ctx, 200, json::encode(publicView(ctx.program.global->getGlobal()->ai)));
  co_return;
}

Awaitable putAI(Ctx& ctx) {
  aiReq req;
  if (!co_await decodeBody(ctx, req)) co_return;
  auto updated = ctx.program.global->updateGlobal([&](Global& g) -> Result<void> {
    std::string stored = std::move(g.ai.apiKey);
    g.ai = ai::AICfg{.baseURL = req.baseURL, .apiKey = req.apiKey, .model = req.model, .persona = req.persona,
                     .maxLen = req.maxLen};
    // The panel never holds the key: a blank one leaves it, only clearKey removes it.
    if (req.clearKey) g.ai.apiKey.clear();
    else if (text::trim(req.apiKey).empty()) g.ai.apiKey = std::move(stored);
    return {};
  });
  if (!updated) {
    respondErr(ctx, 500, updated.error().msg);
    co_return;
  }
  respond(ctx, 200, json::encode(publicView((*updated)->ai)));
}

Awaitable aiWrite(Ctx& ctx) {
  writeReq req;
  if (!co_await decodeBody(ctx, req)) co_return;
  // Made before the co_await: g++ 12 mishandles an owning temporary inside its expression.
  auto compose = ai::aiCompose(*ctx.program.composer, true, std::move(req.prompt), std::move(req.reference), {});
  auto text = co_await std::move(compose);
  respondText(ctx, text);
}

}  // namespace vt::panel
