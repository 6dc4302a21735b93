#include "setup/files.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/install.hpp"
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
  if (!platform::isLink(path) && fs::is_directory(fs::symlink_status(path, ec))) {
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) removeTree(it->path());
  }
  fs::remove(path, ec);
}

void removeAll(const fs::path& path) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(300ms);
    // Not fs::remove_all: where the C++ library knows no links (Windows) it would follow a
    // junction inside the tree and delete what it points to.
    removeTree(path);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return;
  }
}

std::string iconFile(std::string_view png, std::string_view name) {
  // An icon file already (it starts with its reserved word and type 1) stays as it is.
  if (!name.ends_with(".ico") || png.size() < 24 || png.starts_with(std::string_view("\0\0\1\0", 4)))
    return std::string(png);
  std::string out;
  const auto u16 = [&](unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8 & 0xff);
  };
  // Width and height from the PNG header (big-endian at 16 and 20); 256 and more are written as 0.
  const auto side = [&](std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<unsigned char>(png[i]);
    return static_cast<char>(v >= 256 ? 0 : v);
  };
  u16(0), u16(1), u16(1);  // reserved, an icon, one image
  out += side(16);
  out += side(20);
  out += '\0', out += '\0';  // no palette, reserved
  u16(1), u16(32);             // planes, bits per pixel
  const auto size = static_cast<std::uint32_t>(png.size());
  u16(size & 0xffff), u16(size >> 16);
  u16(22), u16(0);  // the image follows the one entry
  out += png;
  return out;
}

}  // namespace vt::setup
