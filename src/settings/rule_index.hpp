#pragma once
// The keyword rules of one settings document, ready for matching: the regex
// rules gathered into one RE2::Set, so a message is read once for all of them
// instead of once per rule. Built by normalizeSettings and kept in the document.
#include <cstdint>
#include <memory>
#include <string_view>

namespace vt {

struct Rule;
struct Settings;
struct ruleIndex;

std::shared_ptr<const ruleIndex> indexRules(const Settings& s);

// Whether the rule's keyword fits the plain text: "exact" compares, "regex"
// searches with the compiled pattern (none never matches), anything else
// looks for the keyword as a substring. Letter case counts except for regex.
bool matches(const Rule& r, std::string_view text);

// The first enabled rule, in list order, that applies to the group and fits
// the text. Uses the document's index when it was built from this very rule
// list, else tries each regex rule on its own.
const Rule* firstRule(const Settings& s, int64_t group, std::string_view text);

}  // namespace vt
