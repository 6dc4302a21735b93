#pragma once
#include <string>
#include <vector>

#include "core/json.hpp"

namespace vt {

// Lead capture settings (the "leads" section of an account's settings).
struct LeadCfg {
  bool enabled = false;
  std::vector<std::string> keywords;
  ID notifyQQ;
  bool onlyManaged = false;
  flexInt cooldownMin;
  // The keywords in lower case, made by normalizeLeads so that no message
  // lowers them again; not stored.
  std::vector<std::string> lowered;
  static constexpr auto jsonFields() {
    using J = LeadCfg;
    return std::tuple{json::field("enabled", &J::enabled), json::field("keywords", &J::keywords),
                      json::field("notifyQQ", &J::notifyQQ), json::field("onlyManaged", &J::onlyManaged),
                      json::field("cooldownMin", &J::cooldownMin)};
  }
};

LeadCfg defaultLeadCfg();
void normalizeLeads(LeadCfg& c);

}  // namespace vt
