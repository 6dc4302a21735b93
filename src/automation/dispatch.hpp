#pragma once
// The event dispatch: every OneBot event of an account goes through onEvent,
// which hands it, in a fixed order, to lead capture, the activity counters,
// the message guard, the keyword rules, join review and the welcome.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "guard/state.hpp"
#include "onebot/account.hpp"
#include "onebot/frame.hpp"
#include "settings/settings.hpp"

namespace vt::automation {

namespace asio = boost::asio;
using onebot::Frame;

// Delay between a join notice and the welcome.
inline constexpr std::chrono::milliseconds kWelcomeDelay{1500};
// Keyword-reply stamps are pruned past this many entries, of those older than two hours.
inline constexpr std::size_t kReplyPrune = 5000;

// One account as the dispatch sees it: the group features' state and the
// keyword replies' cooldown stamps (their own lock).
struct accountAuto {
  std::unique_ptr<guard::accountState> guard;
  std::mutex mu;
  std::map<std::string, MonoTime> lastReply;  // per group and rule
};

// Handles one event with a snapshot of the account's settings; failures are logged.
asio::awaitable<void> onEvent(accountAuto& a, Frame frame);

// The handler to install as the account's onEvent. The caller keeps a alive
// for as long as the account can receive events.
onebot::EventHandler eventHandler(accountAuto& a);

// Owner, admin or whitelisted: never meets the guard nor a ban rule.
bool isExempt(const Frame& f, const Settings& s);

}  // namespace vt::automation
