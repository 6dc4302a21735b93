/*
 * Tests the account layer of the bot connection. pendingCalls pairs each outgoing call with an
 * echo id and a mailbox, responseResult turns a response frame into data or a refusal, decodeFrame
 * and echoText read frames, and dialAddress puts the access token into the dial URL. The
 * AccountFiles fixture gives each Account a temporary directory, an io_context, an sseHub and a
 * captured log, so settings files, stats files, published events and log lines can all be checked
 * directly. CallFailures pairs a silentPeer, which completes the WebSocket handshake and then
 * never answers, with a ManualClock that is moved forward until the call's limit runs out.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/sse_hub.hpp"
#include "onebot/account.hpp"
#include "onebot/actions.hpp"
#include "onebot/ws_handshake.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::onebot;
namespace asio = boost::asio;

namespace {

// Decodes text the test expects to be a valid frame. On failure it marks the test failed and
// returns an empty Frame, so the caller can keep going instead of dereferencing nothing.
Frame frameOf(const std::string& text) {
  auto f = decodeFrame(text);
  EXPECT_TRUE(f) << text;
  return f ? *f : Frame{};
}

// Echo ids come from one counter per pendingCalls: three adds give e1, e2 and e3. take removes the
// box it returns, so a later take of the same id, or of an id never issued such as e9, yields
// null.
TEST(AccountCalls, EchoesCountUpAndMatchTheirCall) {
  boost::asio::io_context io;
  pendingCalls p;
  auto [e1, b1] = p.add(io.get_executor());
  auto [e2, b2] = p.add(io.get_executor());
  auto [e3, b3] = p.add(io.get_executor());
  EXPECT_EQ(e1, "e1");
  EXPECT_EQ(e2, "e2");
  EXPECT_EQ(e3, "e3");

  // Responses in another order each reach their own mailbox, once.
  EXPECT_EQ(p.take("e3"), b3);
  EXPECT_EQ(p.take("e1"), b1);
  // e1 was already taken just above, so this second take finds nothing.
  EXPECT_EQ(p.take("e1"), nullptr);
  EXPECT_EQ(p.take("e9"), nullptr);

  // A lost connection closes what is left; the counter goes on.
  auto left = p.takeAll();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], b2);
  EXPECT_TRUE(p.boxes.empty());
  // takeAll emptied boxes but did not reset the counter: after e1 to e3 the next add still gives
  // e4.
  EXPECT_EQ(p.add(io.get_executor()).first, "e4");
}

TEST(AccountCalls, MailboxDeliversOrReportsClosed) {
  boost::asio::io_context io;
  pendingCalls p;
  auto [echo, box] = p.add(io.get_executor());
  // The assertion requires the channel to accept one frame with no receiver waiting. try_receive
  // can then hand that frame to the handler at once, without running io.
  ASSERT_TRUE(box->try_send(boost::system::error_code{}, frameOf(R"({"echo":"e1","status":"ok","data":7})")));
  bool got = false;
  box->try_receive([&](boost::system::error_code ec, Frame f) {
    EXPECT_FALSE(ec);
    EXPECT_EQ(f.data, 7);
    got = true;
  });
  EXPECT_TRUE(got);

  auto [echo2, closed] = p.add(io.get_executor());
  // Closing every box returned by takeAll makes the pending async_receive finish with
  // channel_closed instead of a frame. io.run is needed because that handler completes through the
  // executor.
  for (auto& b : p.takeAll()) b->close();
  bool ended = false;
  closed->async_receive([&](boost::system::error_code ec, Frame) {
    EXPECT_EQ(ec, boost::asio::experimental::channel_errc::channel_closed);
    ended = true;
  });
  io.run();
  EXPECT_TRUE(ended);
}

// The table shows that a call succeeds when status is "ok" or retcode is 0, with missing data read
// as null. On failure, a non-empty wording wins over msg, msg wins over "retcode N", and with none
// of these the fixed default text is used; a null retcode counts as absent.
TEST(AccountCalls, ResponseRules) {
  struct Case {
    const char* response;
    std::string want;  // "ok:<data>" on success, else the error text; every failure is a refusal
  };
  const std::vector<Case> cases = {
      {R"({"status":"ok","retcode":0,"data":{"a":1}})", R"(ok:{"a":1})"},
      {R"({"status":"ok","retcode":100,"data":1})", "ok:1"},
      {R"({"status":"failed","retcode":0,"data":2})", "ok:2"},
      {R"({"status":"ok"})", "ok:null"},
      {R"({"status":"failed","retcode":100,"msg":"m","wording":""})", "m"},
      {R"({"status":"failed","retcode":100,"msg":"m","wording":"群不存在"})", "群不存在"},
      {R"({"status":"failed","retcode":1404})", "retcode 1404"},
      {R"({"status":"failed"})", "操作失败"},
      {R"({"retcode":null})", "操作失败"},
      {R"({})", "操作失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    auto r = responseResult(frameOf(c.response));
    EXPECT_EQ(r ? "ok:" + r->dump() : r.error().msg, c.want);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrKind::refused);
    }
  }
}

TEST(AccountCalls, FrameFields) {
  auto f = frameOf(
      R"({"post_type":"message","message_type":"group","self_id":"10001","group_id":123,"user_id":456,)"
      R"("message_id":"abc","raw_message":"hi [CQ:at,qq=1]","sender":{"role":"admin","card":"卡"},"extra":1})");
  // self_id arrives as the text "10001" yet reads as the number 10001. The unknown key "extra" is
  // ignored.
  EXPECT_EQ(f.self_id, 10001);
  EXPECT_EQ(f.group_id, 123);
  EXPECT_EQ(f.message_id, "abc");
  EXPECT_EQ(f.sender.role, "admin");
  EXPECT_EQ(f.sender.card, "卡");
  EXPECT_TRUE(f.echo.is_null());
  EXPECT_FALSE(f.retcode.has_value());
  // retcode is an optional: absent above, but present with the value 0 here.
  EXPECT_EQ(frameOf(R"({"retcode":0})").retcode, 0);

  EXPECT_EQ(echoText(frameOf(R"({"echo":"e12"})")), "e12");
  // echoText returns only string echoes, so the numeric echo 12 gives empty text.
  EXPECT_EQ(echoText(frameOf(R"({"echo":12})")), "");
  EXPECT_FALSE(decodeFrame("not json"));
  // A known field with the wrong type, status as a number, fails the whole decode, unlike the
  // unknown key above.
  EXPECT_FALSE(decodeFrame(R"({"status":1})"));
}

// With an empty token the URL is left as it is. Otherwise the query is rebuilt with keys in sorted
// order and any old access_token replaced. The token is form-encoded (space to +, and &, / and =
// percent-encoded). Values that were already encoded stay as they were, a bare key such as ok
// gains "=", and the "a;b=1" part is dropped.
TEST(AccountCalls, DialAddressCarriesTheToken) {
  struct Case {
    std::string url, token, want;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:3001", "", "ws://127.0.0.1:3001"},
      {"ws://127.0.0.1:3001", "abc", "ws://127.0.0.1:3001?access_token=abc"},
      {"ws://h/onebot?z=1&access_token=old&a=x+y", "new", "ws://h/onebot?a=x+y&access_token=new&z=1"},
      {"wss://h/?b=%E4%BD%A0&b=2", "a b&c/=", "wss://h/?access_token=a+b%26c%2F%3D&b=%E4%BD%A0&b=2"},
      {"ws://h/?a;b=1&ok", "t", "ws://h/?access_token=t&ok="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = dialAddress(c.url, c.token);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(*r, c.want);
  }
  // An address whose host cannot be parsed is an error whose text starts with a fixed prefix.
  EXPECT_TRUE(dialAddress("ws://bad host", "t").error().msg.starts_with("地址无效："));
}

// The send limit grows with the media in the message: plain text 15s, one image 60s, a video with
// an image 180s.
TEST(AccountCalls, GroupMessageLimits) {
  EXPECT_EQ(act::sendGroupLimit("你好"), Duration(15s));
  EXPECT_EQ(act::sendGroupLimit("看图 [CQ:image,file=a.png]"), Duration(60s));
  EXPECT_EQ(act::sendGroupLimit("[CQ:video,file=v.mp4] [CQ:image,file=a.png]"), Duration(180s));
}

// Log lines are collected into lines under linesMu. Each test starts with an empty vector, so
// tests can count exactly the lines they cause.
struct AccountFiles : ::testing::Test {
  vt::test::TempDir dir;
  boost::asio::io_context io;
  sseHub hub;
  std::vector<std::string> lines;
  std::mutex linesMu;
  void SetUp() override {
    setLogObserver([this](const std::string& l) {
      std::lock_guard lock(linesMu);
      lines.push_back(l);
    });
  }
  // Clearing the observer stops a later log line from calling a lambda that holds this destroyed
  // fixture's pointer.
  void TearDown() override { setLogObserver(nullptr); }
  // Builds a fresh Account with id acc1 in the temp directory, a URL on port 1 and an empty token.
  // An empty name falls back to the id, as SettingsFileLoading shows.
  std::shared_ptr<Account> make(std::string name = "") {
    return newAccount({io.get_executor(), dir.path, &hub}, "acc1", std::move(name), "ws://127.0.0.1:1", "");
  }
};

TEST_F(AccountFiles, SettingsFileLoading) {
  // Missing file: defaults, no message.
  auto a = make();
  EXPECT_EQ(a->name, "acc1");
  EXPECT_EQ(a->settingsPath, dir.path / "settings-acc1.json");
  EXPECT_EQ(a->getSettings()->autoReplyCooldown, defaultSettings().autoReplyCooldown);
  EXPECT_TRUE(lines.empty());

  // Keys missing from the file keep their defaults.
  vt::test::writeText(dir.path / "settings-acc1.json", R"({"managedGroups":[5,5,-1,7],"welcome":{"enabled":true}})");
  // managedGroups [5,5,-1,7] loads as {5,7}: the duplicate and the negative id are dropped, and
  // the order is kept.
  auto b = make("小号");
  EXPECT_EQ(b->name, "小号");
  EXPECT_EQ(b->getSettings()->managedGroups, (std::vector<int64_t>{5, 7}));
  EXPECT_TRUE(b->getSettings()->welcome.enabled);
  EXPECT_EQ(b->getSettings()->welcome.message, defaultSettings().welcome.message);
  EXPECT_EQ(b->getSettings()->autoReplyCooldown, defaultSettings().autoReplyCooldown);
  EXPECT_FALSE(vt::test::readText(dir.path / "settings-acc1.json").find("autoReplyCooldown") != std::string::npos)
      << "loading does not rewrite the file";

  // A broken file: defaults and one line naming the account.
  vt::test::writeText(dir.path / "settings-acc1.json", R"({"managedGroups":"x"})");
  // A string where a list belongs makes the whole file count as broken. c gets the empty default
  // groups, and exactly one log line appears, carrying the account's name.
  auto c = make("小号");
  EXPECT_TRUE(c->getSettings()->managedGroups.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" [小号] 设置文件损坏，已使用默认设置："), std::string::npos) << lines[0];
}

TEST_F(AccountFiles, SettingsUpdates) {
  auto a = make();
  // Subscribing before any update lets the test read the status event that a successful update
  // publishes. The wake callback does nothing.
  auto q = hub.subscribe([] {});
  const auto before = a->getSettings();

  // A failing change leaves everything as it was.
  auto bad = a->updateSettings([](const Settings&) -> Result<Settings> { return fail("不行"); });
  EXPECT_EQ(bad.error().msg, "不行");
  // getSettings returns a shared pointer, so equality with before means the very same document is
  // still installed. No file was created either.
  EXPECT_EQ(a->getSettings(), before);
  EXPECT_FALSE(std::filesystem::exists(a->settingsPath));

  auto good = a->updateSettings([](const Settings& s) -> Result<Settings> {
    // Changes are made to a clone, which is why before still shows no groups after the update.
    Settings n = cloneSettings(s);
    n.managedGroups = {11, 22, 33};
    return n;
  });
  ASSERT_TRUE(good) << good.error().msg;
  EXPECT_EQ(a->getSettings(), *good);
  EXPECT_TRUE(before->managedGroups.empty()) << "the old document is never changed";
  // The file is written pretty-printed with four-space indentation, so the list opens onto its own
  // lines.
  EXPECT_NE(vt::test::readText(a->settingsPath).find("\"managedGroups\": [\n    11,"), std::string::npos);
  auto ev = q->take();
  ASSERT_TRUE(ev);
  // One update publishes one status event. Its data starts with the account id and carries
  // managedCount 3 from the three new groups.
  EXPECT_TRUE(ev->starts_with("event: status\ndata: {\"id\":\"acc1\",")) << *ev;
  EXPECT_NE(ev->find("\"managedCount\":3"), std::string::npos);

  // The file cannot be written: the update fails and the installed document stays.
  std::filesystem::remove(a->settingsPath);
  // A directory standing where the settings file goes makes the write fail.
  std::filesystem::create_directory(a->settingsPath);
  auto blocked = a->updateSettings([](const Settings& s) -> Result<Settings> { return cloneSettings(s); });
  EXPECT_FALSE(blocked);
  EXPECT_EQ(a->getSettings(), *good);
}

TEST_F(AccountFiles, StatusSnapshot) {
  // broadcastSent counts only when the stats date is today: this file gives 4, while the old date
  // used for b below gives 0.
  vt::test::writeText(dir.path / "stats-acc1.json", R"({"date":")" + today() + R"(","broadcastSent":4})");
  auto a = make("主号");
  auto st = json::encode(a->status());
  EXPECT_EQ(st.dump(),
            R"({"id":"acc1","name":"主号","connected":false,"selfId":0,"nickname":"","url":"ws://127.0.0.1:1",)"
            R"("managedCount":0,"broadcastSentToday":4,"broadcastTask":null})");

  vt::test::writeText(dir.path / "stats-acc1.json", R"({"date":"2001-01-01","broadcastSent":4})");
  auto b = make();
  {
    // The task is set while holding mu. Fields left at their defaults (sent, failed, skipped,
    // current) show as 0 in the status.
    std::lock_guard lock(b->mu);
    b->task = Task{.id = 5, .status = "running", .total = 2, .startedAt = 5};
    b->task->results.push_back({.gid = 9, .ok = false, .err = "x"});
  }
  auto st2 = json::encode(b->status());
  EXPECT_EQ(st2["broadcastSentToday"], 0);
  EXPECT_EQ(st2["broadcastTask"].dump(),
            R"({"id":5,"status":"running","total":2,"sent":0,"failed":0,"skipped":0,"startedAt":5,)"
            R"("results":[{"gid":9,"ok":false,"err":"x"}],"current":0})");
}

// A WebSocket peer on 127.0.0.1 that completes the opening handshake, then
// takes what it is sent and never answers.
struct silentPeer {
  unsigned short port = 0;
  // The shared pointer lets the serving coroutine keep the buffer alive on its own, since it holds
  // its own copy of the pointer.
  std::shared_ptr<std::string> received = std::make_shared<std::string>();

  explicit silentPeer(asio::io_context& io) {
    // Binding to port 0 lets the system choose a free port. It is read back before the acceptor is
    // moved into the coroutine.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, serve(std::move(acceptor), received), asio::detached);
  }

  // Accepts one connection, reads the upgrade request up to the blank line, and answers 101 with
  // the accept value that expectedAccept derives from the client's key. It then appends every byte
  // it reads to received. as_tuple turns each error into a value, so any failure just ends the
  // coroutine.
  static asio::awaitable<void> serve(asio::ip::tcp::acceptor acc, std::shared_ptr<std::string> received) {
    constexpr auto tok = asio::as_tuple(asio::use_awaitable);
    auto [ec, sock] = co_await acc.async_accept(tok);
    if (ec) co_return;
    std::string head;
    auto [rec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(head), "\r\n\r\n", tok);
    if (rec) co_return;
    const std::string name = "Sec-WebSocket-Key: ";
    // The key runs from just after the header name to the end of that header line.
    const auto at = head.find(name) + name.size();
    const std::string key = head.substr(at, head.find("\r\n", at) - at);
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + expectedAccept(key) + "\r\n\r\n";
    if (auto [wec, w] = co_await asio::async_write(sock, asio::buffer(answer), tok); wec) co_return;
    char buf[4096];
    for (;;) {
      auto [e, got] = co_await sock.async_read_some(asio::buffer(buf), tok);
      if (e) co_return;
      received->append(buf, got);
    }
  }
};

// Failed calls say what went wrong in their kind as well as in their text.
TEST_F(AccountFiles, CallFailures) {
  struct Case {
    const char* what;
    bool peerListens;  // connected to a peer that never answers; else not connected at all
    std::string want;
    ErrKind kind;
  };
  const Case cases[] = {
      {"not connected", false, "主号 未连接", ErrKind::notConnected},
      {"no answer within the limit", true, "get_group_list 超时", ErrKind::timedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own ManualClock, which the loops below advance to pass the call's 1s
    // limit.
    ManualClock clock;
    // restart clears the stopped state io is left in when the previous case ran out of work.
    io.restart();
    auto a = make("主号");
    std::optional<silentPeer> peer;
    if (c.peerListens) peer.emplace(io);
    std::optional<Result<json::OJson>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (peer) {
            // A successful dial is installed as a->ws with connected set, under mu. a->call then
            // sends over it.
            auto conn = co_await wsDial(io.get_executor(), "ws://127.0.0.1:" + std::to_string(peer->port), "", 10s);
            if (!conn) ADD_FAILURE() << conn.error().msg;
            std::lock_guard lock(a->mu);
            a->ws = conn.value_or(nullptr);
            a->connected = conn.has_value();
          }
          got = co_await a->call("get_group_list", nullptr, 1s);
        },
        asio::detached);
    // The limit is moved past only once the request is out.
    while (!got && peer && peer->received->empty()) io.run_one();
    // Each pass moves the clock by 1s and runs one handler until the call stores its result. With
    // no peer the clock is left alone, because that call fails without waiting.
    while (!got) {
      if (peer) clock.advance(1s);
      io.run_one();
    }
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().msg, c.want);
    EXPECT_EQ(got->error().kind, c.kind);
    std::lock_guard lock(a->mu);
    // Whichever way the call failed, its mailbox has been removed from pending.
    EXPECT_TRUE(a->pending.boxes.empty());
    // Closing and dropping the socket ends the peer's read loop, so no connection carries over
    // into the next case.
    if (a->ws) a->ws->close();
    a->ws.reset();
  }
  // After the last case, restart and poll run whatever handlers closing the socket left queued.
  io.restart();
  io.poll();
}

}  // namespace
