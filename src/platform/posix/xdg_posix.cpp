/*
 * Finds the user's home and XDG folders and escapes text for desktop entries. The XDG folders
 * build on homeDir, so a missing home gives an empty path rather than a relative one. execArgument
 * quotes one Exec argument and then applies entryValue's escapes. writeEntryFile writes a
 * temporary file beside the target and replaces the target with it.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/platform.hpp"
#include "platform/posix/xdg.hpp"

namespace vt::platform::posix {

std::filesystem::path homeDir() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  return {};
}

namespace {

std::filesystem::path xdgFolder(const char* var, const char* belowHome) {
  if (const char* x = std::getenv(var); x && x[0] == '/') return x;
  const auto home = homeDir();
  return home.empty() ? home : home / belowHome;
}

}  // namespace

std::filesystem::path configHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path dataHome() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

std::string entryValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Only a space at the very start becomes \s: "  a" gives "\s a", because the second space
      // finds out no longer empty.
      case ' ': out += out.empty() ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

std::string execArgument(std::string_view arg, bool alwaysQuote) {
  // An empty argument always takes the quoted path, giving "".
  if (!alwaysQuote && !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`%") == std::string_view::npos)
    return std::string(arg);
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A percent sign is doubled inside the quotes: 100% becomes "100%%", which entryValue then
    // leaves as it is.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return entryValue(quoted);
}

Result<void> writeEntryFile(const std::filesystem::path& file, std::string_view text, bool executable) {
  // The temporary name is the target's name with a leading dot and this process's id appended; any
  // stale file of that name is removed first.
  const auto tmp = file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  if (auto r = writeNewFile(tmp, text, false); !r) return r;
  Result<void> r;
  if (executable && ::chmod(tmp.c_str(), 0755) != 0)
    r = failf("修改 {} 的权限失败：{}", tmp.string(), errorText(errno));
  if (r) r = replaceFile(tmp, file);
  // On any failure, including the chmod, the temporary file is removed so it does not linger
  // beside the entry.
  if (!r) std::filesystem::remove(tmp, ec);
  return r;
}

}  // namespace vt::platform::posix
