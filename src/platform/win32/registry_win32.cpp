// The current user's registry hive.
#include <windows.h>

#include "platform/install.hpp"
#include "platform/win32/wide.hpp"

namespace vt::platform {

namespace {

using win32::wide;

// Opens the key under HKEY_CURRENT_USER, creating it and any missing parent keys, then writes the
// value. A failure to create the key or to set the value is reported with the system's message.
Result<void> setValue(std::string_view path, std::string_view name, DWORD type, const void* data, DWORD size) {
  auto key = win32::utf16(path);
  auto value = win32::utf16(name);
  if (!key || !value) return fail("注册表路径含有空字符");
  HKEY k = nullptr;
  LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, key->c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (s == ERROR_SUCCESS) {
    s = RegSetValueExW(k, value->c_str(), 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(k);
  }
  if (s != ERROR_SUCCESS) return failf("写注册表 {}\\{} 失败：{}", path, name, win32::systemMessage(s));
  return {};
}

}  // namespace

std::filesystem::path registryLocation() { return L"HKEY_CURRENT_USER"; }

Result<void> RegSetString(std::string_view path, std::string_view name, std::string_view value) {
  auto w = win32::utf16(value);
  if (!w) return fail("注册表值含有空字符");
  // The size counts bytes including the terminating null. Example: "ab" gives (2 + 1) × 2 = 6.
  return setValue(path, name, REG_SZ, w->c_str(), static_cast<DWORD>((w->size() + 1) * sizeof(wchar_t)));
}

Result<void> RegSetDword(std::string_view path, std::string_view name, std::uint32_t value) {
  const DWORD v = value;
  return setValue(path, name, REG_DWORD, &v, sizeof v);
}

std::optional<std::string> RegGetString(std::string_view path, std::string_view name) {
  auto key = win32::utf16(path);
  auto value = win32::utf16(name);
  if (!key || !value) return std::nullopt;
  DWORD size = 0;
  // A null buffer makes this call report only the size in bytes.
  if (RegGetValueW(HKEY_CURRENT_USER, key->c_str(), value->c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // Written by someone else meanwhile it may have grown: ask again with the new size.
  for (int tries = 0; tries < 4; ++tries) {
    // One extra character is allocated beyond the reported size.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    const LSTATUS s =
        RegGetValueW(HKEY_CURRENT_USER, key->c_str(), value->c_str(), RRF_RT_REG_SZ, nullptr, buf.data(), &got);
    // ERROR_MORE_DATA puts the size now needed in got. After four such tries, the call gives
    // nullopt.
    if (s == ERROR_MORE_DATA) {
      size = got;
      continue;
    }
    if (s != ERROR_SUCCESS) return std::nullopt;
    // got is the number of bytes stored. Trailing nulls are stripped so the terminator does not
    // reach the returned string.
    buf.resize(got / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    return win32::utf8(buf);
  }
  return std::nullopt;
}

void RegDeleteValue(std::string_view path, std::string_view name) {
  auto key = win32::utf16(path);
  auto value = win32::utf16(name);
  // Unconvertible names and deletion failures are ignored.
  if (key && value) RegDeleteKeyValueW(HKEY_CURRENT_USER, key->c_str(), value->c_str());
}

void RegDeleteKey(std::string_view path) {
  // Only a key without subkeys goes.
  if (auto key = win32::utf16(path)) RegDeleteKeyW(HKEY_CURRENT_USER, key->c_str());
}

}  // namespace vt::platform
