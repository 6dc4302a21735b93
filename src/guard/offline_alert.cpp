/*
 * Sends offline and recovery alerts to one QQ number. alertLoop wakes every interval, reads the
 * current global settings and runs alertPass. alertPass compares each account's connection with
 * the alerted map, which is kept across passes. An alert goes out once an account has been down
 * for delayMin minutes, and a recovery message once it reconnects after an alert. Both are sent
 * through pickSender.
 */
#include "guard/offline_alert.hpp"

#include "core/log.hpp"
#include "core/timer.hpp"
#include "onebot/account.hpp"
#include "onebot/actions.hpp"

namespace vt::guard {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::shared_ptr<onebot::Account> pickSender(const AccountList& accounts, const onebot::Account& about,
                                            bool aboutConnected) {
  std::shared_ptr<onebot::Account> self;
  for (const auto& acc : accounts) {
    if (acc.get() == &about) {
      self = acc;
      continue;
    }
    if (acc->isConnected()) return acc;
  }
  return aboutConnected ? self : nullptr;
}

std::string alertLabel(const std::string& name, int64_t selfID) {
  return selfID != 0 ? fmt::format("{}（{}）", name, selfID) : name;
}

std::string offlineText(const std::string& label, int64_t minutes) {
  return fmt::format("【掉线提醒】{} 已断开 {} 分钟，请检查 NapCat。", label, minutes);
}

std::string recoveryText(const std::string& label) { return fmt::format("【恢复提醒】{} 已重新连接。", label); }

asio::awaitable<void> alertPass(const AccountList& accounts, alertedSet& alertedFor, const AlertCfg& cfg,
                                MonoTime t) {
  // When alerts are off or no number is set, the whole pass is skipped and the map stays
  // untouched.
  if (!cfg.enabled || cfg.notifyQQ == 0) co_return;
  const auto delay = std::chrono::minutes(cfg.delayMin.value);
  for (const auto& acc : accounts) {
    const auto [connected, downSince, selfID] = acc->connection();
    // operator[] inserts false for an account seen for the first time.
    const bool alerted = alertedFor[acc.get()];
    const std::string label = alertLabel(acc->name, selfID);
    std::string text;
    bool offline = false;
    // For example, with delayMin 5 and an account down for 7 minutes, the text says 7 minutes.
    if (!connected && !alerted && t - downSince >= delay) {
      offline = true;
      text = offlineText(label, std::chrono::duration_cast<std::chrono::minutes>(t - downSince).count());
    } else if (connected && alerted) {
      text = recoveryText(label);
    } else {
      continue;
    }
    auto sender = pickSender(accounts, *acc, connected);
    if (!sender) continue;  // tried again at the next wake
    if (auto r = co_await onebot::act::sendPrivateMsg(*sender, cfg.notifyQQ, text); reportable(r)) {
      say(sender->name, "发送掉线提醒失败：{}", r.error());
      continue;
    }
    // The map is updated only after a successful send, so a failed alert is tried again at the
    // next pass.
    alertedFor[acc.get()] = offline;
  }
}

asio::awaitable<void> alertLoop(AccountList accounts, const globalStore& global, Duration interval) {
  alertedSet alerted;
  for (;;) {
    auto woke = co_await pause(interval);  // not in a loop condition: g++ 12 miscompiles that
    if (!woke) co_return;                  // cancelled
    const auto g = global.getGlobal();
    co_await alertPass(accounts, alerted, g->alert, monoNow());
  }
}

}  // namespace vt::guard
