#pragma once
// onebot-sim: a stand-in for NapCat's forward WebSocket (OneBot 11) with a
// local control API. Everything runs on one io_context thread, so the state
// below is touched without locks.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json.hpp"

namespace sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using vt::ID;
using OJson = vt::json::OJson;

int64_t unixNow();
int64_t unixMillis();
int64_t unixMicros();

// Wakes every coroutine that waits on it; each waiter re-checks its condition.
struct Notifier {
  std::vector<asio::steady_timer*> waiters;
  void notify();
  // Returns after a notify or at the deadline, whichever comes first.
  asio::awaitable<void> wait(asio::steady_timer::time_point deadline);
};

// ---- the simulated QQ world ----

// A group member as NapCat lists it (get_group_member_list / get_group_member_info).
struct Member {
  ID group_id;
  ID user_id;
  std::string nickname;
  std::string card;
  std::string sex = "unknown";
  int64_t age = 0;
  std::string area;
  std::string level = "1";  // group level; NapCat writes it as text
  int64_t qq_level = 0;
  int64_t join_time = 0;
  int64_t last_sent_time = 0;
  int64_t title_expire_time = 0;
  bool unfriendly = false;
  bool card_changeable = true;
  bool is_robot = false;
  int64_t shut_up_timestamp = 0;
  std::string role = "member";
  std::string title;
  static constexpr auto jsonFields() {
    using J = Member;
    namespace j = vt::json;
    return std::tuple{j::field("group_id", &J::group_id),
                      j::field("user_id", &J::user_id),
                      j::field("nickname", &J::nickname),
                      j::field("card", &J::card),
                      j::field("sex", &J::sex),
                      j::field("age", &J::age),
                      j::field("area", &J::area),
                      j::field("level", &J::level),
                      j::field("qq_level", &J::qq_level),
                      j::field("join_time", &J::join_time),
                      j::field("last_sent_time", &J::last_sent_time),
                      j::field("title_expire_time", &J::title_expire_time),
                      j::field("unfriendly", &J::unfriendly),
                      j::field("card_changeable", &J::card_changeable),
                      j::field("is_robot", &J::is_robot),
                      j::field("shut_up_timestamp", &J::shut_up_timestamp),
                      j::field("role", &J::role),
                      j::field("title", &J::title)};
  }
};

struct Group {
  int64_t group_all_shut = 0;
  std::string group_remark;
  ID group_id;
  std::string group_name;
  int64_t member_count = 0;
  int64_t max_member_count = 500;
  std::vector<Member> members;  // not part of the group object
  static constexpr auto jsonFields() {
    using J = Group;
    namespace j = vt::json;
    return std::tuple{j::field("group_all_shut", &J::group_all_shut), j::field("group_remark", &J::group_remark),
                      j::field("group_id", &J::group_id),             j::field("group_name", &J::group_name),
                      j::field("member_count", &J::member_count),     j::field("max_member_count", &J::max_member_count)};
  }
  Member* member(int64_t user);
};

// A QQ user's public profile (get_stranger_info); made up from the number when unknown.
struct Person {
  ID user_id;
  std::string nickname;
  std::string sex = "unknown";
  int64_t age = 0;
  std::string area;
  int64_t qqLevel = 0;
  std::string long_nick;
  int64_t reg_time = 0;
  int64_t login_days = 0;
};

struct Friend {
  int64_t birthday_year = 0;
  int64_t birthday_month = 0;
  int64_t birthday_day = 0;
  ID user_id;
  int64_t age = 0;
  std::string phone_num;
  std::string email;
  int64_t category_id = 0;
  std::string nickname;
  std::string remark;
  std::string sex = "unknown";
  int64_t level = 0;
  static constexpr auto jsonFields() {
    using J = Friend;
    namespace j = vt::json;
    return std::tuple{j::field("birthday_year", &J::birthday_year),
                      j::field("birthday_month", &J::birthday_month),
                      j::field("birthday_day", &J::birthday_day),
                      j::field("user_id", &J::user_id),
                      j::field("age", &J::age),
                      j::field("phone_num", &J::phone_num),
                      j::field("email", &J::email),
                      j::field("category_id", &J::category_id),
                      j::field("nickname", &J::nickname),
                      j::field("remark", &J::remark),
                      j::field("sex", &J::sex),
                      j::field("level", &J::level)};
  }
};

struct JoinRequest {
  std::string flag;
  int64_t group = 0;
  int64_t user = 0;
  std::string comment;
  int64_t time = 0;
};

// ---- accounts and connections ----

struct Sim;
struct Account;

struct Conn : std::enable_shared_from_this<Conn> {
  Sim& sim;
  Account& acc;
  uint64_t id;
  std::string peer;
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::shared_ptr<const std::string>> out;  // nullptr asks for a close frame
  bool writing = false;
  bool open = true;
  bool closeFrameSeen = false;  // the peer sent a close frame
  asio::steady_timer heartbeat;

  Conn(Sim& s, Account& a, uint64_t i, std::string p, beast::tcp_stream stream);
  void send(std::shared_ptr<const std::string> frame);
  void closeFrame();  // close handshake after what is queued
  void kill();        // TCP close at once
  asio::awaitable<void> writeLoop();
};

// How new connections of an account are treated.
struct Refusal {
  std::string mode = "accept";  // accept, status, tcp, hang, bad_accept
  int status = 401;
  int64_t remaining = 0;  // refusals left before accepting again; 0 = until told
};

struct Account {
  int64_t selfId = 0;
  std::string nickname;
  std::string token;
  std::string host;
  uint16_t port = 0;
  std::vector<Friend> friends;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::shared_ptr<beast::tcp_stream>> hanging;
  Refusal refuse;
  uint64_t accepted = 0;
  uint64_t refused = 0;
  std::map<int, uint64_t> closeCodes;  // connections that ended with a close frame, by its code
  std::unique_ptr<tcp::acceptor> acceptor;
  Notifier drained;  // a connection's send queue got shorter
};

// ---- recorded actions and canned answers ----

struct ActionRecord {
  uint64_t id = 0;
  int64_t account = 0;
  uint64_t conn = 0;
  std::string action;
  OJson params;
  OJson echo;
  int64_t timeMs = 0;
  int64_t timeUs = 0;  // the same moment in microseconds, for latency figures
  std::string outcome;  // "" while delayed, then ok, failed or silent
  uint64_t rule = 0;
};

// A canned answer, failure, delay or silence for one action.
struct Rule {
  uint64_t id = 0;
  std::string action;
  ID account;           // 0: every account
  OJson when;           // object: every key must equal the call's parameter
  OJson data;
  bool hasData = false;
  std::string status;   // "" = ok unless fail
  std::optional<int64_t> retcode;
  std::optional<std::string> message;
  std::optional<std::string> wording;
  std::optional<std::string> msg;
  bool fail = false;
  int64_t delay_ms = 0;
  bool silent = false;
  int64_t times = 0;  // uses left; 0 = until removed
  OJson raw;          // a whole response object, sent as it is (echo added)
  uint64_t used = 0;
  OJson toJson() const;
};

// What an action produced: the response fields and the events that follow it.
struct Outcome {
  bool ok = true;
  OJson data;
  int64_t retcode = 0;
  std::string message;
  std::vector<std::pair<Account*, OJson>> events;
};

struct Options {
  std::string host = "127.0.0.1";
  int basePort = 0;
  int controlPort = 0;
  std::string token;
  bool demo = false;
  int demoIntervalMs = 3000;
  uint64_t seed = 1;
  int heartbeatMs = 30000;
  bool verbose = false;
};

struct Sim {
  asio::io_context& io;
  Options opt;
  std::vector<std::unique_ptr<Account>> accounts;
  std::deque<Group> groups;  // a deque keeps references stable as groups are learned
  std::map<int64_t, Person> people;
  std::map<std::string, JoinRequest> requests;
  std::deque<std::string> requestOrder;
  std::deque<ActionRecord> actions;
  uint64_t nextActionId = 1;
  std::vector<Rule> rules;
  uint64_t nextRuleId = 1;
  Notifier changed;  // actions recorded, connections opened or closed
  int64_t nextMessageId = 0;
  std::deque<int64_t> messageOrder;
  std::unordered_set<int64_t> messages;
  uint64_t nextConnId = 1;
  uint64_t nextFlag = 1;
  std::mt19937_64 rng;

  explicit Sim(asio::io_context& i, Options o);
  Account* account(int64_t selfId);
  Group* group(int64_t id);
  Person& person(int64_t user);
  int64_t newMessageId();
  void rememberMessage(int64_t id);
  size_t openConns(const Account& a) const;
};

inline constexpr size_t kMaxActions = 100000;
inline constexpr size_t kMaxMessages = 200000;
inline constexpr size_t kMaxRequests = 1000;
inline constexpr int64_t kDay = 86400;  // seconds

// world.cpp
void buildWorld(Sim& s);
void addBotToGroup(Sim& s, Group& g, Account& a, std::string role);
Member makeMember(Sim& s, int64_t group, int64_t user, std::string role, int64_t joinTime);
std::vector<Group*> groupsOf(Sim& s, const Account& a);
Outcome runAction(Sim& s, Account& a, const std::string& action, const OJson& params);
OJson cqToSegments(std::string_view text);
int64_t levelOf(int64_t user);

// Events in NapCat's shape. The world learns from them (observe) before they go out.
struct GroupMessageSpec {
  ID group_id;
  ID user_id;
  std::string message;
  std::optional<std::string> role, nickname, card, title;
  ID message_id;                   // 0 = a new one
  std::string format = "array";    // array or string
  std::string sub_type = "normal";
};
OJson groupMessageEvent(Sim& s, const Account& a, const GroupMessageSpec& m, int64_t messageId);
OJson privateMessageEvent(Sim& s, const Account& a, int64_t user, const std::string& message,
                          const std::string& nickname, int64_t messageId, const std::string& format);
OJson noticeEvent(const Account& a, std::string_view type, std::string_view sub, int64_t group, int64_t user,
                  int64_t operatorId);
OJson joinRequestEvent(const Account& a, int64_t group, int64_t user, const std::string& comment,
                       const std::string& flag);
OJson metaEvent(const Account& a, std::string_view type, std::string_view sub, int heartbeatMs);
// Applies what an event says to the world (new groups and members, leaves, requests).
void observe(Sim& s, Account& a, const OJson& event);
// Accounts that are members of the group, in account order.
std::vector<Account*> accountsIn(Sim& s, int64_t group);

// ws_server.cpp
void startListener(Sim& s, Account& a);
// Sends one event to every open connection of the account; returns how many got it.
size_t deliver(Sim& s, Account& a, const OJson& event);
void dropConnections(Sim& s, Account& a, bool graceful);
std::string dumpJSON(const OJson& j);

// control.cpp
void startControl(Sim& s, tcp::acceptor acceptor);

// demo.cpp
void startDemo(Sim& s);
void buildDemoWorld(Sim& s);

}  // namespace sim
