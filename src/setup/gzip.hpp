#pragma once
// The carried program is one gzip stream (RFC 1952).
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vt::setup {

// The whole content of the one gzip stream gz, its checksum and length checked
// against its trailer; any damage, a short stream or bytes after it is an error.
Result<std::string> gunzip(std::string_view gz);

}  // namespace vt::setup
