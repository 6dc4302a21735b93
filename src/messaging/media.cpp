#include "messaging/media.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <system_error>

#include <boost/url/parse.hpp>

#include "core/blocking.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/timer.hpp"
#include "core/token.hpp"
#include "platform/platform.hpp"
#include "settings/media_ref.hpp"

namespace vt::messaging {

using namespace std::chrono_literals;

namespace {

constexpr Duration kCleanInterval = 6h;
constexpr auto kUploadLife = std::chrono::seconds(604'800);
// A multiple of 3, so chunk encodings join into the encoding of the whole file.
constexpr std::size_t kEncodeChunk = 3u << 20;

struct MediaType {
  std::string_view contentType;
  std::string_view ext;
};
constexpr std::array<MediaType, 4> kMediaTypes{{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"video/mp4", "mp4"},
    {"video/webm", "webm"},
}};

std::tm localNow() { return platform::localTime(WallClock::to_time_t(now())); }

// The file's bytes as "base64://…", read and encoded in chunks so that no more
// than the file's encoding and one chunk are held at once.
Result<std::string> inlineFile(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return failf("读取 {} 失败：{}", path.string(), ec.message());
  if (size > kRemoteMediaLimit) return fail(ErrKind::tooLarge, "NapCat 不在本机时，附件不能超过 30MB");
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("无法打开 {}", path.string());

  constexpr std::string_view prefix = "base64://";
  std::string out;
  out.reserve(prefix.size() + (size + 2) / 3 * 4);
  out += prefix;
  // Room for one byte more than the file held, so growth shows in the first read.
  std::string chunk(std::min<std::uint64_t>(kEncodeChunk, (size / 3 + 1) * 3), '\0');
  std::uint64_t total = 0;
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    total += n;
    // The file may have grown since its size was read.
    if (total > kRemoteMediaLimit) return fail(ErrKind::tooLarge, "NapCat 不在本机时，附件不能超过 30MB");
    if (n > 0) out += base64Encode(std::string_view(chunk.data(), n));
    if (in.bad()) return failf("读取 {} 失败", path.string());
    if (!in) break;  // end of file: only the last read came up short
  }
  return out;
}

std::string escapeCQ(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case ',': out += "&#44;"; break;
      case '[': out += "&#91;"; break;
      case ']': out += "&#93;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

bool isVideoRef(std::string_view ref) { return text::hasSuffix(ref, ".mp4") || text::hasSuffix(ref, ".webm"); }

std::string_view mediaContentType(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = fileName.substr(dot + 1);
  for (const auto& m : kMediaTypes)
    if (m.ext == ext) return m.contentType;
  return {};
}

mediaUpload::~mediaUpload() {
  if (finished || file.path.empty()) return;
  const fs::path tmp = file.path;
  file = platform::NewFile{};  // closed before it goes
  std::error_code ec;
  fs::remove(tmp, ec);  // a leftover cannot be named by any reference, so it never reaches a message
}

namespace {
constexpr std::string_view kUploadPrefix = "upload-", kUploadTail = ".part";
}  // namespace

void removeUploadLeftovers(const fs::path& dataDir) {
  std::error_code ec;
  for (fs::directory_iterator it(dataDir / "media", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kUploadPrefix) || !name.ends_with(kUploadTail)) continue;
    std::error_code e;
    fs::remove(it->path(), e);  // one that cannot go now is tried again at the next start
  }
}

Result<std::unique_ptr<mediaUpload>> beginUpload(const fs::path& dataDir, std::string_view contentType) {
  const std::string type = text::trim(contentType.substr(0, contentType.find(';')));
  const auto hit =
      std::find_if(kMediaTypes.begin(), kMediaTypes.end(), [&](const MediaType& m) { return m.contentType == type; });
  if (hit == kMediaTypes.end()) return fail(ErrKind::badInput, "只支持 PNG、JPG 图片和 MP4、WebM 视频");

  auto u = std::make_unique<mediaUpload>();
  u->dir = dataDir / "media";
  u->ext = hit->ext;
  std::error_code ec;
  fs::create_directories(u->dir, ec);
  if (ec) return failf("创建 {} 失败：{}", u->dir.string(), ec.message());
  // ".part" keeps it outside the reference pattern: never served, sent or cleaned as an upload.
  auto f = platform::createNewFile(u->dir / (std::string(kUploadPrefix) + randToken(9) + std::string(kUploadTail)), false);
  if (!f) return std::unexpected(f.error());
  u->file = std::move(*f);
  return u;
}

Result<void> writeUpload(mediaUpload& u, std::string_view bytes) {
  if (auto w = platform::appendFile(u.file, bytes); !w) return w;
  u.size += bytes.size();
  return {};
}

Result<std::string> finishUpload(mediaUpload& u) {
  if (u.size == 0) return fail(ErrKind::badInput, "文件是空的");
  if (auto c = platform::closeFile(u.file); !c) return std::unexpected(c.error());
  const std::tm t = localNow();
  std::string name = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{}.{}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                 t.tm_hour, t.tm_min, t.tm_sec, randToken(6), u.ext);
  if (auto r = platform::renameNew(u.file.path, u.dir / name); !r) return std::unexpected(r.error());
  u.finished = true;
  return name;
}

Result<std::string> saveMedia(const fs::path& dataDir, std::string_view contentType, std::string_view bytes) {
  auto u = beginUpload(dataDir, contentType);
  if (!u) return std::unexpected(u.error());
  if (auto w = writeUpload(**u, bytes); !w) return std::unexpected(w.error());
  return finishUpload(**u);
}

Result<fs::path> mediaPath(const fs::path& dataDir, std::string_view ref) {
  if (!isValidMediaRef(ref)) return fail(ErrKind::badInput, "附件编号无效");
  constexpr std::string_view lib = "lib/";
  const fs::path path = text::hasPrefix(ref, lib) ? dataDir / "library" / std::string(ref.substr(lib.size()))
                                                  : dataDir / "media" / std::string(ref);
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return fail(ErrKind::notFound, "附件不存在或已过期，请重新截屏 / 录屏");
  return path;
}

bool napcatLocal(std::string_view accountURL) {
  auto u = boost::urls::parse_uri(accountURL);
  if (!u) return false;
  switch (u->host_type()) {
    case boost::urls::host_type::name: return u->encoded_host() == "localhost";
    case boost::urls::host_type::ipv4: return u->host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: return u->host_ipv6_address().is_loopback();
    default: return false;
  }
}

Result<std::string> mediaSource(const fs::path& dataDir, bool local, std::string_view ref, bool asURL) {
  auto path = mediaPath(dataDir, ref);
  if (!path) return std::unexpected(path.error());
  if (!local) return inlineFile(*path);

  std::error_code ec;
  const fs::path abs = fs::absolute(*path, ec);
  if (ec) return failf("无法确定 {} 的完整路径：{}", path->string(), ec.message());
  std::string s = abs.string();
  if (!asURL) return s;
  std::replace(s.begin(), s.end(), '\\', '/');
  // A POSIX path brings its own leading slash: file:///tmp/x.png, not file:////tmp/x.png.
  if (s.starts_with('/')) s.erase(0, 1);
  return "file:///" + s;
}

Result<std::string> mediaCQ(const fs::path& dataDir, bool local, std::string_view ref) {
  auto src = mediaSource(dataDir, local, ref, true);
  if (!src) return std::unexpected(src.error());
  return fmt::format("[CQ:{},file={}]", isVideoRef(ref) ? "video" : "image", escapeCQ(*src));
}

std::string fileName(std::string_view ref, std::string_view title) {
  std::string ext;
  const auto dot = ref.rfind('.');
  const auto sep = ref.find_last_of("/\\");
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) ext = ref.substr(dot);

  // Names the group's file list or a downloading system would refuse. Every
  // byte removed is ASCII, so multi-byte characters pass through whole.
  constexpr std::string_view forbidden = "\\/:*?\"<>|";
  std::string kept;
  for (const char c : title) {
    if (static_cast<unsigned char>(c) < 32 || forbidden.find(c) != std::string_view::npos) continue;
    kept += c;
  }
  std::string base = text::trim(kept);
  if (base.empty()) {
    const std::tm t = localNow();
    base = fmt::format("{}-{:04}{:02}{:02}-{:02}{:02}", isVideoRef(ref) ? "录屏" : "截图", t.tm_year + 1900,
                       t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
  }
  return text::cut(base, 60) + ext;
}

Result<bcParts> broadcastParts(const fs::path& dataDir, bool local, std::string_view text, std::string_view ref,
                               bool asFile, std::string_view title) {
  const std::string msg = text::trim(text);
  if (ref.empty()) {
    if (msg.empty()) return fail(ErrKind::badInput, "消息不能为空");
    return bcParts{{.Msg = msg}};
  }
  bcParts parts;
  if (asFile) {
    auto src = mediaSource(dataDir, local, ref, false);
    if (!src) return std::unexpected(src.error());
    if (!msg.empty()) parts.push_back({.Msg = msg});
    parts.push_back({.File = std::move(*src), .Name = fileName(ref, title)});
    return parts;
  }
  auto cq = mediaCQ(dataDir, local, ref);
  if (!cq) return std::unexpected(cq.error());
  if (msg.empty()) {
    parts.push_back({.Msg = std::move(*cq)});
  } else if (isVideoRef(ref)) {
    // A video goes out as a message of its own.
    parts.push_back({.Msg = msg});
    parts.push_back({.Msg = std::move(*cq)});
  } else {
    parts.push_back({.Msg = msg + "\n" + *cq});
  }
  return parts;
}

void cleanMedia(const fs::path& dataDir) {
  const auto cutoff = now() - kUploadLife;
  std::error_code ec;
  fs::directory_iterator it(dataDir / "media", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& entry = *it;
    std::error_code e;
    if (entry.is_directory(e)) continue;
    // Only upload names: a file name has no "/", so the reference check is the upload-name check.
    if (!isValidMediaRef(entry.path().filename().string())) continue;
    const auto mtime = entry.last_write_time(e);
    if (e) continue;
    if (std::chrono::file_clock::to_sys(mtime) >= cutoff) continue;
    fs::remove(entry.path(), e);  // a file that cannot go now is tried again on the next run
  }
}

boost::asio::awaitable<void> runMediaCleaner(fs::path dataDir, boost::asio::any_io_executor blocking) {
  for (;;) {
    // Made outside the co_await: g++ 12 destroys a temporary lambda argument
    // inside a co_await expression twice.
    auto clean = offload(blocking, [dataDir] { cleanMedia(dataDir); });
    co_await std::move(clean);
    auto woke = co_await pause(kCleanInterval);
    if (!woke) co_return;  // cancelled
  }
}

}  // namespace vt::messaging
