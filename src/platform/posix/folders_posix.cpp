// Where an installed program's parts go for the current user.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/install.hpp"
#include "platform/posix/xdg.hpp"

namespace vt::platform {

namespace {

namespace fs = std::filesystem;

// A value of user-dirs.dirs as xdg-user-dirs writes it: "$HOME/<path>" or an
// absolute path in double quotes, backslash escapes allowed; anything else is unusable.
fs::path userDirValue(std::string_view v, const fs::path& home) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return {};
  std::string text;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    text += v[i];
  }
  if (text == "$HOME" || text.starts_with("$HOME/"))
    return home.empty() ? fs::path() : fs::path(home.string() + text.substr(5));
  if (text.starts_with('/')) return text;
  return {};
}

fs::path desktopFolder() {
  const auto home = posix::homeDir();
  // The file decides, then the environment, as xdg-user-dir does.
  fs::path found;
  if (const auto config = posix::configHome(); !config.empty()) {
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    constexpr std::string_view key = "XDG_DESKTOP_DIR=";
    while (std::getline(in, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
      const auto start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
      if (auto p = userDirValue(std::string_view(line).substr(start + key.size()), home); !p.empty()) found = p;
    }
  }
  if (!found.empty()) return found;
  if (const char* env = std::getenv("XDG_DESKTOP_DIR"); env && env[0] == '/') return env;
  return home.empty() ? home : home / "Desktop";
}

}  // namespace

fs::path SpecialFolder(int id) {
  if (id == kFolderDesktop) return desktopFolder();
  if (id == kFolderPrograms) {
    const auto data = posix::dataHome();
    return data.empty() ? data : data / "applications";
  }
  return {};
}

fs::path userProgramsFolder() { return posix::dataHome(); }

const InstallNames& installNames() {
  static const InstallNames names{.folder = "vantorel",
                                  .program = "vantorel",
                                  .uninstaller = "uninstall",
                                  .icon = "app.png",
                                  .launcher = ".desktop"};
  return names;
}

bool isLink(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

void removeWhenDone(const fs::path& file, const fs::path& folder) {
  // A running program's file can be unlinked at once; rmdir removes only an empty folder.
  ::unlink(file.c_str());
  ::rmdir(folder.c_str());
}

}  // namespace vt::platform
