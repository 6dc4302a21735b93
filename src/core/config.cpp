/*
 * Loads config.json from a root directory, creating it with a random panel password when it is
 * absent, then fills in defaults for the host and port. Accounts without an id or URL are dropped,
 * and the rest must pass validateAccounts. Any failure returns the full start-error text.
 */
#include "core/config.hpp"

#include <set>

#include "core/save_json.hpp"
#include "core/text.hpp"
#include "core/token.hpp"

namespace vt {
namespace {
// Accepts 1 to 32 ASCII letters, digits, '_' or '-'; "a.b" and a 33-character id both fail.
bool validAccountID(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}
}  // namespace

// The count is checked before any entry, and entries in list order, so the first bad one decides
// the message. Duplicates compare case-sensitively, so "A" and "a" may both appear.
Result<void> validateAccounts(const std::vector<AccountDef>& list) {
  if (list.size() > static_cast<std::size_t>(kMaxAccounts)) return failf("最多支持 {} 个账号", kMaxAccounts);
  std::set<std::string> seen;
  for (const auto& a : list) {
    if (!validAccountID(a.ID)) return failf("账号 id 只能用字母、数字、下划线、短横线：{}", a.ID);
    if (!seen.insert(a.ID).second) return failf("账号 id 重复：{}", a.ID);
    if (!text::hasPrefix(a.URL, "ws://") && !text::hasPrefix(a.URL, "wss://"))
      return failf("“{}”的连接地址要以 ws:// 或 wss:// 开头", a.Name);
  }
  return {};
}

Result<void> saveConfig(const std::filesystem::path& root, const Config& cfg) {
  return saveJSON(root / "config.json", cfg, /*ownerOnly=*/true);
}

Result<Config> loadConfigFile(const std::filesystem::path& root) {
  const auto path = root / "config.json";
  Config cfg;
  std::error_code ec;
  // A dangling symlink still counts as present here, so it is read rather than replaced by a fresh
  // file.
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec)) ||
                      std::filesystem::exists(path, ec);
  if (!exists) {
    cfg.Panel.Password = randToken(9);
    // The new file is saved before the defaults below are applied, so it keeps an empty host and
    // port 0.
    if (auto r = saveConfig(root, cfg); !r) return failf("无法写入 config.json：{}", r.error());
  } else {
    auto data = readFile(path);
    if (!data) return failf("无法读取 config.json：{}", data.error());
    std::string_view text = *data;
    if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (auto r = json::decodeText(text, cfg); !r) return failf("config.json 格式有误，请检查逗号、引号：{}", r.error());
  }
  if (cfg.Panel.Host.empty()) cfg.Panel.Host = "127.0.0.1";
  if (cfg.Panel.Port == 0) cfg.Panel.Port = 18088;
  // A save failure is ignored: this run still uses the new password held in memory.
  if (cfg.Panel.Password.empty()) {
    cfg.Panel.Password = randToken(9);
    (void)saveConfig(root, cfg);  // the next start tries again
  }
  std::vector<AccountDef> kept;
  // Incomplete accounts are dropped quietly before validation, so they never cause a start error.
  for (auto& a : cfg.Accounts)
    if (!a.ID.empty() && !a.URL.empty()) kept.push_back(std::move(a));
  if (auto r = validateAccounts(kept); !r) return failf("config.json 里的账号有问题：{}", r.error());
  cfg.Accounts = std::move(kept);
  return cfg;
}

}  // namespace vt
