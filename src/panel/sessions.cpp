/*
 * Keeps login tokens in one map, each mapped to its expiry on the monotonic clock, with every
 * access under the same mutex. create sweeps all expired entries before adding a new one. valid
 * drops only the expired entry it was asked about. digestEqual hashes both inputs to SHA-256 and
 * compares the two digests with CRYPTO_memcmp, whose running time does not depend on where the
 * digests differ.
 */
#include "panel/sessions.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/token.hpp"

namespace vt::panel {

std::string sessionTable::create() {
  std::string token = randToken(24);
  const auto t = monoNow();
  std::lock_guard lock(mu);
  // An entry is expired only once now is strictly past its expiry, so a token checked at exactly
  // its expiry instant is still accepted by valid.
  std::erase_if(tokens, [&](const auto& e) { return t > e.second; });
  tokens[token] = t + kSessionLife;
  return token;
}

bool sessionTable::valid(std::string_view token) {
  const auto t = monoNow();
  std::lock_guard lock(mu);
  auto it = tokens.find(std::string(token));
  if (it == tokens.end()) return false;
  if (t > it->second) {
    tokens.erase(it);
    return false;
  }
  return true;
}

void sessionTable::remove(std::string_view token) {
  std::lock_guard lock(mu);
  tokens.erase(std::string(token));
}

std::size_t sessionTable::size() {
  std::lock_guard lock(mu);
  return tokens.size();
}

bool digestEqual(std::string_view a, std::string_view b) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> da{}, db{};
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da.data());
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db.data());
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace vt::panel
