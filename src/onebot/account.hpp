#pragma once
// One configured QQ account: its connection to NapCat with the reconnect
// loop, OneBot calls matched to their responses, its settings document and
// its status for the panel.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "onebot/broadcast_task.hpp"
#include "onebot/calls.hpp"
#include "onebot/frame.hpp"
#include "onebot/ws_client.hpp"
#include "settings/settings.hpp"

namespace vt {
struct sseHub;
}

namespace vt::onebot {

using namespace std::chrono_literals;

// What the panel lists and receives as the event "status".
struct AccountStatus {
  std::string id;
  std::string name;
  bool connected = false;
  int64_t selfId = 0;
  std::string nickname;
  std::string url;
  int64_t managedCount = 0;
  int64_t broadcastSentToday = 0;
  std::optional<Task> broadcastTask;
  static constexpr auto jsonFields() {
    using J = AccountStatus;
    using json::field;
    return std::tuple{field("id", &J::id),
                      field("name", &J::name),
                      field("connected", &J::connected),
                      field("selfId", &J::selfId),
                      field("nickname", &J::nickname),
                      field("url", &J::url),
                      field("managedCount", &J::managedCount),
                      field("broadcastSentToday", &J::broadcastSentToday),
                      field("broadcastTask", &J::broadcastTask)};
  }
};

// The connection's time limits; tests shorten them.
struct AccountTiming {
  Duration dialTimeout = 10s;
  Duration readLimit = 90s;
  Duration keepAlive = 30s;
  Duration loginInfoTimeout = 15s;
};

// Event tasks of one account that may run at once: past this the reader parks
// events (and stops reading while no call waits), so a burst waits in the
// kernel and in NapCat, or as compact frames, rather than as running tasks.
inline constexpr std::size_t kEventLimit = 64;

struct Account;
struct readerGate;
// Appends a call's params object (JSON) to the request being built.
using ParamsWriter = std::function<void(std::string& out)>;
// Runs one incoming event in a task of its own. The function object lives as
// long as the account, so a capturing lambda coroutine is safe here.
using EventHandler = std::function<asio::awaitable<void>(std::shared_ptr<Account>, Frame)>;

// Where every OneBot action goes instead of the connection when set: tests
// and benchmarks see (and answer) each action the program sends.
using CallHook =
    std::function<asio::awaitable<Result<json::OJson>>(Account&, std::string action, json::OJson params, Duration limit)>;

// What an account needs from the process.
struct AccountDeps {
  asio::any_io_executor ex;
  std::filesystem::path dataDir;
  sseHub* hub = nullptr;  // status events; none in some tests
};

struct Account : std::enable_shared_from_this<Account> {
  // Fixed at creation.
  std::string id;
  std::string name;  // the id when the configured name is empty; the log tag
  std::string url;
  std::string token;
  std::filesystem::path settingsPath;
  std::filesystem::path statsPath;
  asio::any_io_executor ex;
  sseHub* hub = nullptr;
  // The account's tasks: the connection loop and what it starts, every event,
  // and the features' work for this account. Cancelled by an orderly stop.
  TaskGroup tasks;
  // Set before the connection task starts, read-only afterwards.
  AccountTiming timing;
  EventHandler onEvent;  // empty: events are dropped
  CallHook callHook;     // empty: actions go to NapCat
  std::atomic<bool> started{false};
  // Event tasks running, and calls waiting for their answer (which only the
  // reader can bring). Past kEventLimit running tasks the reader parks further
  // events in arrival order (a frame is a fraction of a waiting task), and it
  // stops reading only while no call waits, so answers are never held up.
  std::atomic<std::size_t> eventsRunning{0};
  std::atomic<std::size_t> callsWaiting{0};
  std::shared_ptr<readerGate> gate;  // wakes a paused reader
  std::deque<Frame> parked;          // the reader's strand only

  // Lets one settings update run at a time; taken before mu.
  std::mutex saveMu;
  // Guards everything below. Held for short sections only, never across a wait.
  mutable std::mutex mu;
  std::shared_ptr<const Settings> settings;  // replaced whole, never changed in place
  Stats stats;
  std::optional<Task> task;
  std::shared_ptr<wsConn> ws;
  bool connected = false;
  int64_t selfID = 0;
  std::string nickname;
  pendingCalls pending;
  MonoTime downSince;     // when the connection was last lost; the creation time at start
  bool stopping = false;  // an orderly stop is under way: no reconnect

  // The connection loop; returns only when the account is stopped.
  asio::awaitable<void> run();
  // The orderly stop: no reconnect, every task of the account cancelled, the
  // open connection closed with a close frame.
  asio::awaitable<void> shutdown();
  // Whether a connection is open, and the QQ number (0 until known).
  bool isConnected() const;
  int64_t selfId() const;
  struct connectionState {
    bool connected = false;
    MonoTime downSince;
    int64_t selfID = 0;
  };
  connectionState connection() const;
  // A OneBot action; the response's "data" or the failure text. params is a
  // JSON object, or null for none.
  asio::awaitable<Result<json::OJson>> call(std::string action, json::OJson params, Duration timeout);
  // The same with the params object written straight into the request by write
  // (sizeHint: about how many bytes it writes): a large value is held once only.
  asio::awaitable<Result<json::OJson>> callWith(std::string action, const ParamsWriter& write, std::size_t sizeHint,
                                                Duration timeout);
  asio::awaitable<Result<json::OJson>> callNapCat(std::string action, const ParamsWriter& write,
                                                  std::size_t sizeHint, Duration timeout);
  asio::awaitable<Result<void>> sendGroup(int64_t group, std::string text);

  std::shared_ptr<const Settings> getSettings() const;
  // change gets the current document and builds a new one; it is saved, then installed.
  Result<std::shared_ptr<const Settings>> updateSettings(const std::function<Result<Settings>(const Settings&)>& change);
  Result<void> setSettings(std::shared_ptr<const Settings> s);

  AccountStatus status() const;
  void emitStatus() const;

  // Internals of the connection, kept visible for the tests.
  asio::awaitable<void> serve(std::shared_ptr<wsConn> conn);
  asio::awaitable<void> readLoop(std::shared_ptr<wsConn> conn);
  asio::awaitable<void> keepAlive(std::shared_ptr<wsConn> conn);
  asio::awaitable<void> loginInfo();
  // An event's task runs on events (the reader's strand).
  void handleMessage(std::string_view text, const asio::any_io_executor& events);
  // Starts parked events while fewer than kEventLimit tasks run.
  void startParked(const asio::any_io_executor& events);
  // Whether the reader must wait before it reads on, and its wake-up.
  bool readerMustWait() const;
  void wakeReader();
};

// Loads the account's settings (defaults for a missing file, defaults and a
// log line for a broken one), its broadcast counter and its activity statistics.
std::shared_ptr<Account> newAccount(const AccountDeps& deps, std::string id, std::string name, std::string url,
                                    std::string token);

// Starts the account's connection loop in its task group, at most once in the account's life.
bool startAccount(const std::shared_ptr<Account>& acc);

// The address dialled: url with the query parameter "access_token" set to the
// token (keys re-encoded in sorted order); url unchanged without a token.
Result<std::string> dialAddress(std::string_view url, std::string_view token);


}  // namespace vt::onebot
