/*
 * Reads the installer's switches and settles which folder an install or uninstall acts on.
 * parseArgs scans the arguments without regard to case. installDir and uninstallDir then choose
 * between the folder asked for, the recorded one and a fallback, returning an empty path when none
 * fits.
 */
#include "setup/options.hpp"

#include <string_view>

#include "platform/install.hpp"
#include "platform/u8path.hpp"

namespace vt::setup {

namespace fs = std::filesystem;

namespace {

// Only ASCII letters are folded.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != lower(prefix[i])) return false;
  return true;
}

bool equalsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && startsNoCase(a, b); }

// A recorded folder that is missing, empty or relative counts as none.
bool absoluteFolder(const std::optional<std::string>& p) { return p && !p->empty() && platform::u8path(*p).is_absolute(); }

}  // namespace

Options parseArgs(const std::vector<std::string>& args, const fs::path& self) {
  Options o;
  // A later "/D=" overwrites an earlier one, and unknown arguments are ignored.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (equalsNoCase(a, "/S")) {
      o.silent = true;
    } else if (startsNoCase(a, "/D=")) {
      a.remove_prefix(3);
      while (!a.empty() && a.front() == '"') a.remove_prefix(1);
      while (!a.empty() && a.back() == '"') a.remove_suffix(1);
      o.dir = platform::u8path(a);
    } else if (i == 0 && equalsNoCase(a, "/uninstall")) {
      o.uninstall = true;
    }
  }
  // A file named like the uninstaller also uninstalls, whatever its arguments.
  if (equalsNoCase(self.filename().string(), platform::installNames().uninstaller)) o.uninstall = true;
  return o;
}

fs::path installDir(const Options& o, const std::optional<std::string>& recorded) {
  if (o.dir) {
    // A relative folder would depend on where the installer was started, and the
    // record of it on where the uninstaller is.
    if (o.dir->empty()) return {};
    std::error_code ec;
    // The path is resolved against the current folder and normalised.
    fs::path dir = fs::absolute(*o.dir, ec).lexically_normal();
    if (ec) return {};
    // A trailing separator is dropped, so "C:\Apps\" becomes "C:\Apps", while a bare root stays as
    // it is.
    if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
    return dir;
  }
  if (absoluteFolder(recorded)) return platform::u8path(*recorded);
  const auto base = platform::userProgramsFolder();
  return base.empty() ? base : base / platform::installNames().folder;
}

fs::path uninstallDir(const std::optional<std::string>& recorded, const fs::path& self) {
  if (absoluteFolder(recorded)) return platform::u8path(*recorded);
  // Only an absolute path to the running file is trusted as the install folder.
  if (equalsNoCase(self.filename().string(), platform::installNames().uninstaller) && self.is_absolute())
    return self.parent_path();
  return {};
}

}  // namespace vt::setup
