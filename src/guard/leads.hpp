#pragma once
// Lead capture: group messages that mention one of the account's keywords are
// recorded in leads-<id>.json (newest first, at most 300) and announced to the
// user's own QQ by private message. A cooldown per member and group keeps one
// chatty member from producing a flood of leads.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "settings/lead_cfg.hpp"

namespace vt {
struct Settings;
}
namespace vt::onebot {
struct Account;
struct Frame;
}  // namespace vt::onebot

namespace vt::guard {

struct LeadRecord {
  int64_t time = 0;  // milliseconds since 1970-01-01 UTC
  int64_t groupId = 0;
  std::string groupName;
  int64_t userId = 0;
  std::string name;
  std::string keyword;  // as configured
  std::string text;
  static constexpr auto jsonFields() {
    using J = LeadRecord;
    using json::field;
    return std::tuple{field("time", &J::time),       field("groupId", &J::groupId), field("groupName", &J::groupName),
                      field("userId", &J::userId),   field("name", &J::name),       field("keyword", &J::keyword),
                      field("text", &J::text)};
  }
};

inline constexpr std::size_t kMaxLeads = 300;
inline constexpr std::size_t kLeadTextChars = 500;
inline constexpr std::size_t kNoticeTextChars = 200;
inline constexpr std::size_t kCooldownPrune = 5000;
inline constexpr std::size_t kMaxEmptyNames = 2000;

struct leadStore {
  std::filesystem::path path;
  // Keeps the saves in order; taken before mu and never needed by the dispatch.
  std::mutex saveMu;
  // Guards everything below; never held across a save.
  std::mutex mu;
  std::vector<LeadRecord> records;           // newest first
  std::map<std::string, MonoTime> last;      // member key -> last lead; memory only
  std::map<int64_t, std::string> names;      // group -> name; memory only

  std::vector<LeadRecord> list();
  // Empties the list and the file; the cooldowns and names stay.
  Result<void> clear();

  // Tests and stamps the member's cooldown in one hold of the lock: true when a
  // lead may be recorded now.
  bool claim(const std::string& memberKey, MonoTime t, std::chrono::seconds cooldown);
  // Puts the record in front, keeps the newest 300 and saves. The list in
  // memory keeps the record when the save fails; the error is returned.
  Result<void> add(LeadRecord rec);
};

// An account's store read from its file; a missing or damaged file gives an empty list.
std::shared_ptr<leadStore> loadLeads(std::filesystem::path file);

// Raw message text without message codes, trimmed.
std::string plainText(std::string_view raw);

// The first keyword, in configured order, that occurs in text without regard
// to letter case.
std::optional<std::string> matchLeadKeyword(const std::vector<std::string>& keywords, std::string_view text);
// The same with the keywords lowered by normalizeLeads.
std::optional<std::string> matchLeadKeyword(const LeadCfg& cfg, std::string_view text);

// The private notice about a lead.
std::string leadNotice(const std::string& keyword, const std::string& groupName, int64_t group,
                       const std::string& name, int64_t user, std::string_view text);

// The group's name from the store's cache or OneBot; empty when none is found.
boost::asio::awaitable<std::string> groupName(onebot::Account& acc, leadStore& store, int64_t group);

// Steps that decide, on the store: the keyword when the message is a lead and
// the member's cooldown was free (it is stamped now); nothing otherwise.
std::optional<std::string> takeLead(leadStore& store, const LeadCfg& cfg, bool managed, const onebot::Frame& f,
                                    std::string_view plain, MonoTime t);

// Records a lead taken by takeLead, logs it and sends the private notice.
boost::asio::awaitable<void> recordLead(std::shared_ptr<onebot::Account> acc, std::shared_ptr<leadStore> store,
                                        onebot::Frame f, std::string keyword, std::string plain, int64_t notifyQQ);

// Offers a group message to lead capture. The filters and the cooldown run at
// once, under the store's lock; recording and the OneBot calls (group name,
// notice) run in a task of the account's own, so the dispatch is never held up by them.
void checkLead(onebot::Account& acc, const std::shared_ptr<leadStore>& store, const onebot::Frame& f,
               const Settings& s);

}  // namespace vt::guard
