#pragma once
// Backup and restore of every account's settings with the global settings,
// and the copy of chosen settings from one account to others. Statistics,
// activity, leads, the library and attachments are not part of a backup.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vt {
struct globalStore;
}
namespace vt::onebot {
struct Account;
}

namespace vt::messaging {

using accountRefs = std::vector<std::shared_ptr<onebot::Account>>;

// The backup document: version, exportedAt, accounts (id -> settings), global
// (its AI key always empty: the key never leaves the machine).
json::OJson makeBackup(const accountRefs& accounts, const globalStore& global);

struct restoreResult {
  std::vector<std::string> restored;  // accounts whose settings were replaced, in order
  std::vector<std::string> skipped;   // ids in the backup that name no configured account
  Result<void> outcome;
};

// Every account of the backup is checked before anything changes; a failure
// while replacing leaves the accounts replaced before it as they are.
restoreResult restoreBackup(const accountRefs& accounts, globalStore& global, std::string_view bytes);

struct copyResult {
  std::vector<std::string> lines;  // one per changed target
  Result<void> outcome;
};

// Copies the named parts ("rules", "protect", "welcome", "broadcast",
// "schedules", "joinReview") of source's settings to each target in turn.
copyResult copySettings(const accountRefs& accounts, const std::string& source, const std::vector<std::string>& targets,
                        const std::vector<std::string>& parts);

}  // namespace vt::messaging
