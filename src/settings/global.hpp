#pragma once
// The settings shared by every account (data/global.json): the blacklist, the
// offline alert and the AI endpoint. The document is replaced whole on every
// change and never edited in place, so readers use what they got without a lock.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings/ai_cfg.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace vt {

struct BlackEntry {
  int64_t qq = 0;
  std::string reason;
  int64_t addedAt = 0;  // seconds since 1970-01-01 UTC
  static constexpr auto jsonFields() {
    using J = BlackEntry;
    using json::field;
    return std::tuple{field("qq", &J::qq), field("reason", &J::reason), field("addedAt", &J::addedAt)};
  }
};

struct AlertCfg {
  bool enabled = false;
  ID notifyQQ;
  flexInt delayMin;
  static constexpr auto jsonFields() {
    using J = AlertCfg;
    using json::field;
    return std::tuple{field("enabled", &J::enabled), field("notifyQQ", &J::notifyQQ),
                      field("delayMin", &J::delayMin)};
  }
};

struct Global {
  std::vector<BlackEntry> blacklist;
  AlertCfg alert;
  ai::AICfg ai;
  static constexpr auto jsonFields() {
    using J = Global;
    using json::field;
    return std::tuple{field("blacklist", &J::blacklist), field("alert", &J::alert), field("ai", &J::ai)};
  }
};

inline constexpr std::size_t kMaxBlacklist = 10000;
inline constexpr std::size_t kMaxReason = 200;

// The document used when no usable file exists.
Global defaultGlobal();
void normalizeGlobal(Global& g);

// Marks an AI key stored sealed with the user's data protection; any other
// stored value is a plain key from before sealing and is read as it stands.
inline constexpr std::string_view kSealedKeyMark = "sealed:";

// The file's text as a document (alert.delayMin preset to 3 for files without
// it), normalised, with the AI key opened. The error is the decoder's; a key
// that cannot be opened is dropped with a log line and the rest is kept.
Result<Global> decodeGlobalFile(std::string_view text);
// The file form of a document: the AI key sealed. Fails when it cannot be
// sealed, for the key is never written plain.
Result<json::OJson> encodeGlobalFile(const Global& g);

using GlobalChange = std::function<Result<void>(Global&)>;

// The global document with its file (dataDir/global.json); the start
// sequence makes the one the program uses and hands it to whoever needs it.
struct globalStore {
  std::filesystem::path path;
  // Lets one change run at a time, the save included; taken before mu.
  std::mutex saveMu;
  // Guards doc only; never held across a save.
  mutable std::mutex mu;
  std::shared_ptr<const Global> doc = std::make_shared<const Global>(defaultGlobal());

  // Reads the file once; a missing file keeps the defaults silently, a damaged
  // one keeps them with a log line (and stays on disk until the next change).
  void load(std::filesystem::path file);
  std::shared_ptr<const Global> getGlobal() const;
  // Copy, change, normalise, save, install. A failed change or save leaves the
  // current document as it was.
  Result<std::shared_ptr<const Global>> updateGlobal(const GlobalChange& change);
};

}  // namespace vt
