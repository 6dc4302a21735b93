/*
 * Cleans the AI endpoint settings in place and tells whether enough is set to call the endpoint.
 */
#include "settings/ai_cfg.hpp"

#include "core/text.hpp"

namespace vt::ai {

namespace {
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

void normalizeAI(AICfg& c) {
  std::string base = trimSlashes(text::trim(c.baseURL));
  constexpr std::string_view suffix = "/chat/completions";
  if (text::hasSuffix(base, suffix)) base = trimSlashes(base.substr(0, base.size() - suffix.size()));
  c.baseURL = std::move(base);
  c.apiKey = text::trim(c.apiKey);
  c.model = text::cut(text::trim(c.model), 100);
  c.persona = text::cut(text::trim(c.persona), 2000);
  if (c.maxLen == 0) c.maxLen = kDefaultMaxLen;
  if (c.maxLen < 20) c.maxLen = 20;
  if (c.maxLen > 1500) c.maxLen = 1500;
}

bool ready(const AICfg& c) { return !c.baseURL.empty() && !c.apiKey.empty() && !c.model.empty(); }

}  // namespace vt::ai
