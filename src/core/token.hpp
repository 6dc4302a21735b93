#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// n bytes from the system's cryptographic random source, as URL-safe Base64 without "=".
std::string randToken(std::size_t n);
void randomBytes(unsigned char* out, std::size_t n);

std::string base64Encode(std::string_view bytes);     // standard alphabet, with padding
std::string base64URLEncode(std::string_view bytes);  // URL-safe alphabet, no padding
// The standard alphabet with padding, as base64Encode writes it; nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace vt
