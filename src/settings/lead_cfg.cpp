/*
 * Gives lead capture settings their defaults and cleans them: keywords trimmed, cut, deduplicated
 * and capped, with a lower-case copy, and the cooldown held within 1..1440.
 */
#include "settings/lead_cfg.hpp"

#include <set>

#include "core/text.hpp"

namespace vt {

LeadCfg defaultLeadCfg() {
  LeadCfg c;
  c.cooldownMin = 10;
  return c;
}

void normalizeLeads(LeadCfg& c) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& k : c.keywords) {
    if (kept.size() >= 100) break;
    std::string w = text::cut(text::trim(k), 30);
    if (w.empty() || !seen.insert(w).second) continue;
    kept.push_back(std::move(w));
  }
  c.keywords = std::move(kept);
  c.lowered.clear();
  for (const auto& k : c.keywords) c.lowered.push_back(text::toLower(k));
  // 0 means unset and becomes 10; negatives become 1.
  if (c.cooldownMin == 0) c.cooldownMin = 10;
  if (c.cooldownMin < 2) c.cooldownMin = 1;
  if (c.cooldownMin > 1440) c.cooldownMin = 1440;
}

}  // namespace vt
