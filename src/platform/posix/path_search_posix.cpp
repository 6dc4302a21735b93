/*
 * Searches the folders of PATH, or a fixed default list when PATH is unset, for a regular file
 * with that name that this process may execute, skipping empty and relative entries.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/posix/path_search.hpp"

namespace vt::platform::posix {

std::filesystem::path findOnPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  const std::string_view dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // start may reach dirs.size(), so a trailing colon gives one last empty entry, which is then
  // skipped.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string_view dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // a relative entry would depend on the working folder
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

}  // namespace vt::platform::posix
