#include "messaging/backup.hpp"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/token.hpp"
#include "onebot/account.hpp"
#include "settings/global.hpp"
#include "settings/settings.hpp"

namespace vt::messaging {
namespace {

constexpr std::string_view kNotABackup = "不是有效的备份文件";

std::shared_ptr<onebot::Account> findAccount(const accountRefs& accounts, std::string_view id) {
  for (const auto& a : accounts)
    if (a->id == id) return a;
  return nullptr;
}

// The document's members as the codec reads them (keys in any letter case).
struct backupDoc {
  json::OJson version;
  json::OJson accounts;
  json::OJson global;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("version", &backupDoc::version), field("accounts", &backupDoc::accounts),
                      field("global", &backupDoc::global)};
  }
};

struct checkedBackup {
  json::OJson accounts;           // an object, possibly empty
  std::optional<Global> global;   // absent or null: the global settings stay
};

// Everything that can be wrong with the document as a whole is found here,
// before any account or the global settings change.
Result<checkedBackup> readBackup(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return fail(ErrKind::badInput, std::string(kNotABackup));
  backupDoc doc;
  if (!json::decodeOver(*parsed, doc)) return fail(ErrKind::badInput, std::string(kNotABackup));
  if (!doc.version.is_number_integer() || doc.version.get<int64_t>() != 1)
    return fail(ErrKind::badInput, std::string(kNotABackup));
  checkedBackup out;
  if (doc.accounts.is_null()) out.accounts = json::OJson::object();
  else if (doc.accounts.is_object()) out.accounts = std::move(doc.accounts);
  else return fail(ErrKind::badInput, std::string(kNotABackup));
  if (!doc.global.is_null()) {
    Global g = defaultGlobal();
    if (!doc.global.is_object() || !json::decodeOver(doc.global, g))
      return fail(ErrKind::badInput, std::string(kNotABackup));
    out.global = std::move(g);
  }
  return out;
}

// A rule or timed message that names groups keeps those the target manages;
// false when none is left.
bool keepManaged(std::vector<int64_t>& groups, const Settings& target) {
  if (groups.empty()) return true;
  std::vector<int64_t> kept;
  for (int64_t g : groups)
    if (target.isManaged(g)) kept.push_back(g);
  groups = std::move(kept);
  return !groups.empty();
}

// Copies one part from src into work; returns how many entries were left out.
int64_t copyPart(const std::string& part, const Settings& src, Settings& work) {
  int64_t uncopied = 0;
  if (part == "rules") {
    std::vector<Rule> rules;
    for (Rule r : src.rules) {
      if (keepManaged(r.groups, work)) rules.push_back(std::move(r));
      else ++uncopied;
    }
    work.rules = std::move(rules);
    work.autoReplyCooldown = src.autoReplyCooldown;
  } else if (part == "protect") {
    work.whitelist = src.whitelist;
    work.antiSpam = src.antiSpam;
    work.adBlock = src.adBlock;
    work.newbie = src.newbie;
    work.cardRule = src.cardRule;
  } else if (part == "welcome") {
    work.welcome = src.welcome;
  } else if (part == "broadcast") {
    work.broadcast = src.broadcast;
  } else if (part == "schedules") {
    std::vector<Schedule> schedules;
    for (Schedule sc : src.schedules) {
      if (!keepManaged(sc.groups, work)) {
        ++uncopied;
        continue;
      }
      // The scheduler remembers runs by id: a shared id would let one copy
      // suppress the other's run in the same minute.
      sc.id = randToken(8);
      schedules.push_back(std::move(sc));
    }
    work.schedules = std::move(schedules);
  } else if (part == "joinReview") {
    work.joinReview = src.joinReview;
  }
  return uncopied;
}

}  // namespace

json::OJson makeBackup(const accountRefs& accounts, const globalStore& global) {
  Global g = *global.getGlobal();
  g.ai.apiKey.clear();
  json::OJson doc = json::OJson::object();
  doc["version"] = 1;
  doc["exportedAt"] = rfc3339Local(now());
  json::OJson accs = json::OJson::object();
  for (const auto& a : accounts) accs[a->id] = json::encode(*a->getSettings());
  doc["accounts"] = std::move(accs);
  doc["global"] = json::encode(g);
  return doc;
}

restoreResult restoreBackup(const accountRefs& accounts, globalStore& global, std::string_view bytes) {
  restoreResult out;
  auto doc = readBackup(bytes);
  if (!doc) {
    out.outcome = std::unexpected(doc.error());
    return out;
  }

  struct pending {
    std::shared_ptr<onebot::Account> acc;
    Settings next;
  };
  std::vector<pending> todo;
  std::vector<std::string> skipped;
  for (const auto& [id, member] : doc->accounts.items()) {
    auto acc = findAccount(accounts, id);
    if (!acc) {
      skipped.push_back(id);
      continue;
    }
    auto next = applySettingsPatch(defaultSettings(), member.dump());
    if (!next) {
      out.outcome = failf(ErrKind::badInput, "账号 {} 的设置有误：{}", id, next.error());
      return out;
    }
    todo.push_back({std::move(acc), std::move(*next)});
  }
  out.skipped = std::move(skipped);

  for (auto& p : todo) {
    auto r = p.acc->updateSettings([&](const Settings&) -> Result<Settings> { return std::move(p.next); });
    if (!r) {
      out.outcome = failf("恢复到 {} 时失败（已恢复：[{}]）：{}", p.acc->id, fmt::join(out.restored, " "), r.error());
      return out;
    }
    out.restored.push_back(p.acc->id);
  }

  if (doc->global) {
    const Global& b = *doc->global;
    auto r = global.updateGlobal([&](Global& g) -> Result<void> {
      g.blacklist = b.blacklist;
      g.alert = b.alert;
      // A backup without an AI endpoint leaves the user's one alone; one
      // without a key (every backup we make) keeps the key of this machine.
      if (!text::trim(b.ai.baseURL).empty() || !text::trim(b.ai.model).empty()) {
        std::string key = std::move(g.ai.apiKey);
        g.ai = b.ai;
        if (text::trim(g.ai.apiKey).empty()) g.ai.apiKey = std::move(key);
      }
      return {};
    });
    if (!r) {
      out.outcome = failf("账号设置已恢复，但黑名单/掉线提醒恢复失败：{}", r.error());
      return out;
    }
  }
  return out;
}

copyResult copySettings(const accountRefs& accounts, const std::string& source, const std::vector<std::string>& targets,
                        const std::vector<std::string>& parts) {
  copyResult out;
  auto src = findAccount(accounts, source);
  if (!src) {
    out.outcome = fail(ErrKind::notFound, "账号不存在");
    return out;
  }
  const auto from = src->getSettings();
  // A part named twice is copied once, so nothing is counted twice.
  std::vector<std::string> once;
  for (const auto& p : parts)
    if (std::find(once.begin(), once.end(), p) == once.end()) once.push_back(p);

  for (const auto& id : targets) {
    if (id == source) continue;
    auto acc = findAccount(accounts, id);
    if (!acc) continue;
    int64_t uncopied = 0;
    auto r = acc->updateSettings([&](const Settings& current) -> Result<Settings> {
      uncopied = 0;
      Settings work = cloneSettings(current);
      for (const auto& p : once) uncopied += copyPart(p, *from, work);
      if (auto n = normalizeSettings(work, true); !n) return std::unexpected(n.error());
      return work;
    });
    if (!r) {
      out.outcome = std::unexpected(r.error());
      return out;
    }
    out.lines.push_back(uncopied > 0 ? fmt::format("{}（{} 条只对特定群生效、而该号没有托管这些群的规则/任务未复制）",
                                                   acc->name, uncopied)
                                     : acc->name);
  }
  return out;
}

}  // namespace vt::messaging
