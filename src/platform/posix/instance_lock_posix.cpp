#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/install.hpp"
#include "platform/platform.hpp"
#include "platform/posix/instance_dir.hpp"

namespace vt::platform {

namespace posix {

namespace {

// Not a link, ours, and writable by no one else: nobody can swap what we make in it.
bool ownedPrivateDir(const std::filesystem::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Result<std::filesystem::path> instanceDir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/' && ownedPrivateDir(xdg))
    return std::filesystem::path(xdg);
  const std::filesystem::path dir = "/tmp/vantorel-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return failf("无法创建 {}：{}", dir.string(), errorText(errno));
  if (!ownedPrivateDir(dir)) return failf("{} 不是本用户的私有目录", dir.string());
  return dir;
}

}  // namespace posix

bool acquireInstanceLock() {
  auto dir = posix::instanceDir();
  if (!dir) return true;
  const auto path = *dir / posix::kLockName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // fd stays open: the lock lives as long as the process
  const bool held = errno == EWOULDBLOCK;
  ::close(fd);
  return !held;
}

bool instanceRunning() {
  auto dir = posix::instanceDir();
  if (!dir) return false;
  const auto path = *dir / posix::kLockName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared lock is refused only while an instance holds its exclusive one.
  // Ours is held for an instant: only a start in that very instant would take
  // it for a running instance.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace vt::platform
