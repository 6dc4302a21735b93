#pragma once
// The event dispatch: every OneBot event of an account goes through onEvent,
// which hands it, in a fixed order, to lead capture, the activity counters,
// the message guard, the keyword rules, join review and the welcome.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "onebot/account.hpp"
#include "onebot/frame.hpp"
#include "settings/settings.hpp"

namespace vt::onebot {

// How the event handling reaches NapCat and waits. Empty members mean the
// account's own call() and a real timer; tests and the benchmark put a fake
// peer and a driven clock here.
struct eventEnv {
  std::function<asio::awaitable<Result<json::OJson>>(Account&, std::string action, json::OJson params,
                                                     Duration limit)>
      call;
  std::function<asio::awaitable<void>(Account&, Duration)> sleep;

  asio::awaitable<Result<json::OJson>> act(Account& acc, std::string action, json::OJson params,
                                           Duration limit) const;
  asio::awaitable<Result<void>> sendGroup(Account& acc, int64_t group, std::string text) const;
  asio::awaitable<void> wait(Account& acc, Duration d) const;
};

// Delay between a join notice and the welcome.
inline constexpr std::chrono::milliseconds kWelcomeDelay{1500};
// Keyword-reply stamps are pruned past this many entries, of those older than two hours.
inline constexpr std::size_t kReplyPrune = 5000;

// Handles one event with a snapshot of the account's settings; failures are logged.
asio::awaitable<void> onEvent(std::shared_ptr<Account> acc, Frame frame, std::shared_ptr<const eventEnv> env);

// The handler installed as each account's onEvent.
EventHandler eventHandler(std::shared_ptr<const eventEnv> env = nullptr);

// Owner, admin or whitelisted: never meets the guard nor a ban rule.
bool isExempt(const Frame& f, const Settings& s);

// The regex rules of one settings document gathered into one RE2::Set, so a
// message is read once for all of them instead of once per rule.
struct ruleIndex;
std::shared_ptr<const ruleIndex> indexRules(const Settings& s);
// The index of a settings document, built on first use and kept while the document lives.
std::shared_ptr<const ruleIndex> rulesOf(const std::shared_ptr<const Settings>& s);

// The first enabled rule, in list order, that applies to the group and fits
// the text. Without an index each regex rule is tried on its own.
const Rule* firstRule(const Settings& s, const ruleIndex* idx, int64_t group, std::string_view text);

}  // namespace vt::onebot
