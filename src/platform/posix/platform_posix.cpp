#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "platform/posix/text_box.hpp"

namespace vt::platform {

std::optional<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto resolved = std::filesystem::canonical(p, ec);
  return ec ? p : resolved;
}

void showFatal(std::string_view title, std::string_view text) {
  // Logged first: the dialog waits for a click that may never come.
  posix::textBox(title, text, kBoxError);
  if (hasDisplay()) posix::dialogBox(title, text, kBoxError);
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::optional<std::time_t> fromLocalTime(std::tm local) {
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

std::string errorText(int code) { return std::strerror(code); }

Result<void> writeNewFile(const std::filesystem::path& path, std::string_view data, bool ownerOnly) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0644);
  if (fd < 0) return failf("创建 {} 失败：{}", path.string(), errorText(errno));
  std::string writeErr;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      writeErr = fmt::format("写入 {} 失败：{}", path.string(), errorText(errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (writeErr.empty() && ::fsync(fd) != 0)
    writeErr = fmt::format("写入 {} 失败：{}", path.string(), errorText(errno));
  std::string closeErr;
  if (::close(fd) != 0) closeErr = fmt::format("关闭 {} 失败：{}", path.string(), errorText(errno));
  if (writeErr.empty() && closeErr.empty()) return {};
  ::unlink(path.c_str());
  if (!writeErr.empty() && !closeErr.empty()) return fail(writeErr + "\n" + closeErr);
  return fail(writeErr.empty() ? closeErr : writeErr);
}

Result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return failf("重命名 {} 为 {} 失败：{}", from.string(), to.string(), errorText(errno));
  auto dir = to.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // best effort: some file systems refuse fsync on folders
    ::close(dfd);
  }
  return {};
}

}  // namespace vt::platform
