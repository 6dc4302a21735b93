#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ai/compose.hpp"
#include "ai/memory.hpp"
#include "app/run.hpp"
#include "automation/dispatch.hpp"
#include "core/config.hpp"
#include "core/sse_hub.hpp"
#include "core/task.hpp"
#include "messaging/library.hpp"
#include "messaging/reminders.hpp"
#include "panel/program.hpp"
#include "settings/global.hpp"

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

// Everything the start sequence builds; set during start, read-only
// afterwards. Each part is handed what it needs from here.
struct App {
  // First: destroyed last, after every socket, timer and channel made on it.
  // The orderly stop leaves no handler behind that points into the rest.
  asio::io_context io;
  // Blocking work (AI exchanges, large file reads), never on the I/O threads.
  // Before the rest: its threads are joined only after everything below is gone.
  // An AI exchange may hold a thread for its whole 90 s, so there are a few.
  asio::thread_pool blocking{4};
  std::filesystem::path rootDir;
  std::filesystem::path dataDir;
  std::string panelKey;
  std::string panelURL;
  Config config;
  CommandLine args;
  // Status events to every open panel.
  sseHub hub;
  // The global document (blacklist, alert, AI settings).
  globalStore global;
  // The material library, shared by every account.
  messaging::libraryStore library;
  // The AI writer (settings from global, exchanges on the blocking pool), and
  // the texts it wrote recently, so timed texts do not repeat themselves.
  ai::aiComposer composer{&global, blocking.get_executor()};
  ai::aiMemory aiRecent;
  // The outcome of each reminder's last send, for the panel.
  messaging::reminderStatus remStatus;
  // The accounts in configuration order, and the same by account id.
  std::vector<std::shared_ptr<onebot::Account>> accountList;
  std::map<std::string, std::shared_ptr<onebot::Account>> accountIndex;
  // The group features of each account, in configuration order.
  std::vector<std::unique_ptr<automation::accountAuto>> autos;
  // The process's own tasks (offline alert, activity flushes), and the orderly stop's.
  TaskGroup tasks{""};
  TaskGroup stopTasks{""};
  std::atomic<bool> stopping{false};
  // What the panel sees of the program.
  panel::Program program;
};

// Within this the orderly stop has closed the connections, flushed and let the process end.
inline constexpr std::chrono::seconds kStopDeadline{5};

// The orderly stop: the panel stops accepting, every task is cancelled, every
// OneBot connection is closed with a close frame, the activity statistics are
// flushed (a failure is logged), and the io_context stops.
asio::awaitable<void> stopApp(App& app);
// Starts stopApp once (later calls do nothing) with a watchdog that ends the
// process if the stop has not finished within kStopDeadline.
void requestStop(App& app);

struct ListenOptions {
  int retries = 40;
  std::chrono::milliseconds retryDelay{250};
};

// Opens the panel's listening socket with the retry and the fallback to a
// system-picked port (saved back into config.json). Fails with the start-error text.
Result<asio::ip::tcp::acceptor> listenPanel(App& app, bool restarted, ListenOptions opt = {});

}  // namespace vt
