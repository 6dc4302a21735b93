#pragma once
// The message box without a graphical session (POSIX only).
#include <optional>
#include <string_view>

namespace vt::platform::posix {

// The text on standard error; a Yes/No question is asked on the terminal
// (No when standard input is not one).
int textBox(std::string_view title, std::string_view text, int style);

// The dialog of the desktop toolkit; nullopt when it cannot be shown.
std::optional<int> dialogBox(std::string_view title, std::string_view text, int style);

}  // namespace vt::platform::posix
