#include "platform/platform.hpp"
#include "platform/posix/path_search.hpp"

namespace vt::platform {

std::filesystem::path findBrowser() {
  // Browsers that know --app= and --user-data-dir=, in order of preference.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge",
                           "microsoft-edge-stable"})
    if (auto p = posix::findOnPath(name); !p.empty()) return p;
  return {};
}

}  // namespace vt::platform
