#pragma once
// Text across the Win32 boundary: UTF-8 inside the program, UTF-16 for the system.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vt::platform::win32 {

// Terminated UTF-16 text; nullopt when the text holds a NUL character, which
// would cut it short where the system reads it.
std::optional<std::wstring> utf16(std::string_view text);
// The same for text known to hold no NUL (names and fixed texts of the program).
std::wstring wide(std::string_view text);
std::string utf8(std::wstring_view text);

// A path from UTF-8 text, whatever the C runtime's code page.
std::filesystem::path pathOf(std::string_view text);

// The message of a system error code (GetLastError), in the user's language.
std::string systemMessage(DWORD code);

// A handle closed when it goes out of scope.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x == INVALID_HANDLE_VALUE ? nullptr : x) {}
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = o.h;
      o.h = nullptr;
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
  explicit operator bool() const { return h != nullptr; }
};

}  // namespace vt::platform::win32
