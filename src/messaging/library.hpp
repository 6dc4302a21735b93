#pragma once
// The material library shared by every account: titled texts, pictures and
// videos, newest first, in dataDir/library.json; attachment files lie in
// dataDir/library for as long as an item names them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vt::onebot {
struct Account;
}

namespace vt::messaging {

struct LibItem {
  std::string id;
  std::string title;
  std::string text;
  std::string media;  // "lib/<name>" or empty
  std::string kind;   // "text", "image" or "video"
  int64_t size = 0;   // bytes of the attachment when added
  int64_t createdAt = 0;  // Unix milliseconds
  static constexpr auto jsonFields() {
    using J = LibItem;
    using json::field;
    return std::tuple{field("id", &J::id),     field("title", &J::title), field("text", &J::text),
                      field("media", &J::media), field("kind", &J::kind),   field("size", &J::size),
                      field("createdAt", &J::createdAt)};
  }
};

inline constexpr std::size_t kMaxLibItems = 500;
inline constexpr std::size_t kMaxLibTitle = 60;
inline constexpr std::size_t kMaxLibText = 2000;

// Title and text trimmed and cut to their limits.
std::pair<std::string, std::string> cleanLibText(std::string_view title, std::string_view text);

// Copies from to to through to + ".tmp", which never stays behind.
Result<void> copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

using LibList = std::vector<LibItem>;

// The library with its file; the start sequence makes the one the program uses.
struct libraryStore {
  std::filesystem::path dataDir;
  // Lets one change run at a time, from its first look at the files to its
  // save; taken before mu and before any account's lock.
  std::mutex saveMu;
  // Guards items only; never held across a disk write.
  mutable std::mutex mu;
  std::shared_ptr<const LibList> items = std::make_shared<const LibList>();

  // Reads dataDir/library.json once; a missing file leaves the list empty, a
  // damaged one too, with a log line.
  void loadLibrary(std::filesystem::path dir);
  LibList listLibrary() const;
  Result<LibItem> addLibrary(std::string_view title, std::string_view text, std::string_view media);
  Result<LibItem> updateLibrary(std::string_view id, std::string_view title, std::string_view text);
  // Refused while a timed message of any of accounts names the attachment.
  Result<void> deleteLibrary(std::string_view id, const std::vector<std::shared_ptr<onebot::Account>>& accounts);
};

}  // namespace vt::messaging
