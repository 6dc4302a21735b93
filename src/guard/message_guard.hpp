#pragma once
// The message guard: blacklisted senders, newcomers' links, advertisements and
// floods in managed groups, and the punishment sequence shared with keyword
// ban rules and the newcomer rule.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <re2/re2.h>

#include "guard/state.hpp"
#include "onebot/account.hpp"
#include "onebot/frame.hpp"
#include "settings/settings.hpp"

namespace vt::guard {

namespace asio = boost::asio;

using onebot::Account;
using onebot::Frame;

inline constexpr std::chrono::seconds kSpamIdle{600};
inline constexpr std::chrono::seconds kKickKeep{3600};
inline constexpr std::chrono::seconds kKickEvery{60};

// The link detector, compiled once.
const re2::RE2& linkPattern();

// Runs the guard steps in order; true when the message was dealt with (the
// caller then sends no keyword reply). The caller has left out exempt senders.
asio::awaitable<bool> guardMessage(accountState& st, const Frame& f, const Settings& s, std::string_view text);

// Updates the member's flood history; the reason of a flood, or "".
std::string checkSpam(accountState& st, const AntiSpamCfg& cfg, int64_t group, int64_t user, std::string_view raw);

// Recall, mute, warn; each step runs whatever became of the one before.
asio::awaitable<void> punish(Account& acc, const Frame& f, bool recall, int64_t muteSeconds, std::string warn);

// "分享卡片", "合并转发", "链接" or "".
std::string adKind(std::string_view raw, std::string_view text, const AdBlockCfg& cfg);

bool hasCard(std::string_view raw);
// A link in the plain text whose host is not allowed.
bool hasLink(std::string_view text, const std::vector<std::string>& allowDomains);
// Lower-cased, without scheme, path, port, query, fragment and a leading "www.".
std::string linkHost(std::string_view link);

}  // namespace vt::guard
