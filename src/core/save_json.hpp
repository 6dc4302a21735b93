#pragma once
#include <filesystem>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vt {

// Writes value as two-space indented JSON to path, atomically: a new temporary
// file beside it is written, flushed and renamed over the target, so the file
// always holds either its old or its new complete text.
Result<void> saveJSON(const std::filesystem::path& path, const json::OJson& value, bool ownerOnly = false);

template <json::Record T>
Result<void> saveJSON(const std::filesystem::path& path, const T& value, bool ownerOnly = false) {
  return saveJSON(path, json::encode(value), ownerOnly);
}

// Reads a whole file; the error says why it could not be read.
Result<std::string> readFile(const std::filesystem::path& path);

}  // namespace vt
