// The start at log-on as an XDG autostart entry.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/platform.hpp"

namespace vt::platform {

namespace {

std::filesystem::path configHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return std::filesystem::path(h) / ".config";
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir) / ".config";
  return {};
}

// One Exec argument: quoted (the path always, as the other platforms write it), with the characters the desktop-entry format
// reserves inside quotes escaped, "%" doubled (field codes), and then the
// escapes of a string value applied (so each backslash is written twice).
std::string execArgument(std::string_view arg, bool alwaysQuote) {
  if (!alwaysQuote && !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`%") == std::string_view::npos)
    return std::string(arg);
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::filesystem::path autostartLocation() {
  const auto home = configHome();
  return home.empty() ? home : home / "autostart" / "ZEVK.desktop";
}

Result<void> writeAutostart(const std::filesystem::path& exe, std::string_view arg) {
  const auto file = autostartLocation();
  if (file.empty()) return fail("写自启动项失败：找不到用户配置目录");
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return failf("写自启动项失败：{}", ec.message());
  std::string entry = "[Desktop Entry]\nType=Application\nName=Vantorel\nExec=" + execArgument(exe.string(), true);
  if (!arg.empty()) entry += " " + execArgument(arg, false);
  entry += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  const auto tmp = file.parent_path() / (".ZEVK.desktop." + std::to_string(::getpid()));
  std::filesystem::remove(tmp, ec);
  if (auto r = writeNewFile(tmp, entry, false); !r) return failf("写自启动项失败：{}", r.error());
  if (auto r = replaceFile(tmp, file); !r) {
    std::filesystem::remove(tmp, ec);
    return failf("写自启动项失败：{}", r.error());
  }
  return {};
}

void deleteAutostart() {
  const auto file = autostartLocation();
  std::error_code ec;
  if (!file.empty()) std::filesystem::remove(file, ec);
}

bool autostartPresent() {
  const auto file = autostartLocation();
  std::error_code ec;
  return !file.empty() && std::filesystem::is_regular_file(file, ec) && std::filesystem::file_size(file, ec) > 0 &&
         !ec;
}

}  // namespace vt::platform
