#pragma once
// The one way a task starts. Every task belongs to a group (one per account,
// one for the process, one for the panel); an orderly stop closes the groups,
// cancels what runs in them and waits for them to empty.
#include <chrono>
#include <cstddef>
#include <vector>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vt {

struct TaskGroup {
  // tag: the log tag of the group's tasks (an account's display name, or "").
  explicit TaskGroup(std::string tag = {});

  // Starts task on a strand of ex (on ex itself when it is a strand). An exception that escapes it is logged as
  // "<what>出错：<text>" with the group's tag; a cancelled task ends quietly.
  // False (and nothing started) once the group is closed.
  bool spawn(const boost::asio::any_io_executor& ex, std::string what, boost::asio::awaitable<void> task);

  // No new tasks; every running task is asked to stop.
  void cancel();
  bool closed() const;
  // Tasks still running.
  std::size_t size() const;

  struct State;
  std::shared_ptr<State> state;
};

// Waits until every group is empty or limit has passed; true when empty.
boost::asio::awaitable<bool> drain(std::vector<const TaskGroup*> groups, std::chrono::milliseconds limit);

}  // namespace vt
