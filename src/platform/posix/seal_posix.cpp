#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/platform.hpp"

namespace vt::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr unsigned char kVersion = 1;
// Binds a sealed value to this use, so no other AES-GCM output under the same key opens here.
constexpr std::string_view kAAD = "vantorel protected data v1";

// One maker of the key file at a time within the process.
std::mutex keyMu;

Result<fs::path> keyDir() {
  // A relative XDG_CONFIG_HOME is to be ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x) / "vantorel";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".config" / "vantorel";
  return fail("找不到用户配置目录（HOME 未设置）");
}

// The key, or an empty string when the file does not exist.
Result<std::string> readKey(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return failf("读取密钥文件 {} 失败：{}", file.string(), errorText(errno));
  }
  // One byte more than a key, to tell a longer file from a good one.
  char buf[kKeyLen + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != kKeyLen) return failf("密钥文件 {} 已损坏", file.string());
  return std::string(buf, kKeyLen);
}

void syncDir(const fs::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // best effort: some file systems refuse fsync on folders
    ::close(dfd);
  }
}

// Reads the user's key; with create, makes it when there is none. An existing
// key file is never replaced: every value sealed under it would be lost.
Result<std::string> userKey(bool create) {
  auto dir = keyDir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path file = *dir / "protect.key";
  std::lock_guard lock(keyMu);
  auto have = readKey(file);
  if (!have) return std::unexpected(have.error());
  if (!have->empty()) return std::move(*have);
  if (!create) return failf("找不到密钥文件 {}", file.string());

  std::error_code ec;
  fs::create_directories(dir->parent_path(), ec);
  if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST)
    return failf("创建目录 {} 失败：{}", dir->string(), errorText(errno));
  std::string key(kKeyLen, '\0');
  unsigned char tag[8];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyLen) != 1 || RAND_bytes(tag, sizeof tag) != 1)
    return fail("系统随机数不可用");
  std::string tmpName = "protect.key.";
  for (unsigned char b : tag) tmpName += fmt::format("{:02x}", b);
  const fs::path tmp = *dir / (tmpName + ".tmp");
  if (auto r = writeNewFile(tmp, key, true); !r) return std::unexpected(r.error());
  // link publishes the complete file under its name, and fails rather than
  // replace one that another process made meanwhile.
  const int linked = ::link(tmp.c_str(), file.c_str());
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) {
    syncDir(*dir);
    return key;
  }
  if (linkErr != EEXIST) return failf("创建密钥文件 {} 失败：{}", file.string(), errorText(linkErr));
  auto theirs = readKey(file);
  if (!theirs) return std::unexpected(theirs.error());
  if (theirs->empty()) return failf("找不到密钥文件 {}", file.string());
  return std::move(*theirs);
}

struct CipherCtx {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> p{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

// Layout: version byte, nonce, cipher text, tag.
Result<std::string> protectData(std::string_view plain) {
  auto key = userKey(true);
  if (!key) return std::unexpected(key.error());
  std::string out(1 + kNonceLen + plain.size() + kTagLen, '\0');
  out[0] = static_cast<char>(kVersion);
  unsigned char* nonce = bytes(out) + 1;
  if (RAND_bytes(nonce, kNonceLen) != 1) return fail("系统随机数不可用");
  CipherCtx c;
  int n = 0;
  int fin = 0;
  const bool ok = c.p && EVP_EncryptInit_ex(c.p.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), nonce) == 1 &&
                  EVP_EncryptUpdate(c.p.get(), nullptr, &n, bytes(kAAD), static_cast<int>(kAAD.size())) == 1 &&
                  EVP_EncryptUpdate(c.p.get(), nonce + kNonceLen, &n, bytes(plain), static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(c.p.get(), nonce + kNonceLen + n, &fin) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.p.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, nonce + kNonceLen + plain.size()) == 1;
  if (!ok) return fail("加密失败");
  return out;
}

Result<std::string> unprotectData(std::string_view sealed) {
  if (sealed.size() < 1 + kNonceLen + kTagLen || static_cast<unsigned char>(sealed[0]) != kVersion)
    return fail("加密数据格式不对");
  auto key = userKey(false);
  if (!key) return std::unexpected(key.error());
  const unsigned char* nonce = bytes(sealed) + 1;
  const std::size_t len = sealed.size() - 1 - kNonceLen - kTagLen;
  std::string tag(sealed.substr(sealed.size() - kTagLen));
  std::string out(len, '\0');
  CipherCtx c;
  int n = 0;
  int fin = 0;
  const bool ok = c.p && EVP_DecryptInit_ex(c.p.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), nonce) == 1 &&
                  EVP_DecryptUpdate(c.p.get(), nullptr, &n, bytes(kAAD), static_cast<int>(kAAD.size())) == 1 &&
                  EVP_DecryptUpdate(c.p.get(), bytes(out), &n, nonce + kNonceLen, static_cast<int>(len)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.p.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(c.p.get(), bytes(out) + n, &fin) == 1;
  if (!ok) return fail("无法解开：数据已损坏，或不是本机当前用户加密的");
  return out;
}

}  // namespace vt::platform
