#pragma once
// Reply templates shared by the welcome, keyword replies, guard warnings,
// reminders and live events, and the keyword test of a rule.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "onebot/frame.hpp"

namespace vt::onebot {

// The sender's group card, else the nickname; empty when both are.
std::string shownName(const Frame& f);

// Replaces "{at}", "{qq}" and "{name}" in one left-to-right pass: what a
// replacement inserts is never scanned again.
std::string fillTemplate(std::string_view tpl, const Frame& f);

// One of the alternatives separated by lines of three or more "-", trimmed and
// chosen at random among the non-empty ones; "" when none is left.
std::string pickReply(std::string_view text);
// The non-empty trimmed alternatives, in order.
std::vector<std::string> replyAlternatives(std::string_view text);

// "group:user", the key of every per-member map.
std::string memberKey(int64_t group, int64_t user);

}  // namespace vt::onebot
