/*
 * Spots keywords in group messages, records them as leads in a newest-first, capped list saved as
 * JSON, and can notify one number privately. checkLead strips CQ codes from the message and asks
 * takeLead whether the settings, the sender, a keyword and the per-member cooldown allow a record.
 * Only then does it spawn recordLead, which looks up the group name (cached in the store), adds
 * the record and sends the notice. The store guards records, cooldowns and names with mu, while
 * saveMu orders the writes of add and clear.
 */
#include "guard/leads.hpp"

#include "core/log.hpp"
#include "core/save_json.hpp"
#include "core/text.hpp"
#include "onebot/account.hpp"
#include "onebot/actions.hpp"
#include "onebot/templates.hpp"
#include "settings/settings.hpp"

namespace vt::guard {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::vector<LeadRecord> leadStore::list() {
  std::lock_guard lock(mu);
  // A copy is returned, so the caller reads it without holding mu.
  return records;
}

Result<void> leadStore::clear() {
  std::lock_guard saveLock(saveMu);
  {
    std::lock_guard lock(mu);
    records.clear();
  }
  // saveMu is held from the clear through the write, so no add can save between them.
  return saveJSON(path, json::OJson::array());
}

bool leadStore::claim(const std::string& memberKey, MonoTime t, std::chrono::seconds cooldown) {
  std::lock_guard lock(mu);
  // Inside the cooldown the stored time is not renewed, so the cooldown runs from the last
  // accepted lead, not from the last message.
  if (auto it = last.find(memberKey); it != last.end() && t - it->second < cooldown) return false;
  last[memberKey] = t;
  // Once the map reaches kCooldownPrune entries, entries older than 24 h are dropped, so a member
  // whose entry was dropped can claim again at once.
  if (last.size() >= kCooldownPrune) std::erase_if(last, [&](const auto& e) { return t - e.second > 24h; });
  return true;
}

Result<void> leadStore::add(LeadRecord rec) {
  std::lock_guard saveLock(saveMu);
  json::OJson doc;
  {
    std::lock_guard lock(mu);
    // The newest record goes to the front, so the resize drops the oldest ones beyond kMaxLeads.
    records.insert(records.begin(), std::move(rec));
    if (records.size() > kMaxLeads) records.resize(kMaxLeads);
    // The snapshot is taken under mu, and the write happens after mu is released but with saveMu
    // still held.
    doc = json::encode(records);
  }
  return saveJSON(path, doc);
}

std::shared_ptr<leadStore> loadLeads(std::filesystem::path file) {
  auto store = std::make_shared<leadStore>();
  store->path = std::move(file);
  if (auto text = readFile(store->path)) {
    std::vector<LeadRecord> recs;
    if (json::decodeText(*text, recs)) store->records = std::move(recs);
  }
  return store;
}

// Each "[CQ:" up to its first ']' is removed: "hi[CQ:face,id=1] there" becomes "hi there" before
// the trim.
std::string plainText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto open = raw.find("[CQ:", i);
    if (open == std::string_view::npos) break;
    const auto close = raw.find(']', open + 4);
    if (close == std::string_view::npos) break;  // an unterminated code stays text
    out.append(raw.substr(i, open - i));
    i = close + 1;
  }
  // The min covers a last code that ends the message, where i equals the size.
  out.append(raw.substr(std::min(i, raw.size())));
  return text::trim(out);
}

// The match ignores case, skips empty keywords and returns the keyword as it was configured, the
// first one in list order.
std::optional<std::string> matchLeadKeyword(const std::vector<std::string>& keywords, std::string_view text) {
  const std::string lower = text::toLower(text);
  for (const auto& k : keywords) {
    const std::string key = text::toLower(k);
    if (!key.empty() && lower.find(key) != std::string::npos) return k;
  }
  return std::nullopt;
}

std::optional<std::string> matchLeadKeyword(const LeadCfg& cfg, std::string_view text) {
  // The precomputed lowered keywords are used only when they line up with keywords one to one;
  // otherwise each keyword is lowered on every call.
  if (cfg.lowered.size() != cfg.keywords.size()) return matchLeadKeyword(cfg.keywords, text);
  const std::string lower = text::toLower(text);
  for (std::size_t i = 0; i < cfg.keywords.size(); ++i)
    if (!cfg.lowered[i].empty() && lower.find(cfg.lowered[i]) != std::string::npos) return cfg.keywords[i];
  return std::nullopt;
}

std::string leadNotice(const std::string& keyword, const std::string& groupName, int64_t group,
                       const std::string& name, int64_t user, std::string_view text) {
  // With no name the label is the bare number, such as "123".
  const std::string label = groupName.empty() ? std::to_string(group) : fmt::format("{}（{}）", groupName, group);
  return fmt::format("【商机提醒】关键词“{}”\n群：{}\n成员：{}（{}）\n内容：{}", keyword, label, name, user,
                     text::cut(text, kNoticeTextChars));
}

asio::awaitable<std::string> groupName(onebot::Account& acc, leadStore& store, int64_t group) {
  {
    std::lock_guard lock(store.mu);
    // A cached empty name is returned as well, so a group whose lookup failed is not asked again.
    if (auto it = store.names.find(group); it != store.names.end()) co_return it->second;
  }
  std::string name;
  auto got = co_await onebot::act::getGroupName(acc, group);  // bound first: g++ 12 and co_await in a condition
  if (got) name = std::move(*got);
  std::lock_guard lock(store.mu);
  // Empty names are cached only while the whole map holds fewer than kMaxEmptyNames entries; a
  // real name is always stored.
  if (!name.empty() || store.names.size() < kMaxEmptyNames) store.names[group] = name;
  co_return name;
}

std::optional<std::string> takeLead(leadStore& store, const LeadCfg& cfg, bool managed, const onebot::Frame& f,
                                    std::string_view plain, MonoTime t) {
  // The cooldown claim comes last, so a message that fails any earlier test does not start a
  // cooldown.
  if (!cfg.enabled || cfg.keywords.empty() || plain.empty()) return std::nullopt;
  if (cfg.onlyManaged && !managed) return std::nullopt;
  if (f.user_id == cfg.notifyQQ) return std::nullopt;
  auto keyword = matchLeadKeyword(cfg, plain);
  if (!keyword) return std::nullopt;
  const auto key = onebot::memberKey(f.group_id, f.user_id);
  if (!store.claim(key, t, std::chrono::minutes(cfg.cooldownMin.value))) return std::nullopt;
  return keyword;
}

asio::awaitable<void> recordLead(std::shared_ptr<onebot::Account> acc, std::shared_ptr<leadStore> store,
                                 onebot::Frame f, std::string keyword, std::string plain, int64_t notifyQQ) {
  // The account, the store, the frame and the strings are taken by value into the coroutine frame,
  // so they outlive checkLead, which spawns this task and returns.
  const int64_t group = f.group_id, user = f.user_id;
  // The group card is used when set, otherwise the nickname.
  const std::string name = f.sender.card.empty() ? f.sender.nickname : f.sender.card;
  const std::string gname = co_await groupName(*acc, *store, group);
  LeadRecord rec;
  rec.time = unixMillis(now());
  rec.groupId = group;
  rec.groupName = gname;
  rec.userId = user;
  rec.name = name;
  rec.keyword = keyword;
  rec.text = text::cut(plain, kLeadTextChars);
  // The lead stays in the list in memory; the file catches up with the next save.
  (void)store->add(std::move(rec));
  say(acc->name, "[{}] 商机：{}（{}）提到“{}”", group, name, user, keyword);
  // A notifyQQ of 0 means no private notice.
  if (notifyQQ == 0) co_return;
  if (auto r = co_await onebot::act::sendPrivateMsg(*acc, notifyQQ, leadNotice(keyword, gname, group, name, user, plain));
      reportable(r))
    say(acc->name, "发送商机提醒失败：{}", r.error());
}

void checkLead(onebot::Account& acc, const std::shared_ptr<leadStore>& store, const onebot::Frame& f,
               const Settings& s) {
  const std::string plain = plainText(f.raw_message);
  auto keyword = takeLead(*store, s.leads, s.isManaged(f.group_id), f, plain, monoNow());
  if (!keyword) return;
  // The task is spawned so that handling the message does not wait for the name lookup, the save
  // or the notice; shared_from_this keeps the account alive for the task.
  acc.tasks.spawn(acc.ex, "商机记录",
                  recordLead(acc.shared_from_this(), store, f, std::move(*keyword), plain, s.leads.notifyQQ));
}

}  // namespace vt::guard
