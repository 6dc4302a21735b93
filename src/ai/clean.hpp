#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vt::ai {

// A model's answer as message text: reasoning blocks, Markdown marks and
// surrounding quotes removed, square brackets made full-width (so the text can
// carry no CQ code), cut to maxLen characters.
std::string cleanAIText(std::string_view text, std::size_t maxLen);

}  // namespace vt::ai
