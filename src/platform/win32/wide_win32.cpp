/*
 * Converts text between the program's UTF-8 and the UTF-16 that Win32 calls take, and turns system
 * error codes into readable text. Each conversion asks the system for the output length first,
 * then fills a string of exactly that size.
 */
#include "platform/win32/wide.hpp"

namespace vt::platform::win32 {

std::optional<std::wstring> utf16(std::string_view text) {
  // Checked here because wide() converts an embedded NUL like any other character, and a system
  // call reading the result would stop at it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return wide(text);
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::filesystem::path pathOf(std::string_view text) { return std::filesystem::path(wide(text)); }

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and writes its address through the buffer
  // argument, hence the cast of &buf; LocalFree releases it.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  // When the system has no text for the code, a fallback with the bare number is returned instead
  // of an empty string.
  if (text.empty()) return "错误 " + std::to_string(code);
  return utf8(text);
}

}  // namespace vt::platform::win32
