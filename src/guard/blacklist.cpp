#include "guard/blacklist.hpp"

#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "onebot/account.hpp"

namespace vt::guard {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void addToBlacklist(Global& g, const std::vector<ID>& qqs, const std::string& reason, int64_t nowSec) {
  std::unordered_set<int64_t> listed;
  for (const auto& e : g.blacklist) listed.insert(e.qq);
  for (const ID qq : qqs) {
    if (qq <= 0 || !listed.insert(qq).second) continue;
    g.blacklist.push_back({qq, reason, nowSec});
  }
}

void removeFromBlacklist(Global& g, int64_t qq) {
  std::erase_if(g.blacklist, [qq](const BlackEntry& e) { return e.qq == qq; });
}

bool isBlacklisted(const Global& g, int64_t qq) {
  if (qq <= 0) return false;
  for (const auto& e : g.blacklist)
    if (e.qq == qq) return true;
  return false;
}

bool isBlacklisted(int64_t qq) { return qq > 0 && isBlacklisted(*getGlobal(), qq); }

std::vector<BlackEntry> listBlacklist() { return getGlobal()->blacklist; }

namespace {
Result<std::vector<BlackEntry>> listAfter(const GlobalChange& change) {
  auto doc = updateGlobal(change);
  if (!doc) return std::unexpected(doc.error());
  return (*doc)->blacklist;
}

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

asio::awaitable<Result<void>> kick(onebot::Account& acc, int64_t group, int64_t user) {
  json::OJson params = json::OJson::object();
  params["group_id"] = group;
  params["user_id"] = user;
  params["reject_add_request"] = true;
  auto r = co_await acc.call("set_group_kick", std::move(params), 15s);
  if (!r) {
    say(acc.name, "[{}] 移出黑名单成员 {} 失败：{}", group, user, r.error());
    co_return std::unexpected(r.error());
  }
  say(acc.name, "[{}] 已移出黑名单成员 {}", group, user);
  co_return Result<void>{};
}
}  // namespace

Result<std::vector<BlackEntry>> addBlacklist(const std::vector<ID>& qqs, const std::string& reason) {
  const int64_t at = unixSeconds();
  return listAfter([&](Global& g) -> Result<void> {
    addToBlacklist(g, qqs, reason, at);
    return {};
  });
}

Result<std::vector<BlackEntry>> removeBlacklist(int64_t qq) {
  return listAfter([&](Global& g) -> Result<void> {
    removeFromBlacklist(g, qq);
    return {};
  });
}

asio::awaitable<Result<void>> kickBlacklisted(onebot::Account& acc, int64_t group, int64_t user) {
  co_return co_await kick(acc, group, user);
}

asio::awaitable<std::vector<sweepResult>> sweepBlacklisted(std::vector<std::shared_ptr<onebot::Account>> accounts,
                                                           int64_t qq, SweepPause pause) {
  std::vector<sweepResult> results;
  if (qq <= 0) co_return results;
  for (const auto& acc : accounts) {
    std::vector<int64_t> groups;
    {
      std::lock_guard lock(acc->mu);
      if (!acc->connected) continue;
      if (acc->settings) groups = acc->settings->managedGroups;
    }
    for (const int64_t gid : groups) {
      json::OJson params = json::OJson::object();
      params["group_id"] = gid;
      params["user_id"] = qq;
      params["no_cache"] = true;
      // A failed lookup means the number is not in that group.
      if (!co_await acc->call("get_group_member_info", std::move(params), 10s)) continue;
      auto r = co_await kick(*acc, gid, qq);
      results.push_back({acc->name, gid, r.has_value(), r ? std::string() : r.error().msg});
      if (pause) {
        co_await pause(300ms);
      } else {
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }
  co_return results;
}

}  // namespace vt::guard
