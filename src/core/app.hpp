#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/config.hpp"
#include "panel/sse_hub.hpp"

namespace vt {

namespace asio = boost::asio;

namespace onebot {
struct Account;
}

struct CommandLine {
  bool background = false;
  bool restarted = false;
  std::optional<std::string> key;  // "/key=" value; the last one wins
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

// The root folder: beside the executable, or the working folder when the
// program runs from a build tree (a developer's run).
std::filesystem::path findRoot();
bool isBuildTree(const std::filesystem::path& exeDir);

// "http://host:port/go?k=key" with wildcard hosts shown as 127.0.0.1.
std::string buildPanelURL(const std::string& host, int64_t port, const std::string& key);
// "host:port", the host bracketed when it holds ":".
std::string hostPort(const std::string& host, int64_t port);

// Process-wide state: set during start, read-only afterwards.
struct App {
  asio::io_context io;
  std::filesystem::path rootDir;
  std::filesystem::path dataDir;
  std::string panelKey;
  std::string panelURL;
  Config config;
  CommandLine args;
  // Status events to every open panel.
  panel::sseHub hub;
  // The accounts in configuration order, and the same by account id.
  std::vector<std::shared_ptr<onebot::Account>> accountList;
  std::map<std::string, std::shared_ptr<onebot::Account>> accountIndex;
  // Run on an orderly stop before the process exits (activity flush).
  std::vector<std::function<void()>> stopHooks;
};

struct ListenOptions {
  int retries = 40;
  std::chrono::milliseconds retryDelay{250};
};

// Opens the panel's listening socket with the retry and the fallback to a
// system-picked port (saved back into config.json). Fails with the start-error text.
Result<asio::ip::tcp::acceptor> listenPanel(App& app, bool restarted, ListenOptions opt = {});

// The whole start sequence; returns the exit code.
int runApp(int argc, char** argv);

}  // namespace vt
