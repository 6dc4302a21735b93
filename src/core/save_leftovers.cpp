/*
 * Recognizes saveJSON's temporary-file names and deletes the matching regular files directly
 * inside one directory, counting the deletions.
 */
#include "core/save_leftovers.hpp"

#include <system_error>

namespace vt {

bool isSaveLeftover(std::string_view name) {
  constexpr std::string_view kTail = ".tmp";
  constexpr std::string_view kJSON = ".json.";
  if (!name.ends_with(kTail)) return false;
  name.remove_suffix(kTail.size());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view digits = name.substr(dot + 1);
  // At most 10 digits, the most that r % 10000000000 in saveJSON can produce.
  if (digits.empty() || digits.size() > 10) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  const std::string_view target = name.substr(0, dot + 1);  // "<file>.json."
  // Example: "a.json.123.tmp" leaves target "a.json.", longer than ".json." and ending with it, so
  // true; ".json.5.tmp" leaves exactly ".json." and is rejected.
  return target.size() > kJSON.size() && target.ends_with(kJSON);
}

int removeSaveLeftovers(const std::filesystem::path& dir) {
  int removed = 0;
  std::error_code ec;
  // A directory error ends the scan; an entry's own error only skips that entry or leaves it in
  // place.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc) || !isSaveLeftover(it->path().filename().string())) continue;
    if (std::filesystem::remove(it->path(), fileEc)) ++removed;
  }
  return removed;
}

}  // namespace vt
