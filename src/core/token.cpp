/*
 * Makes random tokens from OpenSSL's random source and converts bytes to and from Base64. One
 * shared encoder takes the alphabet and the padding choice, so the standard and URL-safe forms
 * differ only in those two arguments. randToken fills a buffer through randomBytes and encodes it
 * URL-safe. Decoding accepts only the standard alphabet, in whole four-character groups, with "="
 * allowed only at the end of the last group.
 */
#include "core/token.hpp"

#include <stdexcept>

#include <openssl/rand.h>

namespace vt {
namespace {
std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Capacity is the padded length: the size rounded up to whole three-byte groups, four characters
  // each; 5 bytes give (5+2)/3*4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  // Each full three-byte group packs into 24 bits and yields four 6-bit indices, high bits first:
  // 0x4D 0x61 0x6E gives v = 0x4D616E and the indices 19, 22, 5, 46.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // A tail of 1 or 2 bytes counts the missing bytes as zero and writes 2 or 3 characters; the byte
  // 0x4D alone gives indices 19 and 16, then "==" when padding is on.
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
  // A request for zero bytes returns at once, without calling RAND_bytes.
  if (n == 0) return;
  // Without a working random source no token is safe to hand out.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("system random source failed");
}

// The result has ceil(4n/3) characters: 16 bytes give five full groups plus one byte, so 20 + 2 =
// 22.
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

std::optional<std::string> base64Decode(std::string_view text) {
  // Only padded text can pass this length test; empty text passes and gives an empty string,
  // because the loop never runs.
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding is counted only in the final group; an "=" anywhere else fails the digit lookup
    // below and the whole decode returns nullopt.
    const std::size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') return std::nullopt;  // "x=y=" is not padding
    unsigned v = 0;
    // Only the 4 - pad real digits are read, so the padded positions leave zero bits, and the
    // group yields 3 - pad bytes.
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      const int d = value(text[i + k]);
      if (d < 0) return std::nullopt;
      v |= static_cast<unsigned>(d) << (18 - 6 * k);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace vt
