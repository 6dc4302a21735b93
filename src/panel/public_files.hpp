#pragma once
#include <string_view>
#include <vector>

namespace vt::panel {

// One file of public/, carried inside the program.
struct PublicFile {
  std::string_view name;  // path relative to public/, with "/" separators
  std::string_view data;
};

const std::vector<PublicFile>& publicFiles();

}  // namespace vt::panel
