/*
 * Decodes one connection message into a Frame, passing on any decode error.
 */
#include "onebot/frame.hpp"

namespace vt::onebot {

Result<Frame> decodeFrame(std::string_view text) {
  Frame f;
  if (auto r = json::decodeText(text, f); !r) return std::unexpected(r.error());
  return f;
}

}  // namespace vt::onebot
