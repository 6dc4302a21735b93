#include "core/task.hpp"

#include <list>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.hpp"
#include "core/timer.hpp"

namespace vt {

namespace asio = boost::asio;

// A running task's stop signal, emitted on the task's own strand. Asio's
// handler in the signal's slot forwards by posting a bare pointer into
// itself, so every emission holds the signal until it has run: a task that
// ends meanwhile cannot take the handler away underneath it.
struct taskSignal {
  std::shared_ptr<asio::cancellation_signal> sig = std::make_shared<asio::cancellation_signal>();
  asio::any_io_executor strand;
};

struct TaskGroup::State {
  std::string tag;
  mutable std::mutex mu;
  bool closed = false;
  std::list<taskSignal> signals;
};

namespace {

bool isCancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// The task's completion: logs what escaped it, then takes its signal out of
// the group. The signal holds the slot co_spawn still reads while its frame
// winds down, so the erase is posted behind it on the task's strand. A task
// torn down with its io_context leaves its signal to the group's end.
struct taskEnd {
  std::shared_ptr<TaskGroup::State> group;
  std::list<taskSignal>::iterator it;
  asio::any_io_executor strand;
  std::string what;
  bool ran = false;

  taskEnd(std::shared_ptr<TaskGroup::State> g, std::list<taskSignal>::iterator i,
          asio::any_io_executor s, std::string w)
      : group(std::move(g)), it(i), strand(std::move(s)), what(std::move(w)) {}
  taskEnd(taskEnd&& o) noexcept
      : group(std::move(o.group)), it(o.it), strand(std::move(o.strand)), what(std::move(o.what)), ran(o.ran) {}
  taskEnd(const taskEnd&) = delete;

  void operator()(std::exception_ptr ep) {
    ran = true;
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const boost::system::system_error& e) {
      if (!isCancellation(e)) say(group->tag, "{}出错：{}", what, e.what());
    } catch (const std::exception& e) {
      say(group->tag, "{}出错：{}", what, e.what());
    } catch (...) {
      say(group->tag, "{}出错", what);
    }
  }

  ~taskEnd() {
    if (!group || !ran) return;
    asio::post(strand, [g = std::move(group), i = it] {
      std::lock_guard lock(g->mu);
      g->signals.erase(i);
    });
  }
};

// co_spawn starts a task inline when it can, and spawn holds the group's lock
// then: the task's own code waits for a turn of its own, so a task that starts
// another in the same group (an event starting a lead's record) cannot deadlock.
asio::awaitable<void> ownTurn(asio::awaitable<void> task) {
  co_await asio::post(asio::use_awaitable);
  co_await std::move(task);
}

}  // namespace

TaskGroup::TaskGroup(std::string tag) : state(std::make_shared<State>()) { state->tag = std::move(tag); }

bool TaskGroup::spawn(const asio::any_io_executor& ex, std::string what, asio::awaitable<void> task) {
  // The signal is made and bound while the lock is held, so cancel() never
  // meets a half-installed slot; cancellation then travels through the task's strand.
  std::lock_guard lock(state->mu);
  if (state->closed) return false;
  // A task given a strand already (a socket's) runs on it; others get one of their own.
  using ioStrand = asio::strand<asio::io_context::executor_type>;
  const bool onStrand = ex.target<ioStrand>() != nullptr || ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
  const asio::any_io_executor strand = onStrand ? ex : asio::any_io_executor(asio::make_strand(ex));
  auto it = state->signals.emplace(state->signals.end(), taskSignal{.strand = strand});
  asio::co_spawn(strand, ownTurn(std::move(task)),
                 asio::bind_cancellation_slot(it->sig->slot(), taskEnd(state, it, strand, std::move(what))));
  return true;
}

void TaskGroup::cancel() {
  std::lock_guard lock(state->mu);
  state->closed = true;
  // Posted, never run inline: a task cancelled from its own strand must not
  // re-enter the group while its lock is held.
  for (auto& t : state->signals)
    asio::post(t.strand, [sig = t.sig] { sig->emit(asio::cancellation_type::terminal); });
}

bool TaskGroup::closed() const {
  std::lock_guard lock(state->mu);
  return state->closed;
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state->mu);
  return state->signals.size();
}

asio::awaitable<bool> drain(std::vector<const TaskGroup*> groups, std::chrono::milliseconds limit) {
  const auto until = monoNow() + limit;
  for (;;) {
    bool empty = true;
    for (const auto* g : groups) empty = empty && g->size() == 0;
    if (empty) co_return true;
    if (monoNow() >= until) co_return false;
    auto waited = co_await pause(std::chrono::milliseconds(20));
    if (!waited) co_return false;
  }
}

}  // namespace vt
