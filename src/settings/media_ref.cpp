/*
 * Checks media references against one pattern, compiled once on first use.
 */
#include "settings/media_ref.hpp"

#include <re2/re2.h>

namespace vt {

bool isValidMediaRef(std::string_view ref) {
  static const re2::RE2 pattern(R"(^(lib/)?[A-Za-z0-9_-]{8,40}\.(png|jpg|mp4|webm)$)");
  return re2::RE2::FullMatch(ref, pattern);
}

}  // namespace vt
