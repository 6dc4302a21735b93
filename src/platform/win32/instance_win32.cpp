// The single instance of the user's log-on: a named mutex; the running
// instance is found by its hidden window's class.
#include <windows.h>

#include "platform/install.hpp"
#include "platform/platform.hpp"
#include "platform/win32/tray_window.hpp"

namespace vt::platform {

namespace {
constexpr const wchar_t* kMutexName = L"Local\\ZEVK-Panel-Instance";
}

bool acquireInstanceLock() {
  const HANDLE m = CreateMutexW(nullptr, TRUE, kMutexName);
  if (!m) return true;  // no mutex at all: the program still runs
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(m);
    return false;
  }
  return true;  // the handle stays open: the mutex lives as long as the process
}

bool instanceRunning() {
  const HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, kMutexName);
  if (!m) return false;
  CloseHandle(m);
  return true;
}

bool sendRequest(int request) {
  const HWND w = FindWindowW(win32::kTrayClass, nullptr);
  return w && PostMessageW(w, static_cast<UINT>(request), 0, 0);
}

}  // namespace vt::platform
