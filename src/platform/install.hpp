#pragma once
// What the installer needs of the system: the current user's settings store
// (the registry on Windows), special folders, launchers (shell links), the
// file names of an installed program and the running instance.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vt::platform {

// The current user's settings store. Paths are keys below the user's own hive
// such as "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZEVK"; key
// and value names match without regard to letter case. POSIX: one text file,
// $XDG_CONFIG_HOME/vantorel/registry.reg (else ~/.config/...).
Result<void> RegSetString(std::string_view path, std::string_view name, std::string_view value);
Result<void> RegSetDword(std::string_view path, std::string_view name, std::uint32_t value);
// The string value, or nullopt when the key or value does not exist.
std::optional<std::string> RegGetString(std::string_view path, std::string_view name);
// Missing keys and values are no error; nothing is reported.
void RegDeleteValue(std::string_view path, std::string_view name);
// A key that has subkeys stays.
void RegDeleteKey(std::string_view path);
std::filesystem::path registryLocation();

// Special folders by their Windows numbers; empty when unknown.
inline constexpr int kFolderPrograms = 2;  // the applications menu (POSIX: $XDG_DATA_HOME/applications)
inline constexpr int kFolderDesktop = 16;  // the desktop (POSIX: XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop)
std::filesystem::path SpecialFolder(int id);

// The folder the user's own programs are installed under (POSIX: $XDG_DATA_HOME,
// else ~/.local/share); empty when unknown.
std::filesystem::path userProgramsFolder();

// How an installed program's files are called on this system.
struct InstallNames {
  std::string_view folder;       // below userProgramsFolder()
  std::string_view program;      // the program
  std::string_view uninstaller;  // the installer's copy that uninstalls
  std::string_view icon;         // the icon file
  std::string_view launcher;     // the extension of a launcher (shell link)
};
const InstallNames& installNames();

// Writes the launcher link (a shell link; POSIX: a desktop entry named after
// link's stem) that starts target with arguments in folder. Empty arguments,
// folder, description and icon are left out.
Result<void> CreateShortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                            std::string_view arguments, const std::filesystem::path& folder,
                            std::string_view description, const std::filesystem::path& icon);

// True for a link of any kind (a symbolic link; on Windows any reparse point, junctions included):
// removing a tree removes such a link, never what it points to.
bool isLink(const std::filesystem::path& path);

// True while an instance of the program holds the single-instance lock.
bool instanceRunning();

// Deletes file, then folder when it is empty by then; a running program's own
// file included (where the system cannot delete it now, soon after it ends).
void removeWhenDone(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace vt::platform
