#pragma once
// The folder that holds the instance lock and the request socket (POSIX only).
#include <filesystem>

#include "core/error.hpp"

namespace vt::platform::posix {

// $XDG_RUNTIME_DIR when it is a folder of the user's own that no one else may
// write, else /tmp/vantorel-$UID, made 0700 and checked the same way.
Result<std::filesystem::path> instanceDir();

inline constexpr const char* kLockName = "ZEVK-Panel-Instance.lock";
inline constexpr const char* kSocketName = "ZEVKTrayWnd.sock";

}  // namespace vt::platform::posix
