#pragma once
// What the panel reaches of the program: handed to serve() by the start
// sequence and passed to every route through its Ctx. Set before serving
// starts, read-only afterwards (the stores have locks of their own).
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/config.hpp"
#include "core/task.hpp"

namespace vt {
struct sseHub;
struct globalStore;
}  // namespace vt
namespace vt::onebot {
struct Account;
}
namespace vt::guard {
struct leadStore;
struct Activity;
}  // namespace vt::guard
namespace vt::messaging {
struct libraryStore;
struct reminderStatus;
}
namespace vt::ai {
struct aiComposer;
struct aiMemory;
}  // namespace vt::ai

namespace vt::panel {

struct Program {
  std::filesystem::path rootDir;
  std::filesystem::path dataDir;
  std::string panelKey;
  Config config;  // as loaded at start
  // The accounts in configuration order, and the same by account id.
  std::vector<std::shared_ptr<onebot::Account>> accountList;
  std::map<std::string, std::shared_ptr<onebot::Account>> accountIndex;
  sseHub* hub = nullptr;
  globalStore* global = nullptr;
  messaging::libraryStore* library = nullptr;
  const ai::aiComposer* composer = nullptr;
  ai::aiMemory* aiRecent = nullptr;
  messaging::reminderStatus* remStatus = nullptr;
  // Each account's lead store and activity store, by account id.
  std::map<std::string, std::shared_ptr<guard::leadStore>> leads;
  std::map<std::string, std::shared_ptr<guard::Activity>> activity;
  // Where blocking work (large file reads) runs, off the I/O threads.
  boost::asio::any_io_executor blocking;
  // The panel's tasks: one per connection (and event stream). Cancelled by the orderly stop.
  TaskGroup tasks{""};
};

}  // namespace vt::panel
