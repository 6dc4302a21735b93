#pragma once
// The OneBot peer simulator (tools/onebot-sim) as a child process, with its
// control API wrapped for integration tests and benchmarks.
//
//   vt::test::Sim sim({.accounts = {{10001, "甲"}}, .token = "t"});
//   sim.url(0)                       -> "ws://127.0.0.1:<port>"
//   sim.pushGroupMessage({.group = 100001, .user = 200003, .message = "你好"});
//   sim.waitAction("send_group_msg");
//   sim.actions("send_group_msg")    -> what the program sent, with params
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support.hpp"

namespace vt::test {

// The first groups every simulated account is in.
inline constexpr int64_t kG1 = 100001, kG2 = 100002, kG3 = 100003;

struct SimAccount {
  int64_t selfId = 10001;
  std::string nickname;
  int port = 0;        // 0: a free port picked by the system
  std::string token;   // empty: the simulator-wide token
};

struct SimOptions {
  std::vector<SimAccount> accounts;  // empty: one account 10001 (two in demo mode)
  std::string token;                 // access token of accounts without their own
  bool demo = false;
  int heartbeatMs = 0;               // 0: no heartbeat events (quiet tests)
  std::vector<std::string> extraArgs;
};

struct SimAction {
  uint64_t id = 0;
  int64_t account = 0;
  std::string action;
  json::OJson params;
  json::OJson echo;
  int64_t timeMs = 0;
  int64_t timeUs = 0;   // the same moment in microseconds
  std::string outcome;  // ok, failed, silent, lost; empty while a delayed answer is pending
};

struct SimGroupMessage {
  int64_t group = 100001;
  int64_t user = 200003;
  std::string message;
  int64_t account = 0;  // 0: every account in the group
  std::optional<std::string> role, nickname, card;
};

// A flood of group messages (see the README's /flood).
struct SimFlood {
  int64_t count = 0;
  int64_t group = 0;    // 0: the account's first group
  int64_t account = 0;
  std::string message;  // empty: the simulator's default; "{i}" is the running number
  int64_t users = 0;    // distinct senders; 0: the simulator's default
  std::optional<std::string> card;
  double rate = 0;      // messages per second, paced; 0: as fast as taken
  bool record = false;  // answer with "messages": message_id, user_id, time_us of each
};

// A canned answer, failure, delay or silence for one action (see the README).
struct SimAnswer {
  std::string action;
  int64_t account = 0;
  json::OJson when;                 // object: only calls whose params match
  std::optional<json::OJson> data;  // set: answered with this data
  bool fail = false;                // status "failed"
  std::optional<int64_t> retcode;
  std::optional<std::string> message, wording;
  int64_t delayMs = 0;
  bool silent = false;              // never answered
  int64_t times = 0;                // 0: until cleared
};

struct Sim {
  TempDir dir;
  platform::Process proc;
  int controlPort = 0;
  struct Endpoint {
    int64_t selfId;
    int port;
    std::string url;
  };
  std::vector<Endpoint> endpoints;

  // Starts the simulator and waits for its ready line; throws when it does not come.
  explicit Sim(SimOptions opt = {});
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  static std::filesystem::path binary();
  std::string url(size_t account = 0) const { return endpoints.at(account).url; }
  int port(size_t account = 0) const { return endpoints.at(account).port; }
  std::string output() const;

  // Raw control API: the answer's JSON (an object with "error" on failure).
  json::OJson get(const std::string& target);
  json::OJson post(const std::string& target, const json::OJson& body);
  json::OJson del(const std::string& target);

  json::OJson accounts();
  // Raw event (self_id and time are filled in when missing).
  json::OJson pushEvent(const json::OJson& event, int64_t account = 0);
  // Returns the message id.
  int64_t pushGroupMessage(const SimGroupMessage& m);
  void pushGroupIncrease(int64_t group, int64_t user, int64_t account = 0);
  void pushGroupDecrease(int64_t group, int64_t user, int64_t account = 0);
  // Returns the request's flag.
  std::string pushJoinRequest(int64_t group, int64_t user, const std::string& comment, int64_t account = 0);
  // Pushes count group messages as fast as the connection takes them; the simulator's figures.
  json::OJson flood(int64_t count, int64_t group = 0, int64_t account = 0);
  json::OJson flood(const SimFlood& f);

  std::vector<SimAction> actions(const std::string& action = {}, int64_t account = 0);
  void clearActions();
  // Blocks (inside the simulator, no polling) until count calls of action arrived.
  bool waitAction(const std::string& action, int64_t count = 1, std::chrono::milliseconds limit = 10s,
                  int64_t account = 0);
  // Until exactly n connections are open (of one account, or of all).
  bool waitConnections(int64_t n, std::chrono::milliseconds limit = 10s, int64_t account = 0);

  uint64_t setAnswer(const SimAnswer& a);
  void clearAnswers();

  // mode "tcp" closes at once; "close" sends a close frame first.
  void drop(int64_t account = 0, const std::string& mode = "tcp");
  // mode "status" answers the handshake with httpStatus; "tcp", "hang", "bad_accept" as in the README.
  void refuse(int64_t account = 0, const std::string& mode = "status", int httpStatus = 401, int64_t times = 0);
  void accept(int64_t account = 0);
  void reset();
};

}  // namespace vt::test
