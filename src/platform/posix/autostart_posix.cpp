// The start at log-on as an XDG autostart entry.
#include <string>

#include "platform/platform.hpp"
#include "platform/posix/xdg.hpp"

namespace vt::platform {

// Empty when no user config folder is known. Every function below treats that as "no entry" rather
// than using a relative path.
std::filesystem::path autostartLocation() {
  const auto home = posix::configHome();
  return home.empty() ? home : home / "autostart" / "ZEVK.desktop";
}

Result<void> writeAutostart(const std::filesystem::path& exe, std::string_view arg) {
  const auto file = autostartLocation();
  if (file.empty()) return fail("写自启动项失败：找不到用户配置目录");
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return failf("写自启动项失败：{}", ec.message());
  // The optional argument follows the executable on the same Exec line, each quoted by
  // execArgument.
  std::string entry =
      "[Desktop Entry]\nType=Application\nName=Vantorel\nExec=" + posix::execArgument(exe.string(), true);
  if (!arg.empty()) entry += " " + posix::execArgument(arg, false);
  entry += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  if (auto r = posix::writeEntryFile(file, entry, false); !r) return failf("写自启动项失败：{}", r.error());
  return {};
}

// A missing entry, or a failure to remove it, is silently ignored.
void deleteAutostart() {
  const auto file = autostartLocation();
  std::error_code ec;
  if (!file.empty()) std::filesystem::remove(file, ec);
}

// An empty file counts as absent. If file_size fails it returns its error value, which is nonzero,
// so the trailing !ec check is what turns such a failure into false.
bool autostartPresent() {
  const auto file = autostartLocation();
  std::error_code ec;
  return !file.empty() && std::filesystem::is_regular_file(file, ec) && std::filesystem::file_size(file, ec) > 0 &&
         !ec;
}

}  // namespace vt::platform
