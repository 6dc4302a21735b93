// What every system builds the same way from the file operations of its own layer.
#include <system_error>

#include "platform/platform.hpp"

namespace vt::platform {

Result<void> writeNewFile(const std::filesystem::path& path, std::string_view data, bool ownerOnly) {
  auto f = createNewFile(path, ownerOnly);
  if (!f) return std::unexpected(f.error());
  auto written = appendFile(*f, data);
  auto closed = closeFile(*f);
  if (written && closed) return {};
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!written && !closed) return fail(written.error().msg + "\n" + closed.error().msg);
  return std::unexpected(written ? closed.error() : written.error());
}

}  // namespace vt::platform
