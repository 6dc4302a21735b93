#pragma once
// The operating-system layer. Nothing outside src/platform/ includes an OS header.
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <chrono>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vt::platform {

// Path of the running executable with symbolic links resolved where possible.
std::optional<std::filesystem::path> executablePath();

// The start error shown to the user (a dialog where one can be shown, else standard error).
void showFatal(std::string_view title, std::string_view text);

// Broken-down local time in the machine's zone.
std::tm localTime(std::time_t t);
// The moment a local date and time names (tm_isdst left to the zone's rules);
// nullopt when the system cannot represent it.
std::optional<std::time_t> fromLocalTime(std::tm local);

// Creates path exclusively (fails if it exists), writes data, flushes it to the
// disk and closes it. ownerOnly makes the file readable by the user alone.
// On failure the file is removed and the error (or both errors joined) returned.
Result<void> writeNewFile(const std::filesystem::path& path, std::string_view data, bool ownerOnly);

// Renames from over to (replacing it) and flushes the folder so the rename survives a power loss.
Result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// A file written piece by piece: created exclusively by createNewFile, then
// flushed to the disk and closed by closeFile. One that goes without
// closeFile is closed unflushed (its file stays; the owner removes it).
struct NewFile {
  std::filesystem::path path;
  long long handle = -1;
  NewFile() = default;
  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&& o) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();
};
Result<NewFile> createNewFile(const std::filesystem::path& path, bool ownerOnly);
Result<void> appendFile(NewFile& f, std::string_view data);
// Flushes the file to the disk and closes it; both errors joined when both fail.
Result<void> closeFile(NewFile& f);

// Renames from to to, failing when to exists already, and flushes the folder.
Result<void> renameNew(const std::filesystem::path& from, const std::filesystem::path& to);

// Text of the last system error for an error code value.
std::string errorText(int code);

// The user's own data protection: what protectData seals, only unprotectData
// run by the same user on the same machine opens again. The sealed bytes are
// binary. POSIX: AES-256-GCM under a key file of the user's own (made on first
// use, mode 0600) in $XDG_CONFIG_HOME/vantorel, else ~/.config/vantorel, so the
// key never travels with the data folder.
Result<std::string> protectData(std::string_view plain);
Result<std::string> unprotectData(std::string_view sealed);

}  // namespace vt::platform

namespace vt::platform {

// A started child process (tests, the restart and the browser window use it).
struct Process {
  long pid = 0;
  // Asks the process to stop (terminate request), then waits up to grace and kills it.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  // Sends the interrupt request without waiting.
  void interrupt();
  // Waits for the process to end; nullopt when it still runs after timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  std::optional<int> exitCode;
};

struct ProcessSpec {
  std::filesystem::path exe;
  std::vector<std::string> args;
  std::filesystem::path cwd;                                 // empty: inherit
  std::vector<std::pair<std::string, std::string>> env;      // added to (or replacing in) the environment
  std::filesystem::path stdoutFile;                          // empty: inherit
  std::filesystem::path stderrFile;                          // empty: inherit
};

Result<Process> startProcess(const ProcessSpec& spec);

}  // namespace vt::platform
