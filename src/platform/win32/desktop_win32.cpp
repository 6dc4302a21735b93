/*
 * Windows versions of the desktop calls: a message box, bringing an existing browser app window
 * forward by its title, and opening a target with its registered handler. The service notice does
 * nothing here, and a display is always assumed.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace vt::platform {

int MsgBox(std::string_view title, std::string_view text, int style) {
  return MessageBoxW(nullptr, win32::wide(text).c_str(), win32::wide(title).c_str(),
                     static_cast<UINT>(style) | MB_SETFOREGROUND);
}

bool focusAppWindow(const std::filesystem::path&, std::string_view title) {
  // A browser's app window: its class is the browser's top-level one, its title the page's.
  struct Search {
    std::wstring title;
    HWND found = nullptr;
  } search{win32::wide(title)};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        wchar_t cls[64] = {};
        // Only visible windows of this top-level class are considered. The first one whose title
        // contains the wanted text is chosen, and returning FALSE stops the enumeration.
        if (!IsWindowVisible(w) || !GetClassNameW(w, cls, 64) || std::wstring_view(cls) != L"Chrome_WidgetWin_1")
          return TRUE;
        const int len = GetWindowTextLengthW(w);
        std::wstring text(static_cast<std::size_t>(len) + 1, L'\0');
        // The count that GetWindowTextW returns trims the buffer to the real title, which can be
        // shorter than the reported length.
        text.resize(static_cast<std::size_t>(GetWindowTextW(w, text.data(), len + 1)));
        if (text.find(s->title) == std::wstring::npos) return TRUE;
        s->found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (!search.found) return false;
  if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
  SetForegroundWindow(search.found);
  return true;
}

// No service manager follows the program's process on Windows.
void serviceMainPid(long) {}

bool hasDisplay() { return true; }

void Open(const std::string& target) {
  auto w = win32::utf16(target);
  // When utf16 gives nothing or an empty string, nothing is opened.
  if (!w || w->empty()) return;
  ShellExecuteW(nullptr, L"open", w->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace vt::platform
