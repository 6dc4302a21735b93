// Launchers as desktop entries: the applications menu and the desktop show them.
#include <string>

#include "platform/install.hpp"
#include "platform/posix/xdg.hpp"

namespace vt::platform {

Result<void> CreateShortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                            std::string_view arguments, const std::filesystem::path& folder,
                            std::string_view description, const std::filesystem::path& icon) {
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + posix::entryValue(link.stem().string()) + "\n";
  if (!description.empty()) entry += "Comment=" + posix::entryValue(description) + "\n";
  entry += "Exec=" + posix::execArgument(target.string(), true);
  if (!arguments.empty()) entry += " " + posix::execArgument(arguments, false);
  entry += "\n";
  if (!folder.empty()) entry += "Path=" + posix::entryValue(folder.string()) + "\n";
  if (!icon.empty()) entry += "Icon=" + posix::entryValue(icon.string()) + "\n";
  entry += "Terminal=false\n";
  // Desktops start a launcher on the desktop only when it may be executed.
  if (auto r = posix::writeEntryFile(link, entry, true); !r) return failf("保存快捷方式失败：{}", r.error());
  return {};
}

}  // namespace vt::platform
