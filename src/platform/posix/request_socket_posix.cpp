// The hidden tray window's stand-in: a Unix-domain socket beside the instance
// lock. A request is its number in decimal, optionally ended by a newline.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "platform/posix/instance_dir.hpp"

namespace vt::platform {

namespace {

constexpr int kReadLimitMs = 1000;  // a client that says nothing holds the listener no longer than this

bool sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

Result<sockaddr_un> socketAddress(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return failf("路径过长：{}", p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool knownRequest(int r) { return r == kShowRequest || r == kQuitRequest; }

}  // namespace

bool sendRequest(int request) {
  auto dir = posix::instanceDir();
  if (!dir) return false;
  auto addr = socketAddress(*dir / posix::kSocketName);
  if (!addr) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool sent = false;
  // Only an instance of the same user is told anything.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 && sameUser(fd)) {
    const std::string msg = std::to_string(request) + "\n";
    sent = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
  }
  ::close(fd);
  return sent;
}

struct RequestListener {
  std::filesystem::path path;
  int listenFd = -1;
  int wakeFd = -1;
  ino_t inode = 0;
  std::function<void(int)> onRequest;
  std::thread thread;

  // One request from conn, or 0 for anything else; false when asked to stop.
  bool readRequest(int conn, int& request) {
    char buf[16];
    std::size_t have = 0;
    request = 0;
    for (;;) {
      pollfd fds[2] = {{conn, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      const int n = ::poll(fds, 2, kReadLimitMs);
      if (n < 0 && errno == EINTR) continue;
      if (fds[1].revents) return false;
      if (n <= 0) return true;
      const ssize_t got = ::read(conn, buf + have, sizeof buf - have);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) have += static_cast<std::size_t>(got);
      const bool ended = got <= 0 || std::memchr(buf, '\n', have) != nullptr || have == sizeof buf;
      if (!ended) continue;
      std::size_t len = have;
      if (len > 0 && buf[len - 1] == '\n') --len;
      int value = 0;
      auto [end, ec] = std::from_chars(buf, buf + len, value);
      if (ec == std::errc() && end == buf + len && knownRequest(value)) request = value;
      return true;
    }
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      const int conn = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      int request = 0;
      const bool go = !sameUser(conn) || readRequest(conn, request);
      ::close(conn);
      if (!go) return;
      if (request) onRequest(request);
    }
  }
};

void RequestListenerCloser::operator()(RequestListener* l) const {
  if (!l) return;
  if (l->thread.joinable()) {
    const uint64_t one = 1;
    (void)!::write(l->wakeFd, &one, sizeof one);
    l->thread.join();
  }
  // Removed only while it is still the socket made here.
  struct stat st{};
  if (::lstat(l->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == l->inode) ::unlink(l->path.c_str());
  if (l->listenFd >= 0) ::close(l->listenFd);
  if (l->wakeFd >= 0) ::close(l->wakeFd);
  delete l;
}

Result<RequestListenerPtr> listenRequests(std::function<void(int)> onRequest) {
  auto dir = posix::instanceDir();
  if (!dir) return std::unexpected(dir.error());
  RequestListenerPtr l(new RequestListener);
  l->path = *dir / posix::kSocketName;
  l->onRequest = std::move(onRequest);
  auto addr = socketAddress(l->path);
  if (!addr) return std::unexpected(addr.error());
  // The lock is ours, so whatever sits at the path is left from an instance that
  // ended (or was put there by someone): unlink never follows a link.
  struct stat st{};
  if (::lstat(l->path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return failf("{} 是一个目录", l->path.string());
    if (::unlink(l->path.c_str()) != 0) return failf("无法删除 {}：{}", l->path.string(), errorText(errno));
  }
  l->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  l->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (l->listenFd < 0 || l->wakeFd < 0) return failf("无法创建套接字：{}", errorText(errno));
  // The socket file takes this mode at bind on Linux; the chmod below covers the rest.
  (void)::fchmod(l->listenFd, 0600);
  // bind fails rather than follow a link that appeared meanwhile.
  if (::bind(l->listenFd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return failf("无法绑定 {}：{}", l->path.string(), errorText(errno));
  if (::lstat(l->path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return failf("无法绑定 {}", l->path.string());
  l->inode = st.st_ino;
  if (::chmod(l->path.c_str(), 0600) != 0 || ::listen(l->listenFd, 8) != 0)
    return failf("无法监听 {}：{}", l->path.string(), errorText(errno));
  l->thread = std::thread([raw = l.get()] { raw->serve(); });
  return l;
}

}  // namespace vt::platform
