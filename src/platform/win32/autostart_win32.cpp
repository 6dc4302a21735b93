// The start at log-on: the value "ZEVK" under the current user's Run key.
#include "platform/install.hpp"
#include "platform/platform.hpp"

namespace vt::platform {

namespace {
constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kValue = "ZEVK";
}  // namespace

std::filesystem::path autostartLocation() {
  return L"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\ZEVK";
}

Result<void> writeAutostart(const std::filesystem::path& exe, std::string_view arg) {
  std::string command = "\"" + exe.string() + "\"";
  if (!arg.empty()) command += " " + std::string(arg);
  return RegSetString(kRunKey, kValue, command);
}

void deleteAutostart() { RegDeleteValue(kRunKey, kValue); }

bool autostartPresent() {
  auto v = RegGetString(kRunKey, kValue);
  return v && !v->empty();
}

}  // namespace vt::platform
