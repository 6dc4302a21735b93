// The user's own data protection: the system's per-user protection (DPAPI).
#include <windows.h>
#include <dpapi.h>

#include <openssl/sha.h>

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

// The digest of the text travels inside the seal: a protection that does not check integrity
// itself (Wine's) still refuses a changed value.
std::string digest(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

}  // namespace

Result<std::string> protectData(std::string_view plain) { return run(digest(plain) + std::string(plain), true); }

Result<std::string> unprotectData(std::string_view sealed) {
  auto opened = run(sealed, false);
  if (!opened) return opened;
  constexpr std::size_t n = SHA256_DIGEST_LENGTH;
  if (opened->size() < n || opened->compare(0, n, digest(std::string_view(*opened).substr(n))) != 0)
    return fail("无法解开：数据已损坏，或不是本机当前用户加密的");
  return opened->substr(n);
}

}  // namespace vt::platform
