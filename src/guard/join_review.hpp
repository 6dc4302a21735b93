#pragma once
// Join review of managed groups, the newcomer rule (join record, mute, the
// no-link window) and the group-card rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "guard/state.hpp"
#include "onebot/account.hpp"
#include "onebot/frame.hpp"
#include "settings/settings.hpp"

namespace vt::guard {

namespace asio = boost::asio;

using onebot::Account;
using onebot::Frame;

inline constexpr std::chrono::seconds kJoinKeep{604800};     // 7 days
inline constexpr std::chrono::seconds kRemindKeep{2678400};  // 31 days

struct joinDecision {
  bool approve = false;
  std::string reason;  // sent only with a refusal
  std::string note;    // for the log line
};

// The level from get_stranger_info's data: "qqLevel", "level", "qq_level" in
// this order, the first that holds a whole number (or one in quotes).
std::optional<int64_t> levelOf(const json::OJson& data);

// The review after the blacklist test, for an enabled review: level (nothing
// when unknown or not looked up) and keywords. Nothing means: leave it to a human.
std::optional<joinDecision> reviewJoin(const JoinReviewCfg& cfg, std::string_view comment,
                                       std::optional<int64_t> level);

// Answers a group join request, or leaves it.
asio::awaitable<void> onJoinRequest(accountState& st, const Frame& f, const Settings& s);

// Newcomer rule on a join: records the join time and mutes for newbie.muteSeconds.
asio::awaitable<void> newcomerJoined(accountState& st, const Frame& f, const Settings& s);

// Inside the no-link window a share card or a link that is not allowed is
// punished; true when it was.
asio::awaitable<bool> newcomerWindow(accountState& st, const Frame& f, const Settings& s, std::string_view text);

// Reminds a member whose card does not fit the pattern, at most once per cooldown.
asio::awaitable<void> cardRule(accountState& st, const Frame& f, const Settings& s);

}  // namespace vt::guard
