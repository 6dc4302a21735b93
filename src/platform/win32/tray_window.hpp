#pragma once
// The hidden window other processes find the running instance by; it also
// owns the notification-area icon.

namespace vt::platform::win32 {

inline constexpr const wchar_t* kTrayClass = L"ZEVKTrayWnd";

}  // namespace vt::platform::win32
