#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/platform.hpp"
#include "platform/posix/path_search.hpp"

namespace vt::platform {

void reapInBackground(Process p) {
  if (p.pid <= 0) return;
  std::thread([pid = static_cast<pid_t>(p.pid)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void Open(const std::string& target) {
  // A target that looks like an option would be read as one.
  if (target.empty() || target[0] == '-') return;
  const auto opener = posix::findOnPath("xdg-open");
  if (opener.empty()) return;
  auto p = startProcess({.exe = opener, .args = {target}});
  if (p) reapInBackground(*p);
}

}  // namespace vt::platform
