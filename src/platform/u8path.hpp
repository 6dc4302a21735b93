#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace vt::platform {

// A path from UTF-8 text. A plain string would be read in the ANSI code page on Windows, losing
// every character that page cannot show.
inline std::filesystem::path u8path(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace vt::platform
