#pragma once
// The heavy settings document of the dispatch benchmarks: 500 keyword rules
// (contains, exact, regex; every 25th a ban), anti-spam, advertisement and card
// rules, and lead capture with 100 keywords.
#include <string>
#include <vector>

#include "settings/settings.hpp"

namespace vt::bench {

inline Settings heavySettings(const std::vector<int64_t>& managedGroups) {
  Settings s = defaultSettings();
  s.managedGroups = managedGroups;
  s.autoReplyCooldown = 30;
  for (int i = 0; i < 500; ++i) {
    Rule r;
    r.id = "rule" + std::to_string(i);
    r.enabled = true;
    r.type = i % 25 == 0 ? "ban" : "reply";
    switch (i % 3) {
      case 0:
        r.match = "contains";
        r.keyword = "关键词" + std::to_string(i);
        break;
      case 1:
        r.match = "exact";
        r.keyword = "问题" + std::to_string(i) + "怎么办";
        break;
      default:
        r.match = "regex";
        r.keyword = "(?:报价|询价)\\s*" + std::to_string(i) + "号|model-" + std::to_string(i) + "\\b";
    }
    r.reply = "{at} 自动回复 " + std::to_string(i) + "\n---\n{name} 请看群公告";
    s.rules.push_back(r);
  }
  s.antiSpam = {true, 20, 10, 5, 60, true};
  s.adBlock.enabled = true;
  s.adBlock.forward = true;
  s.adBlock.allowDomains = {"example.com", "qq.com", "taobao.com"};
  s.cardRule.enabled = true;
  s.leads.enabled = true;
  s.leads.onlyManaged = true;
  for (int i = 0; i < 100; ++i) s.leads.keywords.push_back("意向" + std::to_string(i));
  (void)normalizeSettings(s, false);
  return s;
}

}  // namespace vt::bench
