// Where an installed program's parts go for the current user.
#include <windows.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/install.hpp"
#include "platform/win32/process.hpp"
#include "platform/win32/wide.hpp"

namespace vt::platform {

namespace {
namespace fs = std::filesystem;

fs::path envFolder(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v && *v ? fs::path(v) : fs::path();
}
}  // namespace

fs::path SpecialFolder(int id) {
  // The numbers are the system's own folder identifiers (2: start-menu programs, 16: desktop).
  if (id != kFolderPrograms && id != kFolderDesktop) return {};
  wchar_t buf[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, id | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, buf))) return {};
  return fs::path(buf);
}

fs::path userProgramsFolder() {
  auto local = envFolder(L"LOCALAPPDATA");
  if (local.empty()) {
    const auto profile = envFolder(L"USERPROFILE");
    if (profile.empty()) return {};
    local = profile / L"AppData" / L"Local";
  }
  return local / L"Programs";
}

const InstallNames& installNames() {
  static const InstallNames names{.folder = "Vantorel",
                                  .program = "Vantorel.exe",
                                  .uninstaller = "uninstall.exe",
                                  .icon = "app.ico",
                                  .launcher = ".lnk"};
  return names;
}

bool isLink(const fs::path& path) {
  // The C++ library here knows no links: ask for the reparse point itself.
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

void removeWhenDone(const fs::path& file, const fs::path& folder) {
  // A running program's file cannot be deleted: a hidden command interpreter deletes it once this
  // process has ended (about two seconds). The paths reach it through its environment, so nothing in
  // them is read as part of the command.
  wchar_t system[MAX_PATH] = {};
  if (!GetSystemDirectoryW(system, MAX_PATH)) return;
  const std::wstring cmd = fs::path(system) / L"cmd.exe";
  win32::startHidden(cmd,
                     L"cmd /c \"ping -n 3 127.0.0.1 >nul & del /f /q \"%VT_REMOVE_FILE%\" & rmdir "
                     L"\"%VT_REMOVE_FOLDER%\"\"",
                     {{L"VT_REMOVE_FILE", file.wstring()}, {L"VT_REMOVE_FOLDER", folder.wstring()}});
}

}  // namespace vt::platform
