#include "guard/offline_alert.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "onebot/account.hpp"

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
    std::lock_guard lock(acc->mu);
    if (acc->connected) return acc;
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

asio::awaitable<void> alertPass(const AccountList& accounts, const AlertCfg& cfg, Clock::time_point t) {
  if (!cfg.enabled || cfg.notifyQQ == 0) co_return;
  const auto delay = std::chrono::minutes(cfg.delayMin.value);
  for (const auto& acc : accounts) {
    bool connected = false, alerted = false;
    Clock::time_point downSince;
    int64_t selfID = 0;
    {
      std::lock_guard lock(acc->mu);
      connected = acc->connected;
      alerted = acc->alerted;
      downSince = acc->downSince;
      selfID = acc->selfID;
    }
    const std::string label = alertLabel(acc->name, selfID);
    std::string text;
    bool offline = false;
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
    json::OJson params = json::OJson::object();
    params["user_id"] = cfg.notifyQQ.value;
    params["message"] = text;
    if (auto r = co_await sender->call("send_private_msg", std::move(params), 15s); !r) {
      say(sender->name, "发送掉线提醒失败：{}", r.error());
      continue;
    }
    std::lock_guard lock(acc->mu);
    acc->alerted = offline;
  }
}

asio::awaitable<void> alertLoop(AccountList accounts, std::chrono::steady_clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto g = getGlobal();
    co_await alertPass(accounts, g->alert, now());
  }
}

}  // namespace vt::guard
