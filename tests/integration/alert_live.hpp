#pragma once
// Accounts of this process connected to the OneBot simulator, for the guard
// features that cross the network (offline alert, blacklist sweep, leads)
// driven directly instead of through the program's own timers.
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.hpp"
#include "onebot/account.hpp"
#include "sim.hpp"

namespace vt::test {

struct LiveAccounts {
  Sim sim;
  TempDir dir;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::shared_ptr<onebot::Account>> accounts;
  std::vector<std::string> lines;
  std::mutex linesMu;
  std::thread thread;

  // One account per simulated one, named names[i] with id "a", "b", ...;
  // accounts beyond the simulator's point at a closed port.
  LiveAccounts(SimOptions opt, const std::vector<std::string>& names) : sim(std::move(opt)) {
    setLogObserver([this](const std::string& l) {
      std::lock_guard lock(linesMu);
      lines.push_back(l);
    });
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string url = i < sim.endpoints.size() ? sim.url(i) : "ws://127.0.0.1:" + std::to_string(freePort());
      accounts.push_back(
          onebot::newAccount({io.get_executor(), dir.path, nullptr}, std::string(1, char('a' + i)), names[i], url, ""));
    }
    thread = std::thread([this] { io.run(); });
  }
  ~LiveAccounts() {
    setLogObserver(nullptr);
    work.reset();
    io.stop();
    thread.join();
  }

  // Starts the account's connection and waits until it is up with its QQ number known.
  bool connect(std::size_t i) {
    onebot::startAccount(accounts[i]);
    return waitUntil([&] {
      std::lock_guard lock(accounts[i]->mu);
      return accounts[i]->connected && accounts[i]->selfID != 0;
    });
  }

  void setManaged(std::size_t i, std::vector<int64_t> groups) {
    auto r = accounts[i]->updateSettings([&](const Settings& s) -> Result<Settings> {
      Settings n = cloneSettings(s);
      n.managedGroups = groups;
      return n;
    });
    if (!r) throw std::runtime_error(r.error().msg);
  }

  // Runs a task on the accounts' io_context and waits for it.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(linesMu);
    return lines;
  }
  bool logged(std::string_view text) {
    for (const auto& l : logLines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// The real program with one account per simulated one: ids "a", "b", ...
// named names[i]; the panel on a free port.
inline void configureProgram(ProgramRun& run, const Sim& sim, const std::vector<std::string>& names) {
  json::OJson accounts = json::OJson::array();
  for (std::size_t i = 0; i < names.size(); ++i)
    accounts.push_back({{"id", std::string(1, char('a' + i))}, {"name", names[i]}, {"url", sim.url(i)}});
  run.writeConfig(json::OJson{{"panel", {{"port", freePort()}, {"password", "pw"}}}, {"accounts", accounts}}.dump());
}

// A file of the program's data folder, written before it starts.
inline void writeData(ProgramRun& run, const std::string& name, std::string_view text) {
  std::filesystem::create_directories(run.root.path / "data");
  writeText(run.root.path / "data" / name, text);
}

}  // namespace vt::test
