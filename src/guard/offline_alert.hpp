#pragma once
// The offline alert: when an account stays disconnected longer than the set
// minutes, another connected account tells the user by private message, and
// again when it is back.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "settings/global.hpp"

namespace vt::onebot {
struct Account;
}

namespace vt::guard {

using AccountList = std::vector<std::shared_ptr<onebot::Account>>;

// The account to send through: the first other account that is connected,
// else the account itself when it is connected; null when there is none.
std::shared_ptr<onebot::Account> pickSender(const AccountList& accounts, const onebot::Account& about,
                                            bool aboutConnected);

// "名称（QQ）" when the number is known, else the name.
std::string alertLabel(const std::string& name, int64_t selfID);
std::string offlineText(const std::string& label, int64_t minutes);
std::string recoveryText(const std::string& label);

// Which accounts an offline alert was sent for, for their current outage.
using alertedSet = std::map<const onebot::Account*, bool>;

// One wake of the alert: every account checked once, messages sent and recorded.
// Outages are measured on the monotonic clock (t and each account's downSince).
boost::asio::awaitable<void> alertPass(const AccountList& accounts, alertedSet& alerted, const AlertCfg& cfg,
                                       MonoTime t);

// Wakes every interval (the first time one interval after start) until cancelled.
boost::asio::awaitable<void> alertLoop(AccountList accounts, const globalStore& global,
                                       Duration interval = std::chrono::seconds(20));

}  // namespace vt::guard
