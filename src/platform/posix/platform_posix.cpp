/*
 * Holds the POSIX side of the platform layer: locating the running executable, fatal messages,
 * local-time conversion, error text, and durable file writing. A NewFile owns a descriptor from
 * createNewFile through appendFile to closeFile, which syncs and closes it. replaceFile and
 * renameNew then move a finished file into place and sync its folder so the new name is flushed
 * where the file system allows.
 */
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
  // If canonical fails, the unresolved link target is still returned.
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
  // -1 lets mktime decide whether daylight saving applies on that date.
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

std::string errorText(int code) { return std::strerror(code); }

// The moved-from object is left with -1, so its destructor closes nothing.
NewFile::NewFile(NewFile&& o) noexcept : path(std::move(o.path)), handle(o.handle) { o.handle = -1; }
NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    if (handle >= 0) ::close(static_cast<int>(handle));
    path = std::move(o.path);
    handle = o.handle;
    o.handle = -1;
  }
  return *this;
}
NewFile::~NewFile() {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

Result<NewFile> createNewFile(const std::filesystem::path& path, bool ownerOnly) {
  // O_EXCL makes this fail when the path already exists, so an existing file is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0644);
  if (fd < 0) return failf("创建 {} 失败：{}", path.string(), errorText(errno));
  NewFile f;
  f.path = path;
  f.handle = fd;
  return f;
}

Result<void> appendFile(NewFile& f, std::string_view data) {
  std::size_t done = 0;
  // write may accept only part of the buffer, so the loop resumes at done; an interrupted call is
  // retried.
  while (done < data.size()) {
    const ssize_t n = ::write(static_cast<int>(f.handle), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("写入 {} 失败：{}", f.path.string(), errorText(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> closeFile(NewFile& f) {
  const int fd = static_cast<int>(f.handle);
  // The handle is cleared first, so the destructor will not close it a second time, whatever the
  // outcome.
  f.handle = -1;
  std::string syncErr, closeErr;
  if (::fsync(fd) != 0) syncErr = fmt::format("写入 {} 失败：{}", f.path.string(), errorText(errno));
  if (::close(fd) != 0) closeErr = fmt::format("关闭 {} 失败：{}", f.path.string(), errorText(errno));
  if (syncErr.empty() && closeErr.empty()) return {};
  // When both steps fail, both messages are reported, joined by a newline.
  if (!syncErr.empty() && !closeErr.empty()) return fail(syncErr + "\n" + closeErr);
  return fail(syncErr.empty() ? closeErr : syncErr);
}

namespace {
void syncFolder(const std::filesystem::path& file) {
  auto dir = file.parent_path();
  // A bare file name lives in the current folder.
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // best effort: some file systems refuse fsync on folders
    ::close(dfd);
  }
}
}  // namespace

Result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return failf("重命名 {} 为 {} 失败：{}", from.string(), to.string(), errorText(errno));
  syncFolder(to);
  return {};
}

Result<void> renameNew(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE fails with EEXIST instead of replacing an existing target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS)
      return failf("重命名 {} 为 {} 失败：{}", from.string(), to.string(), errorText(errno));
    // A file system without the no-replace rename: a hard link refuses an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0)
      return failf("重命名 {} 为 {} 失败：{}", from.string(), to.string(), errorText(errno));
    ::unlink(from.c_str());
  }
  syncFolder(to);
  return {};
}

}  // namespace vt::platform
