// The registry's stand-in: the user's keys and values in one text file, in the
// layout of an exported registry file:
//   [HKEY_CURRENT_USER\Software\...\ZEVK]
//   "DisplayName"="Vantorel"
//   "NoModify"=dword:00000001
// Strings escape backslash and double quote (and newline, carriage return) with a backslash.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/install.hpp"
#include "platform/platform.hpp"
#include "platform/posix/xdg.hpp"

namespace vt::platform {

namespace {

namespace fs = std::filesystem;

// Prefix written before every key in the file and stripped when reading, so key paths in memory
// are relative to it.
constexpr std::string_view kHive = "HKEY_CURRENT_USER\\";

// One named value; dword chooses whether number or text is the payload, and an empty name is the
// key's default value, written as @.
struct Value {
  std::string name;
  bool dword = false;
  std::string text;
  std::uint32_t number = 0;
};
struct Key {
  std::string path;
  std::vector<Value> values;
};
using Store = std::vector<Key>;

// Case-insensitive for ASCII letters only; all other bytes, UTF-8 included, must match exactly.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A key path: names between single backslashes, none empty, no control characters.
bool validPath(std::string_view path) {
  // Rejects a leading or trailing backslash and two in a row, each of which would make an empty
  // name; control characters are refused so a path cannot break the line-based file.
  if (path.empty() || path.front() == '\\' || path.back() == '\\' || path.find("\\\\") != std::string_view::npos)
    return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Only the four characters that unquote understands are escaped; other control bytes are written
// raw.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The quoted string that begins at pos; pos moves past it.
std::optional<std::string> unquote(std::string_view line, std::size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c == '\\') {
      if (++pos >= line.size()) return std::nullopt;
      // Any other escaped character stands for itself, so a backslash before a quote gives a quote
      // and a doubled backslash gives one backslash.
      c = line[pos] == 'n' ? '\n' : line[pos] == 'r' ? '\r' : line[pos];
    }
    out += c;
  }
  // Running off the end without a closing quote makes the whole value unreadable.
  return std::nullopt;
}

// Lines that cannot be read are skipped: one damaged line costs only itself.
Store parse(const std::string& text) {
  Store store;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A bracketed line opens a new key; the values that follow attach to the most recent key.
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      std::string path = line.substr(1, line.size() - 2);
      // The hive prefix is stripped only when something follows it.
      if (path.size() > kHive.size() && sameName(std::string_view(path).substr(0, kHive.size()), kHive))
        path.erase(0, kHive.size());
      store.push_back({std::move(path), {}});
      continue;
    }
    // Values before the first key header have nowhere to go and are dropped.
    if (store.empty() || line.empty()) continue;
    Value v;
    std::size_t pos = 0;
    // A line starting with @ is the default value, kept with an empty name.
    if (line[0] == '@') {
      pos = 1;
    } else if (auto name = unquote(line, pos)) {
      v.name = std::move(*name);
    } else {
      continue;
    }
    if (pos >= line.size() || line[pos] != '=') continue;
    ++pos;
    constexpr std::string_view dword = "dword:";
    if (line.compare(pos, dword.size(), dword) == 0) {
      const char* begin = line.data() + pos + dword.size();
      const char* end = line.data() + line.size();
      auto [at, ec] = std::from_chars(begin, end, v.number, 16);
      // Exactly eight hex digits and nothing after them are accepted: dword:0000001f reads as 31,
      // while dword:1f or a trailing space drops the line.
      if (ec != std::errc() || at != end || end - begin != 8) continue;
      v.dword = true;
    } else if (auto text = unquote(line, pos); text && pos == line.size()) {
      v.text = std::move(*text);
    } else {
      continue;
    }
    store.back().values.push_back(std::move(v));
  }
  return store;
}

std::string render(const Store& store) {
  std::string out;
  for (const auto& key : store) {
    // A blank line separates keys, matching the exported layout.
    if (!out.empty()) out += "\n";
    out += "[" + std::string(kHive) + key.path + "]\n";
    for (const auto& v : key.values) {
      out += v.name.empty() ? std::string("@") : quote(v.name);
      out += v.dword ? fmt::format("=dword:{:08x}\n", v.number) : "=" + quote(v.text) + "\n";
    }
  }
  return out;
}

// The store, empty when there is no file yet.
Result<Store> load(const fs::path& file) {
  std::error_code ec;
  // A missing file is an empty store; only an error while checking is a failure.
  if (!fs::exists(file, ec)) {
    if (ec) return failf("注册表错误：{}", ec.message());
    return Store{};
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return failf("注册表错误：无法读取 {}", file.string());
  return parse(text.str());
}

// Written whole over the old file; an empty store leaves no file behind.
Result<void> save(const fs::path& file, const Store& store) {
  std::error_code ec;
  if (store.empty()) {
    fs::remove(file, ec);
    return {};
  }
  fs::create_directories(file.parent_path(), ec);
  if (ec) return failf("写注册表失败：{}", ec.message());
  // Temporary name in the same folder, dot-prefixed and ending in the process id, for example
  // .registry.reg.4242, so the final rename stays on one file system.
  const auto tmp = file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()));
  fs::remove(tmp, ec);
  // The store is written whole to the temporary, then moved over the old file by replaceFile; on
  // either failure the temporary is deleted.
  auto r = writeNewFile(tmp, render(store), true);
  if (r) r = replaceFile(tmp, file);
  if (!r) {
    fs::remove(tmp, ec);
    return failf("写注册表失败：{}", r.error());
  }
  return {};
}

// Returns the first case-insensitive match, so a hand-edited file with the same key twice only
// ever edits the first.
Key* findKey(Store& store, std::string_view path) {
  for (auto& k : store)
    if (sameName(k.path, path)) return &k;
  return nullptr;
}

// Every write reloads the file, changes one value and saves the whole store.
Result<void> setValue(std::string_view path, Value v) {
  const auto file = registryLocation();
  if (file.empty()) return fail("注册表错误：找不到用户配置目录");
  if (!validPath(path)) return failf("注册表错误：键名无效 {}", path);
  auto store = load(file);
  if (!store) return std::unexpected(store.error());
  Key* key = findKey(*store, path);
  // A new key is appended at the end, and its path keeps the caller's spelling.
  if (!key) key = &store->emplace_back(Key{std::string(path), {}});
  auto& values = key->values;
  auto it = std::find_if(values.begin(), values.end(), [&](const Value& x) { return sameName(x.name, v.name); });
  if (it != values.end()) {
    v.name = it->name;  // the name keeps the spelling it was made with
    *it = std::move(v);
  } else {
    values.push_back(std::move(v));
  }
  return save(file, *store);
}

}  // namespace

fs::path registryLocation() {
  const auto config = posix::configHome();
  return config.empty() ? config : config / "vantorel" / "registry.reg";
}

Result<void> RegSetString(std::string_view path, std::string_view name, std::string_view value) {
  return setValue(path, {.name = std::string(name), .text = std::string(value)});
}

Result<void> RegSetDword(std::string_view path, std::string_view name, std::uint32_t value) {
  return setValue(path, {.name = std::string(name), .dword = true, .number = value});
}

std::optional<std::string> RegGetString(std::string_view path, std::string_view name) {
  const auto file = registryLocation();
  if (file.empty()) return std::nullopt;
  auto store = load(file);
  if (!store) return std::nullopt;
  const Key* key = findKey(*store, path);
  if (!key) return std::nullopt;
  // A name that holds a dword reads as absent rather than being converted.
  for (const auto& v : key->values)
    if (sameName(v.name, name)) return v.dword ? std::nullopt : std::optional(v.text);
  return std::nullopt;
}

void RegDeleteValue(std::string_view path, std::string_view name) {
  const auto file = registryLocation();
  if (file.empty()) return;
  auto store = load(file);
  if (!store) return;
  Key* key = findKey(*store, path);
  if (!key) return;
  const auto gone = std::erase_if(key->values, [&](const Value& v) { return sameName(v.name, name); });
  if (gone) (void)save(file, *store);  // nothing is reported, as the deletion's status is not
}

void RegDeleteKey(std::string_view path) {
  const auto file = registryLocation();
  if (file.empty()) return;
  auto store = load(file);
  if (!store) return;
  // A key with any sub-key below it is left alone, together with its values.
  const std::string below = std::string(path) + "\\";
  for (const auto& k : *store)
    if (k.path.size() > below.size() && sameName(std::string_view(k.path).substr(0, below.size()), below)) return;
  // Removes every key with a matching name, so duplicates from a hand-edited file go too.
  const auto gone = std::erase_if(*store, [&](const Key& k) { return sameName(k.path, path); });
  if (gone) (void)save(file, *store);
}

}  // namespace vt::platform
