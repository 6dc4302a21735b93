#pragma once
// The global blacklist: its edits, the membership test, the kick of a listed
// member and the sweep of one number out of every managed group.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "settings/global.hpp"
#include "onebot/ws_client.hpp"

namespace vt::onebot {
struct Account;
}

namespace vt::guard {

// Appends every number above 0 that is not listed yet (nor earlier in qqs)
// with reason and addedAt = nowSec. Limits and trimming are normalisation's.
void addToBlacklist(Global& g, const std::vector<ID>& qqs, const std::string& reason, int64_t nowSec);
// Drops every entry of qq.
void removeFromBlacklist(Global& g, int64_t qq);
bool isBlacklisted(const Global& g, int64_t qq);

// Against the store's current document.
std::vector<BlackEntry> listBlacklist(const globalStore& store);
// Both save the document (even when nothing changed) and return the whole list afterwards.
Result<std::vector<BlackEntry>> addBlacklist(globalStore& store, const std::vector<ID>& qqs,
                                             const std::string& reason);
Result<std::vector<BlackEntry>> removeBlacklist(globalStore& store, int64_t qq);

struct sweepResult {
  std::string account;  // display name of the account that kicked
  int64_t gid = 0;
  bool ok = false;
  std::string err;
  static constexpr auto jsonFields() {
    using J = sweepResult;
    using json::field;
    return std::tuple{field("account", &J::account), field("gid", &J::gid), field("ok", &J::ok),
                      field("err", &J::err, json::kOmitEmpty)};
  }
};

// Kicks user from group and bars a new join request; logs the outcome. Not retried.
boost::asio::awaitable<Result<void>> kickBlacklisted(onebot::Account& acc, int64_t group, int64_t user);

// Looks qq up in every managed group of every connected account, in
// configuration order, and kicks it where found (0.3 s between kicks).
boost::asio::awaitable<std::vector<sweepResult>> sweepBlacklisted(
    std::vector<std::shared_ptr<onebot::Account>> accounts, int64_t qq);

}  // namespace vt::guard
