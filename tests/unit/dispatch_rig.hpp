#pragma once
// An account with a fake NapCat for the event-handling tests: every OneBot
// action and every wait is recorded in order, answers and failures are canned,
// and log lines of the account are collected.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "automation/dispatch.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "guard/state.hpp"
#include "onebot/account.hpp"
#include "settings/global.hpp"
#include "settings/settings.hpp"
#include "support.hpp"

namespace vt::test {

namespace asio = boost::asio;
using onebot::Account;
using onebot::Frame;

struct fakePeer {
  struct callRec {
    std::string action;
    json::OJson params;
    Duration limit{};
  };
  std::mutex mu;
  std::vector<callRec> calls;
  std::vector<std::string> trail;               // actions and waits, in order
  std::map<std::string, std::string> failures;  // action -> error text
  std::map<std::string, json::OJson> answers;   // action -> data

  asio::awaitable<Result<json::OJson>> answer(std::string action, json::OJson params, Duration limit) {
    std::lock_guard lock(mu);
    trail.push_back(action);
    calls.push_back({action, std::move(params), limit});
    if (auto it = failures.find(action); it != failures.end()) co_return fail(it->second);
    if (auto it = answers.find(action); it != answers.end()) co_return it->second;
    co_return json::OJson();
  }
  void waited(Duration d) {
    std::lock_guard lock(mu);
    trail.push_back("wait " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms");
  }

  std::vector<callRec> of(const std::string& action) {
    std::lock_guard lock(mu);
    std::vector<callRec> out;
    for (const auto& c : calls)
      if (c.action == action) out.push_back(c);
    return out;
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mu);
    return trail;
  }
  void forget() {
    std::lock_guard lock(mu);
    calls.clear();
    trail.clear();
  }
};

// The program's clocks for one test: both stand still until moved.
struct pinnedClock : ManualClock {
  pinnedClock() = default;
};

// An account with its group features, a fake NapCat behind its call hook and
// a clock that moves by itself over every pause (recorded in the peer's trail).
struct dispatchRig {
  TempDir dir;
  ManualClock clock;
  asio::io_context io;
  globalStore global;
  std::shared_ptr<Account> acc;
  std::unique_ptr<automation::accountAuto> feat = std::make_unique<automation::accountAuto>();
  std::shared_ptr<fakePeer> peer = std::make_shared<fakePeer>();
  logCapture logs;

  dispatchRig() {
    global.path = dir.path / "global.json";
    acc = onebot::newAccount({io.get_executor(), dir.path, nullptr}, "acc1", "甲", "ws://127.0.0.1:9", "");
    feat->guard = guard::newAccountState(acc, global, dir.path);
    auto p = peer;
    acc->callHook = [p](Account&, std::string action, json::OJson params, Duration limit) {
      return p->answer(std::move(action), std::move(params), limit);
    };
    clock.setAutoAdvance(true);
    clock.onPause([p](Duration d) { p->waited(d); });
  }
  ~dispatchRig() { clock.onPause(nullptr); }

  guard::accountState& state() { return *feat->guard; }

  void use(Settings s) {
    (void)normalizeSettings(s, false);  // lenient: never fails
    std::lock_guard lock(acc->mu);
    acc->settings = std::make_shared<const Settings>(std::move(s));
  }

  // Handles the events one after the other on this thread.
  void handle(const std::vector<Frame>& frames) {
    for (const auto& f : frames) {
      asio::co_spawn(io, automation::onEvent(*feat, f), asio::detached);
      io.run();
      io.restart();
    }
  }
  void handle(const Frame& f) { handle(std::vector<Frame>{f}); }

  // Handles every event at once on several threads.
  void handleTogether(const std::vector<Frame>& frames, int threads = 4) {
    for (const auto& f : frames) asio::co_spawn(io, automation::onEvent(*feat, f), asio::detached);
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
    pool.clear();
    io.restart();
  }
};

// A group message in group g from user u.
inline Frame groupMsg(int64_t g, int64_t u, std::string raw, std::string role = "member", std::string card = "",
                      std::string nickname = "昵称") {
  Frame f;
  f.post_type = "message";
  f.message_type = "group";
  f.group_id = g;
  f.user_id = u;
  f.message_id = 5000 + u;
  f.raw_message = std::move(raw);
  f.sender.role = std::move(role);
  f.sender.card = std::move(card);
  f.sender.nickname = std::move(nickname);
  return f;
}

inline Frame notice(std::string type, int64_t g, int64_t u) {
  Frame f;
  f.post_type = "notice";
  f.notice_type = std::move(type);
  f.group_id = g;
  f.user_id = u;
  return f;
}

inline Frame joinRequest(int64_t g, int64_t u, std::string comment, std::string flag = "flag-1") {
  Frame f;
  f.post_type = "request";
  f.request_type = "group";
  f.sub_type = "add";
  f.group_id = g;
  f.user_id = u;
  f.comment = std::move(comment);
  f.flag = std::move(flag);
  return f;
}

// Settings with one managed group and every automation off.
inline Settings quietSettings(int64_t group = 100) {
  Settings s = defaultSettings();
  s.managedGroups = {group};
  s.leads.enabled = false;
  s.cardRule.enabled = false;
  return s;
}

inline Rule rule(std::string id, std::string type, std::string match, std::string keyword, std::string reply = "") {
  Rule r;
  r.id = std::move(id);
  r.enabled = true;
  r.type = std::move(type);
  r.match = std::move(match);
  r.keyword = std::move(keyword);
  r.reply = std::move(reply);
  return r;
}

}  // namespace vt::test
