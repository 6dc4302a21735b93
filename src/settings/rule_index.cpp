#include "settings/rule_index.hpp"

#include <algorithm>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "settings/settings.hpp"

namespace vt {

struct ruleIndex {
  const Rule* built = nullptr;  // the rule list it was built from (a copied document has another)
  std::unique_ptr<re2::RE2::Set> set;
  std::vector<int> slot;  // per rule: its number in the set, -1 when it has none
  std::size_t size = 0;   // patterns in the set
};

std::shared_ptr<const ruleIndex> indexRules(const Settings& s) {
  auto idx = std::make_shared<ruleIndex>();
  idx->built = s.rules.data();
  idx->slot.assign(s.rules.size(), -1);
  for (std::size_t i = 0; i < s.rules.size(); ++i) {
    const Rule& r = s.rules[i];
    if (r.match != "regex" || !r.pattern) continue;
    if (!idx->set) {
      re2::RE2::Options opt = r.pattern->options();
      opt.set_max_mem(64 << 20);  // room for hundreds of rules; the limit only decides when to fall back
      idx->set = std::make_unique<re2::RE2::Set>(opt, re2::RE2::UNANCHORED);
    }
    idx->slot[i] = idx->set->Add(r.pattern->pattern(), nullptr);
    if (idx->slot[i] >= 0) idx->size = static_cast<std::size_t>(idx->slot[i]) + 1;
  }
  // A set that cannot be built leaves every regex rule to its own pattern.
  if (idx->set && !idx->set->Compile()) idx->set.reset();
  return idx;
}

bool matches(const Rule& r, std::string_view text) {
  if (r.match == "exact") return text == r.keyword;
  if (r.match == "regex") return r.pattern && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *r.pattern);
  return text.find(r.keyword) != std::string_view::npos;
}

const Rule* firstRule(const Settings& s, int64_t group, std::string_view text) {
  const ruleIndex* idx = s.ruleIdx.get();
  const bool useSet = idx && idx->set && idx->built == s.rules.data() && idx->slot.size() == s.rules.size();
  std::vector<char> hit;  // filled at the first regex rule that is reached
  bool setRead = false;
  for (std::size_t i = 0; i < s.rules.size(); ++i) {
    const Rule& r = s.rules[i];
    if (!r.enabled) continue;
    if (!r.groups.empty() && std::find(r.groups.begin(), r.groups.end(), group) == r.groups.end()) continue;
    if (useSet && r.match == "regex" && idx->slot[i] >= 0) {
      if (!setRead) {
        setRead = true;
        std::vector<int> found;
        re2::RE2::Set::ErrorInfo err{};
        if (idx->set->Match(re2::StringPiece(text.data(), text.size()), &found, &err) ||
            err.kind == re2::RE2::Set::kNoError) {
          hit.assign(idx->size, 0);
          for (int n : found) hit[static_cast<std::size_t>(n)] = 1;
        }
      }
      // Out of memory in the set: this message is matched rule by rule.
      if (!hit.empty()) {
        if (hit[static_cast<std::size_t>(idx->slot[i])]) return &r;
        continue;
      }
    }
    if (matches(r, text)) return &r;
  }
  return nullptr;
}

}  // namespace vt
