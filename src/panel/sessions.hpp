#pragma once
// The panel's login sessions: token -> expiry, in memory only, so a restart
// ends them all. One lock, never held while waiting.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"

namespace vt::panel {

inline constexpr std::chrono::seconds kSessionLife{43200};

struct sessionTable {
  std::mutex mu;
  std::unordered_map<std::string, MonoTime> tokens;  // token -> expiry on the monotonic clock

  // A new token valid for kSessionLife from now; purges every expired entry first.
  std::string create();
  // Whether the token is known and not expired; an expired entry is removed.
  bool valid(std::string_view token);
  void remove(std::string_view token);
  std::size_t size();
};

// Equality of the SHA-256 digests of a and b, compared in constant time.
bool digestEqual(std::string_view a, std::string_view b);

}  // namespace vt::panel
