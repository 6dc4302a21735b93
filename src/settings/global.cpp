/*
 * Turns the global document to and from its file form and keeps the one in use. The AI key is
 * opened on decode and sealed on encode, so memory holds only the plain key. globalStore holds the
 * document behind a shared pointer to const; load and updateGlobal swap in a new pointer under mu,
 * and getGlobal hands out the current one.
 */
#include "settings/global.hpp"

#include <unordered_set>

#include "core/log.hpp"
#include "core/save_json.hpp"
#include "core/text.hpp"
#include "core/token.hpp"
#include "platform/platform.hpp"

namespace vt {

Global defaultGlobal() {
  Global g;
  // 3 matches the preset decodeGlobalFile gives files without delayMin.
  g.alert.delayMin = 3;
  g.ai.maxLen = ai::kDefaultMaxLen;
  return g;
}

void normalizeGlobal(Global& g) {
  std::vector<BlackEntry> kept;
  std::unordered_set<int64_t> seen;
  for (auto& e : g.blacklist) {
    // The cap counts kept entries, so dropped ones do not use it up; the first entry for each QQ
    // wins.
    if (kept.size() >= kMaxBlacklist) break;
    if (e.qq <= 0 || !seen.insert(e.qq).second) continue;
    e.reason = text::cut(text::trim(e.reason), kMaxReason);
    kept.push_back(std::move(e));
  }
  g.blacklist = std::move(kept);
  // Anything below 2, zero and negatives included, becomes 1.
  if (g.alert.delayMin < 2) g.alert.delayMin = 1;
  if (g.alert.delayMin > 1440) g.alert.delayMin = 1440;
  ai::normalizeAI(g.ai);
}

Result<Global> decodeGlobalFile(std::string_view text) {
  Global g;
  g.alert.delayMin = 3;
  if (auto r = json::decodeText(text, g); !r) return std::unexpected(r.error());
  // The key is opened before normalising, so the trimming in normalizeAI works on the plain key.
  if (std::string_view stored = g.ai.apiKey; text::hasPrefix(stored, kSealedKeyMark)) {
    auto raw = base64Decode(stored.substr(kSealedKeyMark.size()));
    auto plain = raw ? platform::unprotectData(*raw) : fail("加密数据格式不对");
    if (plain) {
      g.ai.apiKey = std::move(*plain);
    } else {
      // Sealed for another user or machine, or its key file is gone: the rest
      // of the document is still good, and the user can enter the key again.
      say("", "AI 密钥无法解开，请在“系统设置 → AI 设置”里重新填写：{}", plain.error());
      g.ai.apiKey.clear();
    }
  }
  normalizeGlobal(g);
  return g;
}

Result<json::OJson> encodeGlobalFile(const Global& g) {
  json::OJson j = json::encode(g);
  if (!g.ai.apiKey.empty()) {
    auto sealed = platform::protectData(g.ai.apiKey);
    if (!sealed) return failf("AI 密钥加密失败：{}", sealed.error());
    // Replaces the plain key that encode wrote, so the plain value never reaches the file.
    j["ai"]["apiKey"] = std::string(kSealedKeyMark) + base64Encode(*sealed);
  }
  return j;
}

void globalStore::load(std::filesystem::path file) {
  path = std::move(file);
  // Built outside the lock, so readers wait only for the pointer swap.
  auto next = std::make_shared<const Global>(defaultGlobal());
  if (auto text = readFile(path)) {
    if (auto g = decodeGlobalFile(*text)) next = std::make_shared<const Global>(std::move(*g));
    else say("", "global.json 损坏，已忽略：{}", g.error());
  }
  std::lock_guard lock(mu);
  doc = std::move(next);
}

std::shared_ptr<const Global> globalStore::getGlobal() const {
  std::lock_guard lock(mu);
  return doc;
}

Result<std::shared_ptr<const Global>> globalStore::updateGlobal(const GlobalChange& change) {
  // saveMu keeps the changes in order on their way to the file; readers only
  // ever wait for mu, which no save holds.
  std::lock_guard saveLock(saveMu);
  Global copy = *getGlobal();
  if (auto r = change(copy); !r) return std::unexpected(r.error());
  normalizeGlobal(copy);
  auto file = encodeGlobalFile(copy);
  if (!file) return std::unexpected(file.error());
  if (auto r = saveJSON(path, *file); !r) return std::unexpected(r.error());
  auto next = std::make_shared<const Global>(std::move(copy));
  std::lock_guard lock(mu);
  doc = next;
  return next;
}

}  // namespace vt
