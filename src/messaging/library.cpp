/*
 * Keeps the shared material library as an immutable list behind a shared pointer. Readers take the
 * pointer under mu and keep that snapshot. Each change holds saveMu, builds a new list from the
 * current one, writes it to disk and only then installs it. Adding an item with an upload copies
 * the file into dataDir/library through copyFile. Deleting an item removes that file once no
 * remaining item names it, and is refused while any account's timed notice uses it.
 */
#include "messaging/library.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/save_json.hpp"
#include "core/text.hpp"
#include "core/token.hpp"
#include "messaging/media.hpp"
#include "onebot/account.hpp"
#include "platform/platform.hpp"

namespace vt::messaging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLibPrefix = "lib/";
constexpr std::size_t kAutoTitle = 20;

fs::path listFile(const fs::path& dataDir) { return dataDir / "library.json"; }

// Called before install, so a failed save leaves memory and disk as they were.
Result<void> saveList(const fs::path& dataDir, const LibList& list) {
  return saveJSON(listFile(dataDir), json::encode(list));
}

std::shared_ptr<const LibList> current(const libraryStore& s) {
  std::lock_guard lock(s.mu);
  return s.items;
}

// The new list is wrapped outside the lock, which covers only the pointer swap; readers still
// holding the old snapshot keep it alive.
void install(libraryStore& s, LibList next) {
  auto p = std::make_shared<const LibList>(std::move(next));
  std::lock_guard lock(s.mu);
  s.items = std::move(p);
}

// The text on one line, cut short.
std::string titleFromText(std::string_view text) { return text::cut(text::oneLine(text), kAutoTitle); }

// tm_mon counts from 0, so a picture added in the ninth month on day 3 at 14:05 gets "图片 09-03
// 14:05".
std::string titleFromTime(std::string_view kind) {
  const std::tm t = platform::localTime(WallClock::to_time_t(now()));
  return fmt::format("{} {:02}-{:02} {:02}:{:02}", kind == "video" ? "视频" : "图片", t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min);
}

}  // namespace

std::pair<std::string, std::string> cleanLibText(std::string_view title, std::string_view text) {
  return {text::cut(text::trim(title), kMaxLibTitle), text::cut(text::trim(text), kMaxLibText)};
}

Result<void> copyFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::is_directory(from, ec)) return failf("{} 是一个文件夹", from.string());
  std::ifstream in(from, std::ios::binary);
  if (!in) return failf("无法打开 {}", from.string());
  fs::path tmp = to;
  tmp += ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  if (!out) return failf("无法创建 {}", tmp.string());
  // Each failure after tmp exists goes through here, so the partial copy is removed and to stays
  // as it was.
  const auto drop = [&](Error e) -> Result<void> {
    if (out.is_open()) out.close();
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(std::move(e));
  };

  std::vector<char> buf(1u << 20);
  // The last read usually stops short of 1 MiB and sets the fail state, but gcount still holds its
  // bytes, so they are written before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0 && !out.write(buf.data(), n)) return drop(Error{fmt::format("写入 {} 失败", tmp.string())});
  }
  // bad marks a read error; a plain end of file sets only eof and fail.
  if (in.bad()) return drop(Error{fmt::format("读取 {} 失败", from.string())});
  out.close();
  // Closing flushes the buffer, so a write error may first show here.
  if (out.fail()) return drop(Error{fmt::format("写入 {} 失败", tmp.string())});
  if (auto r = platform::replaceFile(tmp, to); !r) return drop(r.error());
  return {};
}

void libraryStore::loadLibrary(fs::path dir) {
  dataDir = std::move(dir);
  LibList list;
  if (auto text = readFile(listFile(dataDir))) {
    LibList decoded;
    // Decoding into a separate list keeps a half-read file from leaving part of its items in use.
    if (auto r = json::decodeText(*text, decoded)) list = std::move(decoded);
    else say("", "library.json 损坏，已忽略：{}", r.error());
  }
  install(*this, std::move(list));
}

LibList libraryStore::listLibrary() const { return *current(*this); }

Result<LibItem> libraryStore::addLibrary(std::string_view title, std::string_view text, std::string_view media) {
  auto [cleanTitle, cleanText] = cleanLibText(title, text);
  LibItem item{.id = randToken(8),
               .title = std::move(cleanTitle),
               .text = std::move(cleanText),
               .kind = "text",
               .createdAt = unixMillis(now())};

  // Held from the first look at the attachment on, so a delete cannot remove
  // a shared library file between that look and the save.
  std::lock_guard saveLock(saveMu);
  // A media name starting with "lib/" reuses a file already in the library, so two items can name
  // one file. Any other name is taken as an upload and copied in under the same name.
  if (!media.empty()) {
    auto path = mediaPath(dataDir, media);
    if (!path) return std::unexpected(path.error());
    const bool shared = text::hasPrefix(media, kLibPrefix);
    const std::string name(shared ? media.substr(kLibPrefix.size()) : media);
    const fs::path dir = dataDir / "library";
    if (!shared) {
      // Uploads expire; the library keeps a copy of its own.
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return failf("创建 {} 失败：{}", dir.string(), ec.message());
      if (auto r = copyFile(*path, dir / name); !r) return std::unexpected(r.error());
    }
    item.media = std::string(kLibPrefix) + name;
    item.kind = isVideoRef(name) ? "video" : "image";
    std::error_code ec;
    // size stays 0 when the file cannot be measured.
    const auto size = fs::file_size(dir / name, ec);
    item.size = ec ? 0 : static_cast<int64_t>(size);
  }
  // An item needs text or an attachment. The title is then made from the text put on one line and
  // cut to 20 characters, or else from the kind and the local time.
  if (item.text.empty() && item.media.empty()) return fail(ErrKind::badInput, "素材没有内容");
  if (item.title.empty()) item.title = titleFromText(item.text);
  if (item.title.empty()) item.title = titleFromTime(item.kind);

  const auto cur = current(*this);
  // Checked against the list as it stands; the new item goes to the front, which keeps newest
  // first.
  if (cur->size() >= kMaxLibItems) return fail(ErrKind::tooLarge, "素材库最多 500 条，请先删除一些");
  LibList next;
  next.reserve(cur->size() + 1);
  next.push_back(item);
  next.insert(next.end(), cur->begin(), cur->end());
  if (auto r = saveList(dataDir, next); !r) return std::unexpected(r.error());
  install(*this, std::move(next));
  return item;
}

Result<LibItem> libraryStore::updateLibrary(std::string_view id, std::string_view title, std::string_view text) {
  auto [cleanTitle, cleanText] = cleanLibText(title, text);
  std::lock_guard saveLock(saveMu);
  const auto cur = current(*this);
  const auto it = std::find_if(cur->begin(), cur->end(), [&](const LibItem& i) { return i.id == id; });
  if (it == cur->end()) return fail(ErrKind::notFound, "素材不存在");
  if (cleanText.empty() && it->media.empty()) return fail(ErrKind::badInput, "素材没有内容");

  LibList next = *cur;
  LibItem& item = next[static_cast<std::size_t>(it - cur->begin())];
  // An empty title keeps the old one, while the text is always replaced, even by an empty one when
  // the item has an attachment.
  if (!cleanTitle.empty()) item.title = std::move(cleanTitle);
  item.text = std::move(cleanText);
  LibItem changed = item;
  if (auto r = saveList(dataDir, next); !r) return std::unexpected(r.error());
  install(*this, std::move(next));
  return changed;
}

Result<void> libraryStore::deleteLibrary(std::string_view id,
                                         const std::vector<std::shared_ptr<onebot::Account>>& accounts) {
  std::lock_guard saveLock(saveMu);
  const auto cur = current(*this);
  // Searched from the back, so of two items with one id the last is taken. For a match at the last
  // of 3 items, base() is end, giving 3 - 1 = 2.
  const auto rit = std::find_if(cur->rbegin(), cur->rend(), [&](const LibItem& i) { return i.id == id; });
  if (rit == cur->rend()) return fail(ErrKind::notFound, "素材不存在");
  const std::size_t index = static_cast<std::size_t>(std::distance(cur->begin(), rit.base()) - 1);
  const LibItem item = (*cur)[index];

  if (!item.media.empty()) {
    // A timed notice sends its attachment later; removing the file would break it.
    std::vector<std::string> uses;
    // Each account's settings are read while saveMu is held, the lock order the store's fields
    // describe.
    for (const auto& acc : accounts) {
      const auto settings = acc->getSettings();
      for (const auto& s : settings->schedules)
        if (s.media == item.media) uses.push_back(fmt::format("{} 的 {} 定时通知", acc->name, s.time));
    }
    if (!uses.empty()) {
      std::string joined;
      for (const auto& u : uses) joined += (joined.empty() ? "" : "、") + u;
      return failf(ErrKind::badInput, "这个素材还在被使用：{}，请先在定时任务里换掉", joined);
    }
  }

  LibList next = *cur;
  next.erase(next.begin() + static_cast<std::ptrdiff_t>(index));
  if (auto r = saveList(dataDir, next); !r) return std::unexpected(r.error());
  // next is copied into install because the check below still reads it.
  install(*this, next);

  // Only a library reference of the valid form names a file here, whatever the list file held.
  if (text::hasPrefix(item.media, kLibPrefix) &&
      std::none_of(next.begin(), next.end(), [&](const LibItem& i) { return i.media == item.media; })) {
    if (auto path = mediaPath(dataDir, item.media)) {
      std::error_code ignored;  // a file left behind is named by no item and harms nothing
      fs::remove(*path, ignored);
    }
  }
  return {};
}

}  // namespace vt::messaging
