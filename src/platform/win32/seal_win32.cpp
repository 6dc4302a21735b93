// The user's own data protection: the system's per-user protection (DPAPI).
#include <windows.h>
#include <dpapi.h>

#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace vt::platform {

namespace {

// Binds a sealed value to this use: another program's protected data does not open here.
constexpr std::string_view kEntropy = "vantorel protected data v1";

Result<std::string> run(std::string_view in, bool seal) {
  DATA_BLOB input{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  DATA_BLOB entropy{static_cast<DWORD>(kEntropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy.data()))};
  DATA_BLOB out{};
  const BOOL ok = seal ? CryptProtectData(&input, L"Vantorel", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                       : CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) {
    if (seal) return failf("加密失败：{}", win32::systemMessage(GetLastError()));
    return fail("无法解开：数据已损坏，或不是本机当前用户加密的");
  }
  std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return result;
}

}  // namespace

Result<std::string> protectData(std::string_view plain) { return run(plain, true); }
Result<std::string> unprotectData(std::string_view sealed) { return run(sealed, false); }

}  // namespace vt::platform
