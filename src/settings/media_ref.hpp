#pragma once
#include <string_view>

namespace vt {

// A media reference names an upload ("<name>") or a library file ("lib/<name>");
// nothing that fails this check is ever turned into a path.
bool isValidMediaRef(std::string_view ref);

}  // namespace vt
