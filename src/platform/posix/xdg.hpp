#pragma once
// The user's XDG folders and the text of desktop entries (POSIX only).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vt::platform::posix {

// $HOME when it is absolute, else the password database's entry; empty when neither.
std::filesystem::path homeDir();
// $XDG_CONFIG_HOME when absolute (a relative one is ignored), else ~/.config; empty without a home.
std::filesystem::path configHome();
// $XDG_DATA_HOME when absolute, else ~/.local/share; empty without a home.
std::filesystem::path dataHome();

// A desktop entry's string value: backslash, newline, tab, carriage return and
// a leading space escaped, so a value cannot end its line or lose its start.
std::string entryValue(std::string_view text);
// One argument of a desktop entry's Exec key: quoted when it needs it (always
// with alwaysQuote), with the characters the format reserves inside quotes
// escaped, "%" doubled (field codes), and then the escapes of a string value.
std::string execArgument(std::string_view arg, bool alwaysQuote);

// Writes a desktop entry whole: a temporary file beside it, flushed, renamed
// over it. executable: mode 0755, which desktops want of a launcher.
Result<void> writeEntryFile(const std::filesystem::path& file, std::string_view text, bool executable);

}  // namespace vt::platform::posix
