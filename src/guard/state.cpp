/*
 * Builds an account's guard state, with its activity and lead stores loaded from files named by
 * the account id.
 */
#include "guard/state.hpp"

#include "guard/activity.hpp"
#include "guard/leads.hpp"
#include "onebot/account.hpp"

namespace vt::guard {

std::unique_ptr<accountState> newAccountState(std::shared_ptr<onebot::Account> acc, globalStore& global,
                                              const std::filesystem::path& dataDir) {
  auto st = std::make_unique<accountState>();
  st->activity = loadActivity(dataDir / ("activity-" + acc->id + ".json"));
  st->leads = loadLeads(dataDir / ("leads-" + acc->id + ".json"));
  st->global = &global;
  // Moved last, because the file names above read acc->id.
  st->acc = std::move(acc);
  return st;
}

}  // namespace vt::guard
