#pragma once
// The installer's command line and the folders it works on.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vt::setup {

struct Options {
  bool silent = false;     // "/S": no message at all, every question takes its silent answer
  bool uninstall = false;  // "/uninstall" first, or started as the uninstaller
  std::optional<std::filesystem::path> dir;  // "/D=<folder>", quotes around it removed; the last one wins
};

// args: the arguments after the program's name; self: the running file.
Options parseArgs(const std::vector<std::string>& args, const std::filesystem::path& self);

// Where to install: the folder asked for (made absolute), else the installed
// one (an update stays where its settings and data are), else the user's
// programs folder. Empty when none is known.
std::filesystem::path installDir(const Options& o, const std::optional<std::string>& recorded);

// Where to uninstall from: the installed folder, else the folder of the
// uninstaller that runs. Empty when neither is known: a setup started with
// "/uninstall" from a download folder must not take that folder for the install.
std::filesystem::path uninstallDir(const std::optional<std::string>& recorded, const std::filesystem::path& self);

}  // namespace vt::setup
