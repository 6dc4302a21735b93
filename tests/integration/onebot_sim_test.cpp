// The simulator seen from outside: a Beast WebSocket client (not the
// program's own) against the real onebot-sim process and its control API.
#include <deque>
#include <future>
#include <map>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "sim.hpp"

namespace vt::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using json::OJson;

// A plain client: every operation runs on its own io_context with a time limit.
struct Client {
  // Each operation starts async work, runs the context until it finishes, then restarts it so the
  // next operation can run it again.
  asio::io_context io;
  // The stream sits on a tcp_stream, whose expiry cancels a pending operation when its time limit
  // passes.
  websocket::stream<beast::tcp_stream> ws{io};
  std::deque<OJson> events;  // events read while waiting for a response
  // Set by every readFrame; after a read loop ends, tests inspect it to see why the connection
  // ended.
  beast::error_code lastError;

  // Returns the HTTP status of the handshake answer: 101 on success, 0 when
  // the server closed without an answer.
  int open(int port, const std::string& target = "/", const std::string& bearer = {}) {
    // The 10-second limit covers both the connect and the handshake.
    auto& tcp = beast::get_lowest_layer(ws);
    tcp.expires_after(10s);
    tcp.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    // The Authorization header is added only when a bearer is given, so an empty one tests the
    // query token alone.
    if (!bearer.empty())
      ws.set_option(websocket::stream_base::decorator(
          [bearer](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + bearer); }));
    websocket::response_type res;
    beast::error_code ec;
    // The handshake runs async under io.run so the expiry can cut it short; res receives the
    // server's HTTP answer either way.
    ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) { ec = e; });
    io.run();
    io.restart();
    // The handshake's limit is cleared so later operations each set their own.
    tcp.expires_never();
    if (!ec) return 101;
    // upgrade_declined means the server answered with a status other than 101, which is returned;
    // any other error, such as a closed socket or a timeout, gives 0.
    return ec == websocket::error::upgrade_declined ? static_cast<int>(res.result_int()) : 0;
  }

  // Returns nullopt on a read error or a timeout, with the error kept in lastError, and also when
  // the frame is not valid JSON, in which case lastError is clear.
  std::optional<OJson> readFrame(std::chrono::milliseconds limit = 10s) {
    beast::flat_buffer buf;
    beast::get_lowest_layer(ws).expires_after(limit);
    beast::error_code ec;
    ws.async_read(buf, [&](beast::error_code e, size_t) { ec = e; });
    io.run();
    io.restart();
    lastError = ec;
    if (ec) return std::nullopt;
    auto j = json::parse(beast::buffers_to_string(buf.data()));
    if (!j) return std::nullopt;
    return *j;
  }

  void send(const OJson& frame) {
    beast::get_lowest_layer(ws).expires_after(10s);
    // Write errors are ignored; a failure shows up in the following read.
    ws.async_write(asio::buffer(frame.dump()), [](beast::error_code, size_t) {});
    io.run();
    io.restart();
  }

  // Reads until the response with this echo; events on the way are kept.
  OJson response(const OJson& echo) {
    // At most 1000 frames are read; if no response with this echo comes among them, null is
    // returned.
    for (int i = 0; i < 1000; ++i) {
      auto f = readFrame();
      // A read failure is returned as an object naming the error, so a failed check prints the
      // cause.
      if (!f) return OJson{{"client_error", lastError.message()}};
      // Only events carry post_type; they are queued for event() instead of being lost.
      if (f->contains("post_type")) {
        events.push_back(*f);
        continue;
      }
      // Responses with other echoes are dropped.
      if (f->contains("echo") && (*f)["echo"] == echo) return *f;
    }
    return nullptr;
  }

  OJson call(const std::string& action, const OJson& params = OJson::object(), OJson echo = nullptr) {
    // The counter is shared by every Client, so the generated echoes "t1", "t2" and so on never
    // repeat within the test binary.
    static int n = 0;
    if (echo.is_null()) echo = "t" + std::to_string(++n);
    send({{"action", action}, {"params", params}, {"echo", echo}});
    return response(echo);
  }

  // The next event, skipping heartbeats and the lifecycle greeting.
  OJson event() {
    while (true) {
      if (!events.empty()) {
        OJson e = events.front();
        events.pop_front();
        // Meta events are dropped here, whether queued by response() or read directly.
        if (e.value("post_type", "") != "meta_event") return e;
        continue;
      }
      auto f = readFrame();
      if (!f) return nullptr;
      events.push_back(*f);
    }
  }
};

// Collects the role of each member in list order.
std::vector<std::string> roles(const OJson& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m["role"].get<std::string>());
  return out;
}

TEST(OnebotSim, AccessTokenIsCheckedInQueryAndHeader) {
  Sim sim({.accounts = {{10001, "甲"}}, .token = "s3cret"});
  struct Case {
    std::string target, bearer;
    int want;
  };
  // When both are given, a right query token with a wrong bearer is still refused, so both must be
  // right.
  const Case cases[] = {
      {"/", "", 401},
      {"/?access_token=wrong", "", 401},
      {"/", "wrong", 401},
      {"/?access_token=s3cret", "wrong", 401},
      {"/?access_token=s3cret", "", 101},
      {"/", "s3cret", 101},
      {"/?access_token=s3cret", "s3cret", 101},
  };
  for (const auto& c : cases) {
    Client cl;
    EXPECT_EQ(cl.open(sim.port(), c.target, c.bearer), c.want) << c.target << " bearer=" << c.bearer;
  }
  const OJson acc = sim.accounts()[0];
  // The counts match the table: four cases want 401 and three want 101.
  EXPECT_EQ(acc["refused"], 4);
  EXPECT_EQ(acc["accepted"], 3);
}

TEST(OnebotSim, AnswersActionsFromAConsistentWorld) {
  Sim sim;
  Client cl;
  ASSERT_EQ(cl.open(sim.port()), 101);
  // The first frame after connecting is the lifecycle event with sub_type connect.
  auto hello = cl.readFrame();
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["meta_event_type"], "lifecycle");
  EXPECT_EQ((*hello)["sub_type"], "connect");

  // Any echo value comes back as it was sent.
  const OJson echo = {{"seq", OJson::array({1, "a"})}};
  // An echo holding an object with an array must come back unchanged.
  OJson r = cl.call("get_login_info", OJson::object(), echo);
  EXPECT_EQ(r["echo"], echo);
  EXPECT_EQ(r["status"], "ok");
  EXPECT_EQ(r["retcode"], 0);
  EXPECT_EQ(r["data"]["user_id"], 10001);
  EXPECT_EQ(r["data"]["nickname"], "测试账号");

  r = cl.call("get_group_list", {{"no_cache", false}});
  ASSERT_EQ(r["data"].size(), 3u);
  EXPECT_EQ(r["data"][0]["group_id"], 100001);
  EXPECT_EQ(r["data"][0]["group_name"], "测试一群");

  // group_id is sent as a string, and the simulator accepts it.
  r = cl.call("get_group_member_list", {{"group_id", "100001"}, {"no_cache", true}});
  const OJson members = r["data"];
  ASSERT_EQ(members.size(), 13u);  // the account and people 200001..200012
  const auto rs = roles(members);
  EXPECT_EQ(std::count(rs.begin(), rs.end(), "owner"), 1);
  EXPECT_EQ(std::count(rs.begin(), rs.end(), "admin"), 2);
  for (const char* key : {"card", "level", "qq_level", "join_time", "last_sent_time", "title", "shut_up_timestamp"})
    EXPECT_TRUE(members[1].contains(key)) << key;

  // Changes show in later reads.
  EXPECT_EQ(cl.call("set_group_card", {{"group_id", 100001}, {"user_id", 200005}, {"card", "上海-新名片"}})["status"], "ok");
  r = cl.call("get_group_member_info", {{"group_id", 100001}, {"user_id", 200005}, {"no_cache", true}});
  EXPECT_EQ(r["data"]["card"], "上海-新名片");
  EXPECT_EQ(cl.call("set_group_ban", {{"group_id", 100001}, {"user_id", 200005}, {"duration", 600}})["status"], "ok");
  r = cl.call("get_group_member_info", {{"group_id", 100001}, {"user_id", 200005}});
  // After a 600-second ban the member's shut_up_timestamp is above zero.
  EXPECT_GT(r["data"]["shut_up_timestamp"].get<int64_t>(), 0);

  // A sent message can be recalled once.
  r = cl.call("send_group_msg", {{"group_id", 100001}, {"message", "你好[CQ:face,id=14]"}});
  ASSERT_EQ(r["status"], "ok");
  const OJson mid = r["data"]["message_id"];
  EXPECT_EQ(cl.call("delete_msg", {{"message_id", mid}})["status"], "ok");
  // A second recall of the same message id fails.
  EXPECT_EQ(cl.call("delete_msg", {{"message_id", mid}})["status"], "failed");

  // Levels of unknown people follow the number, so tests can pick one.
  EXPECT_EQ(cl.call("get_stranger_info", {{"user_id", 640003}, {"no_cache", true}})["data"]["qqLevel"], 3);

  struct Bad {
    std::string action;
    OJson params;
    int retcode;
  };
  const Bad bad[] = {
      {"no_such_action", OJson::object(), 1404},
      {"send_group_msg", {{"message", "x"}}, 1400},                             // no group
      {"send_group_msg", {{"group_id", 999}, {"message", "x"}}, 100},           // not in that group
      {"get_group_member_info", {{"group_id", 100001}, {"user_id", 200030}}, 100},  // not a member
      {"set_group_kick", {{"group_id", 100001}, {"user_id", 10001}}, 100},      // itself
      {"upload_group_file", {{"group_id", 100001}, {"file", "/no/such/file"}, {"name", "a.txt"}}, 100},
      {"set_group_add_request", {{"flag", "nope"}, {"approve", true}}, 100},
  };
  // Every bad call uses the echo "bad", and each failure must come back with a non-empty wording.
  for (const auto& b : bad) {
    r = cl.call(b.action, b.params, "bad");
    EXPECT_EQ(r["status"], "failed") << b.action;
    EXPECT_EQ(r["retcode"], b.retcode) << b.action;
    EXPECT_EQ(r["echo"], "bad");
    EXPECT_FALSE(r["wording"].get<std::string>().empty()) << b.action;
  }
}

TEST(OnebotSim, PushesEventsInNapCatShape) {
  // Each account listens on its own port, and each client connects as one of them.
  Sim sim({.accounts = {{10001, "甲"}, {10002, "乙"}}});
  Client a, b;
  ASSERT_EQ(a.open(sim.port(0)), 101);
  ASSERT_EQ(b.open(sim.port(1)), 101);

  // A group both accounts are in: each gets the message with its own self_id.
  const int64_t mid = sim.pushGroupMessage(
      {.group = 100001, .user = 200001, .message = "看图[CQ:image,file=a.jpg]和[CQ:at,qq=200004] 你好&#91;1&#93;"});
  OJson e = a.event();
  EXPECT_EQ(e["post_type"], "message");
  EXPECT_EQ(e["message_type"], "group");
  EXPECT_EQ(e["self_id"], 10001);
  EXPECT_EQ(e["group_id"], 100001);
  EXPECT_EQ(e["user_id"], 200001);
  EXPECT_EQ(e["message_id"], mid);
  EXPECT_EQ(e["raw_message"], "看图[CQ:image,file=a.jpg]和[CQ:at,qq=200004] 你好&#91;1&#93;");
  const OJson segs = OJson::parse(R"([
      {"type":"text","data":{"text":"看图"}},
      {"type":"image","data":{"file":"a.jpg"}},
      {"type":"text","data":{"text":"和"}},
      {"type":"at","data":{"qq":"200004"}},
      {"type":"text","data":{"text":" 你好[1]"}}])");
  EXPECT_EQ(e["message"], segs);
  // In the simulator's world member 200001 of group 100001 is an admin.
  EXPECT_EQ(e["sender"]["role"], "admin");
  EXPECT_EQ(e["sender"]["user_id"], 200001);
  EXPECT_TRUE(e["sender"].contains("card"));
  EXPECT_TRUE(e["sender"].contains("nickname"));
  // Account 10002 is in group 100001 too, and gets the same message under its own self_id.
  EXPECT_EQ(b.event()["self_id"], 10002);

  // A stranger's message teaches the world a member; an explicit role wins.
  sim.pushGroupMessage({.group = 100002, .user = 777001, .message = "hi", .account = 10002, .role = "owner", .card = "老板"});
  e = b.event();
  EXPECT_EQ(e["sender"]["role"], "owner");
  EXPECT_EQ(e["sender"]["card"], "老板");
  EXPECT_EQ(b.call("get_group_member_info", {{"group_id", 100002}, {"user_id", 777001}})["data"]["card"], "老板");

  // The last argument names the account that receives the notice.
  sim.pushGroupIncrease(100003, 888001, 10001);
  e = a.event();
  EXPECT_EQ(e["post_type"], "notice");
  EXPECT_EQ(e["notice_type"], "group_increase");
  EXPECT_EQ(e["sub_type"], "approve");
  EXPECT_EQ(e["user_id"], 888001);
  EXPECT_EQ(a.call("get_group_member_info", {{"group_id", 100003}, {"user_id", 888001}})["status"], "ok");
  sim.pushGroupDecrease(100003, 888001, 10001);
  e = a.event();
  EXPECT_EQ(e["notice_type"], "group_decrease");
  EXPECT_EQ(e["sub_type"], "leave");
  EXPECT_EQ(a.call("get_group_member_info", {{"group_id", 100003}, {"user_id", 888001}})["status"], "failed");

  // A join request, approved: the answer, then the member's arrival.
  const std::string flag = sim.pushJoinRequest(100003, 640002, "朋友推荐来的", 10001);
  e = a.event();
  EXPECT_EQ(e["post_type"], "request");
  EXPECT_EQ(e["request_type"], "group");
  EXPECT_EQ(e["sub_type"], "add");
  EXPECT_EQ(e["comment"], "朋友推荐来的");
  EXPECT_EQ(e["flag"], flag);
  // Approving the request makes the simulator send the member's join, with the approving account
  // as operator_id.
  EXPECT_EQ(a.call("set_group_add_request", {{"flag", flag}, {"sub_type", "add"}, {"approve", true}, {"reason", ""}})["status"], "ok");
  e = a.event();
  EXPECT_EQ(e["notice_type"], "group_increase");
  EXPECT_EQ(e["user_id"], 640002);
  EXPECT_EQ(e["operator_id"], 10001);

  // Raw events go out as given, with self_id and time filled in.
  sim.pushEvent({{"post_type", "notice"}, {"notice_type", "group_recall"}, {"group_id", 1}, {"user_id", 2}}, 10002);
  // b is in 100003 too, so the approval's notice reached it first.
  e = b.event();
  EXPECT_EQ(e["notice_type"], "group_increase");
  e = b.event();
  EXPECT_EQ(e["notice_type"], "group_recall");
  EXPECT_EQ(e["self_id"], 10002);
  EXPECT_TRUE(e["time"].is_number());
}

TEST(OnebotSim, InjectedFailuresDelaysAndSilence) {
  Sim sim;
  Client cl;
  ASSERT_EQ(cl.open(sim.port()), 101);

  // times = 1 limits the injected failure to one call.
  sim.setAnswer({.action = "send_group_msg", .fail = true, .retcode = 100, .message = "发送失败", .wording = "账号被风控", .times = 1});
  OJson r = cl.call("send_group_msg", {{"group_id", 100001}, {"message", "x"}});
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["retcode"], 100);
  EXPECT_EQ(r["message"], "发送失败");
  EXPECT_EQ(r["wording"], "账号被风控");
  EXPECT_TRUE(r["data"].is_null());
  EXPECT_EQ(cl.call("send_group_msg", {{"group_id", 100001}, {"message", "x"}})["status"], "ok");  // used up

  // Canned data for matching parameters only (a quoted number matches too).
  sim.setAnswer({.action = "get_stranger_info", .when = {{"user_id", 42}}, .data = OJson{{"level", "7"}}});
  // The condition is given as the number 42, and the quoted "42" matches it.
  EXPECT_EQ(cl.call("get_stranger_info", {{"user_id", "42"}})["data"], OJson({{"level", "7"}}));
  // 43 does not match, so the answer comes from the world, whose qqLevel here is 43.
  EXPECT_EQ(cl.call("get_stranger_info", {{"user_id", 43}})["data"]["qqLevel"], 43);
  // Canned data of null is sent as null with status ok.
  sim.setAnswer({.action = "get_group_member_list", .data = OJson(nullptr)});
  r = cl.call("get_group_member_list", {{"group_id", 100001}});
  EXPECT_EQ(r["status"], "ok");
  EXPECT_TRUE(r["data"].is_null());

  // A delayed answer is overtaken by a later call's; a silenced one never comes.
  sim.setAnswer({.action = "get_login_info", .delayMs = 3000});  // long enough to hold under a loaded sanitizer run
  sim.setAnswer({.action = "get_friend_list", .silent = true});
  cl.send({{"action", "get_login_info"}, {"echo", "slow"}});
  cl.send({{"action", "get_friend_list"}, {"echo", "never"}});
  cl.send({{"action", "get_status"}, {"echo", "fast"}});
  std::vector<std::string> order;
  // Frames are read until two responses have come; "never" gets no answer, so these are "fast" and
  // "slow".
  while (order.size() < 2) {
    auto f = cl.readFrame();
    ASSERT_TRUE(f);
    if (f->contains("echo")) order.push_back((*f)["echo"].get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
  const auto friends = sim.actions("get_friend_list");
  ASSERT_EQ(friends.size(), 1u);
  // The silenced call is still recorded, with outcome "silent".
  EXPECT_EQ(friends[0].outcome, "silent");

  // With all injected answers cleared, the friend list comes from the world again: five entries.
  sim.clearAnswers();
  EXPECT_EQ(cl.call("get_friend_list")["data"].size(), 5u);
}

TEST(OnebotSim, RecordsActionsWithParamsAndTimes) {
  Sim sim;
  Client cl;
  ASSERT_EQ(cl.open(sim.port()), 101);
  // Milliseconds since the epoch, taken before the calls so each recorded time must be at or after
  // it.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const OJson params = {{"group_id", 100002}, {"user_id", 200010}, {"reject_add_request", true}};
  cl.call("set_group_kick", params, "k1");
  cl.call("get_login_info");
  // call() already waits for each response, and this wait confirms the second action is recorded
  // before the checks.
  ASSERT_TRUE(sim.waitAction("get_login_info"));

  auto kicks = sim.actions("set_group_kick");
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(kicks[0].account, 10001);
  EXPECT_EQ(kicks[0].params, params);
  EXPECT_EQ(kicks[0].echo, "k1");
  EXPECT_EQ(kicks[0].outcome, "ok");
  EXPECT_GE(kicks[0].timeMs, before);
  // Two actions are recorded: the kick and the login query.
  EXPECT_EQ(sim.actions().size(), 2u);
  // The kick is also told as a notice.
  EXPECT_EQ(cl.event()["sub_type"], "kick");

  sim.clearActions();
  EXPECT_TRUE(sim.actions().empty());
  // With none recorded, waitAction gives up after 50 ms and returns false.
  EXPECT_FALSE(sim.waitAction("get_login_info", 1, 50ms));
}

TEST(OnebotSim, DropsRefusesAndAcceptsAgain) {
  Sim sim;
  {
    Client cl;
    ASSERT_EQ(cl.open(sim.port()), 101);
    ASSERT_TRUE(sim.waitConnections(1));
    // Mode "tcp" closes the connection; the loop reads until the read fails.
    sim.drop(0, "tcp");
    while (cl.readFrame()) {
    }
    // The simulator's count of live connections falls back to 0.
    EXPECT_TRUE(sim.waitConnections(0));
  }
  {
    Client cl;
    ASSERT_EQ(cl.open(sim.port()), 101);
    sim.drop(0, "close");
    while (cl.readFrame()) {
    }
    // Mode "close" ends with a WebSocket close, so the last read fails with
    // websocket::error::closed.
    EXPECT_EQ(cl.lastError, websocket::error::closed);
  }
  struct Case {
    std::string mode;
    int status;
    int want;
  };
  // Refusing with a status answers the handshake with that code, so even 200 counts as declined;
  // mode "tcp" closes without an answer, so open() gives 0.
  for (const auto& c : {Case{"status", 403, 403}, Case{"status", 200, 200}, Case{"tcp", 0, 0}}) {
    sim.refuse(0, c.mode, c.status);
    Client cl;
    EXPECT_EQ(cl.open(sim.port()), c.want) << c.mode << " " << c.status;
  }
  // accept() ends the refusal, and the next handshake succeeds.
  sim.accept();
  {
    Client cl;
    EXPECT_EQ(cl.open(sim.port()), 101);
  }
  // Refusing a set number of times, then letting in.
  sim.refuse(0, "status", 401, 2);
  for (int want : {401, 401, 101}) {
    Client cl;
    EXPECT_EQ(cl.open(sim.port()), want);
  }
}

TEST(OnebotSim, FloodDeliversEveryEventInOrder) {
  Sim sim;
  Client cl;
  ASSERT_EQ(cl.open(sim.port()), 101);
  ASSERT_TRUE(sim.waitConnections(1));
  constexpr int kCount = 3000;
  // flood runs on another thread so this client can read while the events are being sent; its
  // result reports how many were sent and delivered.
  auto result = std::async(std::launch::async, [&] { return sim.flood(kCount, 100001); });
  int64_t last = 0;
  int got = 0;
  while (got < kCount) {
    OJson e = cl.event();
    ASSERT_FALSE(e.is_null()) << "after " << got;
    // Strictly increasing message ids show every event arrived once and in order.
    ASSERT_GT(e["message_id"].get<int64_t>(), last);
    last = e["message_id"].get<int64_t>();
    ++got;
  }
  const OJson r = result.get();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["sent"], kCount);
  EXPECT_EQ(r["delivered"], kCount);
}

}  // namespace
}  // namespace vt::test
