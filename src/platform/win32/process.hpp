#pragma once
// Process starts inside the Win32 layer.
#include <string>
#include <string_view>
#include <vector>

namespace vt::platform::win32 {

// One argument quoted so that the C runtime's command-line parser gives it back unchanged.
std::wstring quoteArgument(std::wstring_view arg);

// Starts a raw command line with no window and without waiting; false when it did not start.
bool startHidden(const std::wstring& exe, std::wstring commandLine,
                 const std::vector<std::pair<std::wstring, std::wstring>>& env);

}  // namespace vt::platform::win32
