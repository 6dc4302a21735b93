/*
 * Edits and queries the blacklist held in the Global document, and kicks listed numbers through
 * the account actions. addBlacklist and removeBlacklist run the plain edits inside
 * store.updateGlobal and return the list from the document it hands back. The sweep walks the
 * accounts and their managed groups one after another, looking the number up before each kick.
 */
#include "guard/blacklist.hpp"

#include <unordered_set>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/timer.hpp"
#include "onebot/account.hpp"
#include "onebot/actions.hpp"

namespace vt::guard {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void addToBlacklist(Global& g, const std::vector<ID>& qqs, const std::string& reason, int64_t nowSec) {
  // Numbers already listed, and ones met earlier in qqs, are skipped: qqs {5, 5, 0}, with 5 not
  // yet listed, adds a single entry.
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
  // A number at or below 0 is never reported as listed, whatever the list holds.
  if (qq <= 0) return false;
  for (const auto& e : g.blacklist)
    if (e.qq == qq) return true;
  return false;
}

std::vector<BlackEntry> listBlacklist(const globalStore& store) { return store.getGlobal()->blacklist; }

namespace {
Result<std::vector<BlackEntry>> listAfter(globalStore& store, const GlobalChange& change) {
  auto doc = store.updateGlobal(change);
  // An update error passes through unchanged; on success the result is the list as the saved
  // document holds it.
  if (!doc) return std::unexpected(doc.error());
  return (*doc)->blacklist;
}

asio::awaitable<Result<void>> kick(onebot::Account& acc, int64_t group, int64_t user) {
  auto r = co_await onebot::act::setGroupKick(acc, group, user, true);
  // Failures are logged only when reportable, but the error is returned either way.
  if (!r) {
    if (reportable(r)) say(acc.name, "[{}] 移出黑名单成员 {} 失败：{}", group, user, r.error());
    co_return std::unexpected(r.error());
  }
  say(acc.name, "[{}] 已移出黑名单成员 {}", group, user);
  co_return Result<void>{};
}
}  // namespace

Result<std::vector<BlackEntry>> addBlacklist(globalStore& store, const std::vector<ID>& qqs,
                                             const std::string& reason) {
  // The time is taken once, before the update, so every number added in one call shares the same
  // addedAt.
  const int64_t at = unixSeconds(now());
  return listAfter(store, [&](Global& g) -> Result<void> {
    addToBlacklist(g, qqs, reason, at);
    return {};
  });
}

Result<std::vector<BlackEntry>> removeBlacklist(globalStore& store, int64_t qq) {
  return listAfter(store, [&](Global& g) -> Result<void> {
    removeFromBlacklist(g, qq);
    return {};
  });
}

asio::awaitable<Result<void>> kickBlacklisted(onebot::Account& acc, int64_t group, int64_t user) {
  co_return co_await kick(acc, group, user);
}

asio::awaitable<std::vector<sweepResult>> sweepBlacklisted(std::vector<std::shared_ptr<onebot::Account>> accounts,
                                                           int64_t qq) {
  std::vector<sweepResult> results;
  // A non-positive number returns an empty result without any lookup.
  if (qq <= 0) co_return results;
  for (const auto& acc : accounts) {
    // A disconnected account is skipped and adds no row to the results.
    if (!acc->isConnected()) continue;
    const auto settings = acc->getSettings();
    for (const int64_t gid : settings->managedGroups) {
      // A failed lookup means the number is not in that group.
      auto member = co_await onebot::act::getGroupMemberInfo(*acc, gid, qq);
      if (!member) continue;
      auto r = co_await kick(*acc, gid, qq);
      // One row per group where the member lookup succeeded; err stays empty when the kick worked.
      results.push_back({acc->name, gid, r.has_value(), r ? std::string() : r.error().msg});
      // The pause also follows the last kick, so the sweep ends 0.3 s after it.
      auto waited = co_await pause(300ms);
      if (!waited) co_return results;  // stopping: what was done is reported
    }
  }
  co_return results;
}

}  // namespace vt::guard
