/*
 * Looks for an installed browser that can open the app window by checking fixed install paths
 * under environment folders in a set order. It returns the first one that exists and is not a
 * directory, or an empty path.
 */
#include <cstdlib>

#include "platform/platform.hpp"

namespace vt::platform {

std::filesystem::path findBrowser() {
  struct Place {
    const wchar_t* env;
    const wchar_t* below;
  };
  // Browsers that know --app= and --user-data-dir=, in order of preference.
  for (const Place& p : {Place{L"ProgramFiles(x86)", L"Microsoft\\Edge\\Application\\msedge.exe"},
                         Place{L"ProgramFiles", L"Microsoft\\Edge\\Application\\msedge.exe"},
                         Place{L"ProgramFiles", L"Google\\Chrome\\Application\\chrome.exe"},
                         Place{L"ProgramFiles(x86)", L"Google\\Chrome\\Application\\chrome.exe"},
                         Place{L"LocalAppData", L"Google\\Chrome\\Application\\chrome.exe"}}) {
    const wchar_t* base = _wgetenv(p.env);
    // An unset or empty variable skips that place rather than producing a relative path.
    if (!base || !*base) continue;
    const auto file = std::filesystem::path(base) / p.below;
    std::error_code ec;
    if (std::filesystem::exists(file, ec) && !std::filesystem::is_directory(file, ec)) return file;
  }
  return {};
}

}  // namespace vt::platform
