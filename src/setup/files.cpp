#include "setup/files.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/platform.hpp"

namespace vt::setup {

namespace fs = std::filesystem;

Result<void> writeFile(const fs::path& path, std::string_view content, bool executable) {
  fs::path tmp = path;
  tmp += ".new";
  std::error_code ec;
  fs::remove(tmp, ec);  // one left behind by an earlier run that failed
  if (auto r = platform::writeNewFile(tmp, content, false); !r) return r;
  Result<void> r;
  if (executable) {
    using p = fs::perms;
    fs::permissions(tmp, p::owner_all | p::group_read | p::group_exec | p::others_read | p::others_exec,
                    fs::perm_options::replace, ec);
    if (ec) r = failf("修改 {} 的权限失败：{}", tmp.string(), ec.message());
  }
  if (r) r = platform::replaceFile(tmp, path);
  if (!r) fs::remove(tmp, ec);
  return r;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad() || out.bad()) return std::nullopt;
  return std::move(out).str();
}

void removeTree(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) removeTree(it->path());
  }
  fs::remove(path, ec);
}

void removeAll(const fs::path& path) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(300ms);
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec) return;
    removeTree(path);
    if (!fs::exists(fs::symlink_status(path, ec))) return;
  }
}

}  // namespace vt::setup
