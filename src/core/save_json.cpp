/*
 * Saves JSON by writing a randomly named temporary file beside the target and then replacing the
 * target with it; reads whole files, with errors that say what failed.
 */
#include "core/save_json.hpp"

#include <fstream>
#include <system_error>

#include "core/token.hpp"
#include "platform/platform.hpp"

namespace vt {

Result<void> saveJSON(const std::filesystem::path& path, const json::OJson& value, bool ownerOnly) {
  std::string text;
  try {
    text = json::dumpFile(value);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  uint64_t r = 0;
  randomBytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  auto tmp = path;
  // r % 10000000000 keeps at most 10 digits, e.g. "cfg.json.4821.tmp" for cfg.json, the shape
  // removeSaveLeftovers later recognizes.
  tmp += "." + std::to_string(r % 10000000000ULL) + ".tmp";
  if (auto w = platform::writeNewFile(tmp, text, ownerOnly); !w) return w;
  if (auto m = platform::replaceFile(tmp, path); !m) {
    std::error_code ec;
    // The removal's own error is ignored, so the replace error is what the caller gets.
    std::filesystem::remove(tmp, ec);
    return m;
  }
  return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return failf("{} 不存在", path.string());
  if (std::filesystem::is_directory(st)) return failf("{} 是一个文件夹", path.string());
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("无法打开 {}", path.string());
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() marks a failed read; reaching end of file only sets eof and fail, which is normal
    // here.
    if (in.bad()) return failf("读取 {} 失败", path.string());
    return data;
  } catch (const std::exception& e) {
    return failf("读取 {} 失败：{}", path.string(), e.what());
  }
}

}  // namespace vt
