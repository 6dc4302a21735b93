#pragma once
// A save cut short by a crash leaves its temporary file beside the target;
// nothing else ever removes it, so the start sequence does.
#include <filesystem>
#include <string_view>

namespace vt {

// Whether name is one of saveJSON's temporary files ("<file>.json.<digits>.tmp").
bool isSaveLeftover(std::string_view name);

// Removes saveJSON's temporary files directly in dir; the number removed.
int removeSaveLeftovers(const std::filesystem::path& dir);

}  // namespace vt
