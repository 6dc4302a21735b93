#pragma once
// Helpers shared by integration tests: temporary root folders with the real
// program in them, child processes, a small HTTP client and polling with a limit.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <mutex>

#include "core/log.hpp"
#include "platform/platform.hpp"

namespace vt::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Folder of the build tree and of the sources (set by CMake).
fs::path binaryDir();
fs::path sourceDir();

// A fresh folder under the system's temporary folder, removed on destruction.
struct TempDir {
  fs::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

std::string readText(const fs::path& p);
void writeText(const fs::path& p, std::string_view text);

// Polls cond every 10 ms until it holds or the limit passes.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s);

// A TCP port that was free a moment ago on 127.0.0.1.
int freePort();

// The real program copied into a temporary root folder.
struct ProgramRun {
  TempDir root;
  platform::Process proc;
  fs::path stdoutPath() const { return root.path / "stdout.log"; }
  fs::path stderrPath() const { return root.path / "stderr.log"; }
  ProgramRun();  // copies build/vantorel into root
  ~ProgramRun();
  void writeConfig(std::string_view json) { writeText(root.path / "config.json", json); }
  void start(std::vector<std::string> args = {}, std::vector<std::pair<std::string, std::string>> env = {});
  std::string out() const { return readText(stdoutPath()); }
  std::string err() const { return readText(stderrPath()); }
  // Waits until standard output holds text.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds limit = 10s) const;
  // Waits for the process to end; nullopt if it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds limit = 10s) { return proc.wait(limit); }
};

// Log lines without the time, "[tag] message".
struct logCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  logCapture() {
    setLogObserver([this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line.size() > 9 ? line.substr(9) : line);
    });
  }
  ~logCapture() { setLogObserver(nullptr); }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
  void clear() {
    std::lock_guard lock(mu);
    lines.clear();
  }
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request on a new connection; status 0 when the connection failed.
HttpResponse httpRequest(const std::string& host, int port, const std::string& method, const std::string& target,
                         const std::string& body = {}, const std::map<std::string, std::string>& headers = {});

}  // namespace vt::test
