#pragma once
// Writing and removing the installed files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vt::setup {

// Writes content to path + ".new", flushed to the disk, then puts it in
// path's place in one step, so path is the old file or the new one, never a
// part. executable: a program's mode (0755).
Result<void> writeFile(const std::filesystem::path& path, std::string_view content, bool executable);

// The icon file called name: the PNG picture itself, or where the system wants an icon file
// (".ico") one that holds the PNG as its only image.
std::string iconFile(std::string_view png, std::string_view name);

// The whole content of a file; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

// Removes path with everything below it (links themselves, never what they
// point to). A file another program still holds may stay: up to 6 attempts,
// each after deleting what can be deleted, 300 milliseconds apart.
void removeAll(const std::filesystem::path& path);
// Every file and folder below path, depth first, then path; errors are passed over.
void removeTree(const std::filesystem::path& path);

}  // namespace vt::setup
