#include "settings/global.hpp"

#include <unordered_set>

#include "core/log.hpp"
#include "core/save_json.hpp"
#include "core/text.hpp"

namespace vt {

Global defaultGlobal() {
  Global g;
  g.alert.delayMin = 3;
  g.ai.maxLen = ai::kDefaultMaxLen;
  return g;
}

void normalizeGlobal(Global& g) {
  std::vector<BlackEntry> kept;
  std::unordered_set<int64_t> seen;
  for (auto& e : g.blacklist) {
    if (kept.size() >= kMaxBlacklist) break;
    if (e.qq <= 0 || !seen.insert(e.qq).second) continue;
    e.reason = text::cut(text::trim(e.reason), kMaxReason);
    kept.push_back(std::move(e));
  }
  g.blacklist = std::move(kept);
  if (g.alert.delayMin < 2) g.alert.delayMin = 1;
  if (g.alert.delayMin > 1440) g.alert.delayMin = 1440;
  ai::normalizeAI(g.ai);
}

// The AI key passes through these two functions on its way to and from the
// file; sealing it with the user's data protection belongs here.
Result<Global> decodeGlobalFile(std::string_view text) {
  Global g;
  g.alert.delayMin = 3;
  if (auto r = json::decodeText(text, g); !r) return std::unexpected(r.error());
  normalizeGlobal(g);
  return g;
}

json::OJson encodeGlobalFile(const Global& g) { return json::encode(g); }

void globalStore::load(std::filesystem::path file) {
  path = std::move(file);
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
  if (auto r = saveJSON(path, encodeGlobalFile(copy)); !r) return std::unexpected(r.error());
  auto next = std::make_shared<const Global>(std::move(copy));
  std::lock_guard lock(mu);
  doc = next;
  return next;
}

}  // namespace vt
