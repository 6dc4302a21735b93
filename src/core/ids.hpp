#pragma once
#include <cstdint>

namespace vt {

// A QQ, group or member number: reads from a JSON number or a quoted number
// ("" and null read as 0); written as a plain number.
struct ID {
  int64_t value = 0;
  constexpr ID() = default;
  constexpr ID(int64_t v) : value(v) {}
  constexpr operator int64_t() const { return value; }
};

// A count, limit or duration of a settings document: also reads from a quoted
// number or a decimal (truncated toward zero).
struct flexInt {
  int64_t value = 0;
  constexpr flexInt() = default;
  constexpr flexInt(int64_t v) : value(v) {}
  constexpr operator int64_t() const { return value; }
};

}  // namespace vt
