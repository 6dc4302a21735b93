#pragma once
#include "core/error.hpp"

namespace vt {
struct Settings;

// Repairs the "lives" section (strict: the first violation is returned).
Result<void> normalizeLives(Settings& s, bool strict);

}  // namespace vt
