#pragma once
// The installer: installs, updates and uninstalls the program for the current
// user, without administrator rights.
#include <filesystem>
#include <string_view>

#include "setup/options.hpp"

namespace vt::setup {

inline constexpr std::string_view kVersion = "1.0.0";
// The install record (the list of installed programs).
inline constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZEVK";

// What the installer carries: the program as one gzip stream, and its icon file.
struct Carried {
  std::string_view programGz;
  std::string_view icon;
};
// Defined by the installer's build, which assembles them into it.
Carried carried();

// Each returns the exit code. self: the running installer's file.
int install(const Options& o, const Carried& c, const std::filesystem::path& self);
int uninstall(const Options& o, const std::filesystem::path& self);

// Asks a running program to quit, and waits a little for it to end.
void stopRunning();

// The command line decides: uninstall or install.
int run(int argc, char** argv, const Carried& c);

}  // namespace vt::setup
