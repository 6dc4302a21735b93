#include "core/token.hpp"

#include <stdexcept>

#include <openssl/rand.h>

namespace vt {
namespace {
std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (const std::size_t rest = in.size() - i; rest) {
    const unsigned v = (b(i) << 16) | (rest == 2 ? b(i + 1) << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}
}  // namespace

void randomBytes(unsigned char* out, std::size_t n) {
  if (n == 0) return;
  // Without a working random source no token is safe to hand out.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("system random source failed");
}

std::string randToken(std::size_t n) {
  std::string raw(n, '\0');
  randomBytes(reinterpret_cast<unsigned char*>(raw.data()), n);
  return base64URLEncode(raw);
}

std::string base64Encode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}
std::string base64URLEncode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

}  // namespace vt
