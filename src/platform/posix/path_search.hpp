#pragma once
#include <filesystem>
#include <string_view>

namespace vt::platform::posix {

// The first executable file called name in the folders of $PATH (no shell, no
// current folder for an empty entry), or empty.
std::filesystem::path findOnPath(std::string_view name);

}  // namespace vt::platform::posix
