// An account against an in-process OneBot peer built on Beast's WebSocket
// server: login info, calls matched by echo, time-outs, losses, reconnects,
// keep-alive and events. The account's time runs on a ManualClock.
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/sse_hub.hpp"
#include "onebot/account.hpp"
#include "support.hpp"
#include "ws_test_peers.hpp"

using namespace vt;
using namespace vt::onebot;
using namespace vt::test;
using namespace std::chrono_literals;
using json::OJson;

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Completion token that hands back the error code and results as a tuple instead of throwing, so
// every co_await below checks ec itself and a failed operation just ends the coroutine.
constexpr auto tok = boost::asio::as_tuple(boost::asio::use_awaitable);

// A OneBot 11 peer: answers actions through a responder, pushes events, drops
// and refuses connections on request. Runs on a thread of its own.
class OneBotPeer {
 public:
  // One message the peer received; raw is the exact text, while action, echo and params stay
  // default-constructed when raw is not a JSON object.
  struct Request {
    std::string raw;
    std::string action;
    OJson echo;
    OJson params;
  };
  // The response without its echo; nullopt answers nothing; the string "drop"
  // closes the connection instead of answering.
  using Responder = std::function<std::optional<OJson>(const Request&)>;

  // Port 0 lets the system pick a free port, read back for url(); the accept loop is queued before
  // the thread starts running io_, so it is the first work the thread does.
  OneBotPeer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, acceptLoop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping io_ first makes run() return so join does not block; coroutines still suspended are
  // dropped with the io_context.
  ~OneBotPeer() {
    io_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }

  // Guarded by mu_ because tests replace the responder from their own thread while onRequest reads
  // it on the peer's thread.
  void setResponder(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }
  // Keeps replies until n are waiting, then sends them newest first.
  void holdReplies(std::size_t n) {
    // Posted rather than assigned so hold_ is only ever written on the peer's thread, in order
    // with the requests already queued there.
    boost::asio::post(io_, [this, n] { hold_ = n; });
  }
  // Goes to the newest connection; with none open the text is discarded.
  void push(std::string text) {
    boost::asio::post(io_, [this, text = std::move(text)] {
      if (current_) send(current_, text);
    });
  }
  void drop() {
    boost::asio::post(io_, [this] { dropCurrent(); });
  }
  // Answers later handshakes with this HTTP status; 0 accepts again.
  void refuseWith(int status) { refuse_ = status; }

  // Returns a copy taken under the lock, so a test can inspect it while the peer keeps appending.
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // One entry per HTTP request head read, refused handshakes included; the Authorization value is
  // empty when the header is absent.
  std::vector<std::pair<std::string, std::string>> handshakes() {  // target, Authorization
    std::lock_guard lock(mu_);
    return handshakes_;
  }
  // Atomic counters, read without the lock; connections counts only completed WebSocket
  // handshakes.
  int pings() const { return pings_; }
  int connections() const { return connections_; }

 private:
  // Per-connection state: out is the send queue, and wake is a timer set to the far future, so its
  // wait ends only when cancelled, which serves as the signal that out changed or the connection
  // closed.
  struct Conn {
    websocket::stream<beast::tcp_stream> ws;
    std::deque<std::string> out;
    boost::asio::steady_timer wake;
    bool closed = false;
    explicit Conn(beast::tcp_stream s)
        : ws(std::move(s)), wake(ws.get_executor(), std::chrono::steady_clock::time_point::max()) {}
  };

  // Each accepted socket gets its own session coroutine; an accept error, as when the io_context
  // stops, ends the loop.
  boost::asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(tok);
      if (ec) co_return;
      boost::asio::co_spawn(io_, session(beast::tcp_stream(std::move(sock))), boost::asio::detached);
    }
  }

  // Reads the upgrade request by hand before accepting, so the target and Authorization are
  // recorded and a refusal can be answered with a plain HTTP status.
  boost::asio::awaitable<void> session(beast::tcp_stream stream) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    if (auto [ec, n] = co_await http::async_read(stream, buf, req, tok); ec) co_return;
    {
      std::lock_guard lock(mu_);
      handshakes_.emplace_back(std::string(req.target()), std::string(req[http::field::authorization]));
    }
    // refuse_ is read once per handshake; the HTTP/1.1 response with that status and a short body
    // is written, then both directions are shut, so the client sees a failed upgrade rather than a
    // loss.
    if (const int status = refuse_; status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.body() = "refused";
      res.prepare_payload();
      co_await http::async_write(stream, res, tok);
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    // Shared between the session, its writer and current_, so the connection outlives whichever of
    // them finishes first.
    auto conn = std::make_shared<Conn>(std::move(stream));
    // Counts ping frames from the client; pings() exposes the total for the keep-alive test.
    conn->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_;
    });
    // Completes the handshake with the request already read above instead of reading it again.
    if (auto [ec] = co_await conn->ws.async_accept(req, tok); ec) co_return;
    ++connections_;
    // The newest connection replaces current_, so push and drop always aim at the latest one.
    current_ = conn;
    boost::asio::co_spawn(io_, writer(conn), boost::asio::detached);
    // Handles each message on the peer's thread, one at a time; any read error, including the
    // socket closed by dropCurrent, ends the loop.
    for (;;) {
      beast::flat_buffer in;
      auto [ec, n] = co_await conn->ws.async_read(in, tok);
      if (ec) break;
      onRequest(conn, beast::buffers_to_string(in.data()));
    }
    // Setting closed and cancelling the timer wakes the writer so it returns; current_ is cleared
    // only if it is still this connection, so an older session ending never clears a newer one.
    conn->closed = true;
    conn->wake.cancel();
    if (current_ == conn) current_.reset();
  }

  // The only writer of a connection, so two writes are never outstanding on the stream at once;
  // queued text still waiting when closed is set is never sent.
  boost::asio::awaitable<void> writer(std::shared_ptr<Conn> conn) {
    for (;;) {
      while (conn->out.empty() && !conn->closed) co_await conn->wake.async_wait(tok);
      if (conn->closed) co_return;
      const std::string text = std::move(conn->out.front());
      conn->out.pop_front();
      conn->ws.text(true);
      if (auto [ec, n] = co_await conn->ws.async_write(boost::asio::buffer(text), tok); ec) co_return;
    }
  }

  // If the writer is mid-write the cancel finds no wait, but the writer checks out before waiting
  // again, so the text is not lost.
  void send(const std::shared_ptr<Conn>& conn, std::string text) {
    conn->out.push_back(std::move(text));
    conn->wake.cancel();
  }

  // Closes the TCP socket under the WebSocket without a close frame, so the client sees an abrupt
  // loss; the session's pending read then fails and cleans up.
  void dropCurrent() {
    if (!current_) return;
    beast::error_code ec;
    beast::get_lowest_layer(current_->ws).socket().close(ec);
  }

  // Runs on the peer's thread; the request is recorded and the responder copied under the lock,
  // then called after it is released.
  void onRequest(const std::shared_ptr<Conn>& conn, std::string raw) {
    Request r;
    r.raw = raw;
    auto j = json::parse(raw);
    if (j && j->is_object()) {
      r.action = j->value("action", "");
      r.echo = j->value("echo", OJson());
      r.params = j->value("params", OJson());
    }
    Responder responder;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      responder = responder_;
    }
    // With no responder set, nothing is answered.
    auto reply = responder ? responder(r) : std::nullopt;
    if (!reply) return;
    // A reply that is the JSON string "drop" closes the connection, and the request gets no
    // answer.
    if (*reply == "drop") {
      dropCurrent();
      return;
    }
    (*reply)["echo"] = r.echo;
    // The echo was added above, so the held text is the full reply the client matches.
    held_.push_back(reply->dump());
    // With hold_ at 0 every reply goes out at once. With hold_ 3, the first two wait, the third
    // sends them as 3, 2, 1, newest first, and hold_ returns to 0.
    if (held_.size() < hold_) return;
    hold_ = 0;
    while (!held_.empty()) {
      send(conn, std::move(held_.back()));
      held_.pop_back();
    }
  }

  // Declared before acceptor_, which is built on it; thread_ starts only in the constructor body,
  // after both exist.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Responder responder_;
  std::vector<Request> requests_;
  std::vector<std::pair<std::string, std::string>> handshakes_;
  // Atomic because the test thread sets it while sessions read it.
  std::atomic<int> refuse_{0};
  std::atomic<int> pings_{0};
  std::atomic<int> connections_{0};
  // Touched only on the peer's thread.
  std::shared_ptr<Conn> current_;
  // 0 means replies are not held.
  std::size_t hold_ = 0;
  std::vector<std::string> held_;
};

// A OneBot success envelope; data defaults to null.
OJson ok(OJson data = nullptr) { return OJson{{"status", "ok"}, {"retcode", 0}, {"data", std::move(data)}}; }

// Far beyond any test: the keep-alive's pauses never end unless a test asks.
constexpr Duration kKeepAlive = 1h;

// Members are destroyed in reverse order, so client stops first, then the log lines, hub,
// directory, peer and last the clock.
struct ConcurrencyAccount : ::testing::Test {
  ManualClock clock;  // first: every timer of the account lives and dies on it
  OneBotPeer peer;
  TempDir dir;
  vt::sseHub hub;
  std::mutex mu;
  std::vector<std::string> lines;
  ClientIo client;  // last: its threads stop before anything above goes away

  // Every log line is collected for linesWith; the default responder logs the account in as 10001
  // and answers any other action with success.
  void SetUp() override {
    setLogObserver([this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    });
    peer.setResponder([](const OneBotPeer::Request& r) -> std::optional<OJson> {
      if (r.action == "get_login_info") return ok({{"user_id", 10001}, {"nickname", "小明"}});
      return ok();
    });
  }
  // The observer captures this, so it is removed before the fixture goes away.
  void TearDown() override { setLogObserver(nullptr); }

  // keepAlive is set to kKeepAlive so its pauses on the clock can be told apart from the
  // back-off's.
  std::shared_ptr<Account> make(const std::string& url, const std::string& token = "") {
    auto a = newAccount({client.io.get_executor(), dir.path, &hub}, "a1", "测试号", url, token);
    a->timing.keepAlive = kKeepAlive;
    return a;
  }
  std::vector<std::string> linesWith(const std::string& part) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  // The reconnect back-off's waits in seconds, in order.
  std::vector<long> backoffWaits() {
    std::vector<long> out;
    for (const auto d : clock.pauses())
      if (d != kKeepAlive) out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    return out;
  }
  // Waits for cond while letting every back-off wait pass at once.
  bool waitPassingBackoff(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    return waitUntil(
        [&] {
          const auto p = clock.pauses();
          if (!p.empty() && p.back() != kKeepAlive && clock.waiting() > 0) clock.advance(p.back());
          return cond();
        },
        limit);
  }
  // 10001 is the user id the default responder returns for get_login_info.
  bool loggedIn(const std::shared_ptr<Account>& a) {
    return waitUntil([&] { return a->status().connected && a->status().selfId == 10001; });
  }
};

// Also checks that a second start of a running account returns false, and that the token reaches
// the peer both in the query (the space as +) and as a Bearer header.
TEST_F(ConcurrencyAccount, ConnectsLogsInAndPublishesStatus) {
  auto q = hub.subscribe([] {});
  auto a = make(peer.url("/onebot"), "tok en");
  ASSERT_TRUE(startAccount(a));
  EXPECT_FALSE(startAccount(a));
  ASSERT_TRUE(loggedIn(a));
  EXPECT_EQ(a->status().nickname, "小明");

  auto hs = peer.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].first, "/onebot?access_token=tok+en");
  EXPECT_EQ(hs[0].second, "Bearer tok en");

  auto reqs = peer.requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].raw, R"({"action":"get_login_info","echo":"e1","params":{}})");

  EXPECT_EQ(linesWith("[测试号] 已连接 " + peer.url("/onebot")).size(), 1u);
  EXPECT_EQ(linesWith("[测试号] QQ：小明（10001）").size(), 1u);

  // One event on connecting, one once the login info arrived.
  std::vector<std::string> events;
  // Drains the hub queue until the two expected events have arrived.
  ASSERT_TRUE(waitUntil([&] {
    while (auto e = q->take()) events.push_back(*e);
    return events.size() >= 2;
  }));
  EXPECT_NE(events[0].find(R"("connected":true,"selfId":0)"), std::string::npos) << events[0];
  EXPECT_NE(events.back().find(R"("connected":true,"selfId":10001,"nickname":"小明")"), std::string::npos);
}

// All 16 replies are held and then sent newest first, so a call can only get its own n back if
// answers are matched by echo rather than by order.
TEST_F(ConcurrencyAccount, ConcurrentCallsGetTheirOwnAnswers) {
  constexpr int kCalls = 16;
  peer.setResponder([](const OneBotPeer::Request& r) -> std::optional<OJson> {
    if (r.action == "get_login_info") return ok({{"user_id", 10001}, {"nickname", "小明"}});
    return ok(r.params);
  });
  auto a = make(peer.url());
  startAccount(a);
  ASSERT_TRUE(loggedIn(a));
  peer.holdReplies(kCalls);  // answered newest first

  std::vector<std::future<Result<OJson>>> futures;
  for (int i = 0; i < kCalls; ++i) futures.push_back(client.spawn(a->call("get_group_info", {{"n", i}}, 20s)));
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(futures[i].wait_for(30s), std::future_status::ready);
    auto r = futures[i].get();
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ((*r)["n"], i);
  }

  std::set<int> numbers;
  for (const auto& r : peer.requests()) {
    if (r.action != "get_group_info") continue;
    ASSERT_TRUE(r.echo.is_string());
    const std::string e = r.echo.get<std::string>();
    ASSERT_EQ(e[0], 'e');
    numbers.insert(std::stoi(e.substr(1)));
  }
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(*numbers.rbegin() - *numbers.begin(), kCalls - 1) << "consecutive echo numbers";
  EXPECT_EQ(*numbers.begin(), 2);  // after the login info's e1
  // No call is left waiting once all have been answered.
  std::lock_guard lock(a->mu);
  EXPECT_TRUE(a->pending.boxes.empty());
}

TEST_F(ConcurrencyAccount, TimeOutAndFailureTexts) {
  peer.setResponder([](const OneBotPeer::Request& r) -> std::optional<OJson> {
    if (r.action == "get_login_info") return ok({{"user_id", 10001}, {"nickname", "小明"}});
    if (r.action == "silent") return std::nullopt;
    return r.params["reply"];
  });
  auto a = make(peer.url());
  startAccount(a);
  ASSERT_TRUE(loggedIn(a));

  // 200 ms limit; the peer never answers silent, so only the limit ends it.
  auto silent = client.spawn(a->call("silent", nullptr, 200ms));
  // Stepped until the call ends: its limit may start a moment after the peer saw it.
  ASSERT_TRUE(waitUntil([&] {
    clock.advance(200ms);
    return silent.wait_for(0s) == std::future_status::ready;
  }));
  auto t = silent.get();
  EXPECT_EQ(t ? std::string("ok") : t.error().msg, "silent 超时");
  {
    std::lock_guard lock(a->mu);
    EXPECT_TRUE(a->pending.boxes.empty());
  }

  // Reply envelopes and the text expected back: an empty wording falls back to msg, a bare failure
  // gives a generic text, a retcode alone is named, and retcode 0 or status ok count as success.
  struct Case {
    OJson reply;
    std::string want;  // "ok" on success
  };
  const std::vector<Case> cases = {
      {{{"status", "failed"}, {"retcode", 100}, {"msg", "m"}, {"wording", ""}}, "m"},
      {{{"status", "failed"}, {"retcode", 100}, {"msg", "m"}, {"wording", "群已解散"}}, "群已解散"},
      {{{"status", "failed"}}, "操作失败"},
      {{{"status", "failed"}, {"retcode", 1200}}, "retcode 1200"},
      {{{"status", "failed"}, {"retcode", 0}}, "ok"},
      {{{"status", "ok"}, {"retcode", 7}}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    // The responder returns params.reply as the whole response, so each case's envelope is what
    // the call receives.
    auto r = client.run(a->call("set_group_card", {{"reply", c.reply}}, 5s));
    EXPECT_EQ(r ? std::string("ok") : r.error().msg, c.want);
  }

  // sendGroup: parameters in order, only the error comes back.
  peer.setResponder([](const OneBotPeer::Request& r) -> std::optional<OJson> {
    // Only the message bad fails; the check below reads the request before it.
    if (r.params["message"] == "bad") return OJson{{"status", "failed"}, {"wording", "发送失败"}};
    return ok({{"message_id", 1}});
  });
  EXPECT_TRUE(client.run(a->sendGroup(123, "看 [CQ:image,file=a.png]")));
  EXPECT_EQ(client.run(a->sendGroup(123, "bad")).error().msg, "发送失败");
  auto reqs = peer.requests();
  ASSERT_GE(reqs.size(), 2u);
  // The second to last request is the successful sendGroup, since the failing one came last.
  const auto& sent = reqs[reqs.size() - 2];
  EXPECT_EQ(sent.raw, R"({"action":"send_group_msg","echo":")" + sent.echo.get<std::string>() +
                          R"(","params":{"group_id":123,"message":"看 [CQ:image,file=a.png]"}})");
}

// Its responder drops the connection on vanish instead of answering.
TEST_F(ConcurrencyAccount, LossDuringACallEndsItAtOnceAndReconnects) {
  peer.setResponder([](const OneBotPeer::Request& r) -> std::optional<OJson> {
    if (r.action == "get_login_info") return ok({{"user_id", 10001}, {"nickname", "小明"}});
    if (r.action == "vanish") return OJson("drop");
    return ok();
  });
  auto a = make(peer.url());
  startAccount(a);
  ASSERT_TRUE(loggedIn(a));
  auto q = hub.subscribe([] {});

  // The limit is far beyond the test's own: only the loss can end the call.
  auto r = client.run(a->call("vanish", nullptr, 3600s), 30s);
  // The call ends through the loss, long before its one-hour limit.
  EXPECT_EQ(r ? std::string("ok") : r.error().msg, "连接已断开");

  // The connection line follows the flag: wait for both.
  ASSERT_TRUE(waitPassingBackoff(
      [&] { return peer.connections() == 2 && a->status().connected && linesWith("已连接").size() >= 2; }));
  EXPECT_EQ(linesWith("[测试号] 连接断开，正在重连…").size(), 1u);
  EXPECT_EQ(linesWith("已连接").size(), 2u);
  EXPECT_TRUE(linesWith("失败").empty());
  // One back-off pause of 2 s between the loss and the reconnect.
  EXPECT_EQ(backoffWaits(), (std::vector<long>{2}));
  bool sawDown = false;
  while (auto e = q->take()) sawDown = sawDown || e->find(R"("connected":false)") != std::string::npos;
  EXPECT_TRUE(sawDown);

  // The echo counter is not reset by the reconnect. The second login call
  // must have its number before this call takes the next one.
  ASSERT_TRUE(waitUntil([&] {
    // Waits until the second login has taken its echo number, so the call below gets the next one.
    int logins = 0;
    for (const auto& req : peer.requests()) logins += req.action == "get_login_info";
    return logins == 2;
  }));
  ASSERT_TRUE(client.run(a->call("get_status", nullptr, 5s)));
  int highest = 0;
  for (const auto& req : peer.requests()) highest = std::max(highest, std::stoi(req.echo.get<std::string>().substr(1)));
  // Echoes run e1 login, e2 vanish, e3 second login, so this call is at least e4.
  EXPECT_GE(highest, 4);  // e1 login, e2 vanish, e3 login again, then this call
  EXPECT_EQ(peer.requests().back().echo, "e" + std::to_string(highest));
}

// onEvent is a plain lambda returning an awaitable, so the throw happens at the call itself,
// inside the account's reader, before any coroutine exists.
TEST_F(ConcurrencyAccount, AnExceptionInTheReaderIsALossLikeAnyOther) {
  peer.setResponder([](const OneBotPeer::Request& r) -> std::optional<OJson> {
    if (r.action == "get_login_info") return ok({{"user_id", 10001}, {"nickname", "小明"}});
    if (r.action == "slow") return std::nullopt;  // never answered
    return ok();
  });
  auto a = make(peer.url());
  std::atomic<int> events{0};
  // Not a coroutine: the first event throws inside the reader itself.
  a->onEvent = [&](std::shared_ptr<Account>, Frame) -> boost::asio::awaitable<void> {
    if (events++ == 0) throw std::runtime_error("坏事件");
    return []() -> boost::asio::awaitable<void> { co_return; }();
  };
  startAccount(a);
  ASSERT_TRUE(loggedIn(a));
  auto q = hub.subscribe([] {});
  auto waiting = client.spawn(a->call("slow", nullptr, 3600s));
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& r : peer.requests())
      if (r.action == "slow") return true;
    return false;
  }));
  // The clock moves 5 s first, so the loss time differs from the connect time; lostAt is taken
  // right before the event that causes the loss.
  clock.advance(5s);
  const MonoTime lostAt = monoNow();
  peer.push(R"({"post_type":"notice","notice_type":"x","self_id":10001,"time":1})");

  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto r = waiting.get();
  EXPECT_EQ(r ? std::string("ok") : r.error().msg, "连接已断开");
  // downSince must be the clock's time at the loss, not a later time.
  EXPECT_EQ(a->connection().downSince, lostAt);
  ASSERT_TRUE(waitPassingBackoff([&] { return peer.connections() == 2 && a->status().connected; }));
  EXPECT_EQ(linesWith("[测试号] 连接出错：坏事件").size(), 1u);
  EXPECT_EQ(linesWith("[测试号] 连接断开，正在重连…").size(), 1u);
  EXPECT_EQ(backoffWaits(), (std::vector<long>{2}));
  bool sawDown = false;
  while (auto e = q->take()) sawDown = sawDown || e->find(R"("connected":false)") != std::string::npos;
  EXPECT_TRUE(sawDown);
  // The new connection carries events again.
  peer.push(R"({"post_type":"notice","notice_type":"x","self_id":10001,"time":2})");
  EXPECT_TRUE(waitUntil([&] { return events == 2; }));
}

// A free port that nothing listens on, so every dial fails.
TEST_F(ConcurrencyAccount, ReconnectWaitsWhileNapCatIsDown) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(freePort());
  auto a = make(url);
  startAccount(a);
  ASSERT_TRUE(waitPassingBackoff([&] { return backoffWaits().size() >= 7; }));
  auto w = backoffWaits();
  // The back-off doubles from 2 s and is capped at 30 s; only the first failure is logged, with a
  // note that it will retry.
  EXPECT_EQ(std::vector<long>(w.begin(), w.begin() + 7), (std::vector<long>{2, 4, 8, 16, 30, 30, 30}));
  auto failures = linesWith("失败");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("[测试号] 连接 " + url + " 失败：dial tcp "), std::string::npos) << failures[0];
  EXPECT_TRUE(failures[0].ends_with("（将自动重试）"));
  EXPECT_FALSE(a->status().connected);
}

// The peer accepts the TCP connection and reads the upgrade request but never replies, so only the
// 2 s dial limit ends the attempt.
TEST_F(ConcurrencyAccount, HandshakeToAPeerThatNeverAnswersEndsAtTheDialLimit) {
  // Takes the connection and the upgrade request, then says nothing.
  TcpPeer mute([](tcp::socket& s) {
    readHead(s);
    std::string rest;
    readHead(s, &rest);  // until the client gives up
  });
  const std::string url = "ws://127.0.0.1:" + std::to_string(mute.port());
  auto a = make(url);
  a->timing.dialTimeout = 2s;
  const MonoTime started = monoNow();
  startAccount(a);
  ASSERT_TRUE(waitUntil([&] { return mute.accepted() == 1; }));
  // Time moves in small steps until the dial gives up.
  ASSERT_TRUE(waitUntil([&] {
    if (!linesWith("失败").empty()) return true;
    clock.advance(100ms);
    return false;
  }));
  // At least the dial limit of clock time passed before the failure was logged.
  EXPECT_GE(monoNow() - started, 2s);
  const auto failures = linesWith("失败");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("[测试号] 连接 " + url + " 失败："), std::string::npos) << failures[0];
  EXPECT_FALSE(a->status().connected);
  // And it tries again after its back-off.
  EXPECT_TRUE(waitPassingBackoff([&] { return mute.accepted() == 2; }));
}

// After a loss, refused reconnects (401) keep backing off 2, 4, 8 s without logging a failure;
// once the peer accepts again the account reconnects.
TEST_F(ConcurrencyAccount, RefusalAfterALossIsNotLogged) {
  auto a = make(peer.url());
  startAccount(a);
  ASSERT_TRUE(loggedIn(a));
  peer.refuseWith(401);
  peer.drop();
  ASSERT_TRUE(waitPassingBackoff([&] { return backoffWaits().size() >= 3; }));
  auto w = backoffWaits();
  EXPECT_EQ(std::vector<long>(w.begin(), w.begin() + 3), (std::vector<long>{2, 4, 8}));
  EXPECT_TRUE(linesWith("失败").empty());
  peer.refuseWith(0);
  ASSERT_TRUE(waitPassingBackoff([&] { return peer.connections() == 2 && a->status().connected; }, 20s));
}

// Login info fails, so selfId stays 0 until the first event supplies 555; the later event's 666 is
// a string and must not replace it.
TEST_F(ConcurrencyAccount, EventsLearnSelfIdAndRunSideBySide) {
  peer.setResponder([](const OneBotPeer::Request& r) -> std::optional<OJson> {
    if (r.action == "get_login_info") return OJson{{"status", "failed"}, {"retcode", 1}, {"wording", "未登录"}};
    return ok();
  });
  auto a = make(peer.url());
  // The first event's task waits until the second one's task has run.
  using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Capacity 1: the second event's try_send succeeds without anyone waiting, and the first event's
  // receive takes it later.
  auto gate = std::make_shared<Gate>(client.io.get_executor(), 1);
  std::vector<std::string> seen;
  a->onEvent = [&, gate](std::shared_ptr<Account>, Frame f) -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    if (f.raw_message == "first") {
      boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, 10s);
      // Races the gate against a real 10 s timer; r.index() 0 means the gate opened first, showing
      // the second event ran while the first was still waiting.
      auto r = co_await (gate->async_receive(tok) || limit.async_wait(tok));
      std::lock_guard lock(mu);
      seen.push_back(r.index() == 0 ? "first released" : "first timed out");
    } else {
      std::lock_guard lock(mu);
      seen.push_back(f.raw_message + " " + std::to_string(f.group_id));
      gate->try_send(boost::system::error_code{});
    }
  };
  startAccount(a);
  ASSERT_TRUE(waitUntil([&] { return !linesWith("获取登录信息失败：未登录").empty(); }));
  EXPECT_EQ(a->status().selfId, 0);

  // An unmatched response, a frame that is neither, and text that is not JSON sit between the two
  // events; the test expects them to leave both events and the connection intact.
  peer.push(R"({"post_type":"message","message_type":"group","self_id":555,"group_id":1,"raw_message":"first"})");
  peer.push(R"({"echo":"e999","status":"ok"})");            // a response nobody waits for
  peer.push(R"({"meta":"neither response nor event"})");
  peer.push("not json at all");
  peer.push(R"({"post_type":"notice","notice_type":"group_increase","self_id":"666","group_id":2,"raw_message":"second"})");
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"second 2", "first released"}));
  }
  EXPECT_EQ(a->status().selfId, 555) << "a later event's self_id does not replace the learned one";
  EXPECT_TRUE(a->status().connected);
}

// kEventLimit + 44 events arrive while every handler blocks on release, so the account must stop
// starting handlers at the limit.
TEST_F(ConcurrencyAccount, ABurstWaitsInTheSocketWhileEventsAreBusy) {
  using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Room for more sends than the burst, so try_send never fails for lack of space.
  auto release = std::make_shared<Gate>(client.io.get_executor(), 1000);
  auto a = make(peer.url());
  std::atomic<int> started{0}, running{0}, most{0};
  a->onEvent = [&, release](std::shared_ptr<Account>, Frame) -> boost::asio::awaitable<void> {
    ++started;
    const int now = ++running;
    // Raises most to now unless it already is higher; a failed compare_exchange_weak reloads m, so
    // the loop ends once most is at least now.
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    (void)co_await release->async_receive(tok);
    --running;
  };
  startAccount(a);
  ASSERT_TRUE(loggedIn(a));
  constexpr int kBurst = static_cast<int>(kEventLimit) + 44;
  for (int i = 0; i < kBurst; ++i)
    peer.push(R"({"post_type":"notice","notice_type":"x","self_id":10001,"time":)" + std::to_string(i) + "}");
  // Exactly kEventLimit handlers start; the rest of the burst is not taken yet.
  ASSERT_TRUE(waitUntil([&] { return started == static_cast<int>(kEventLimit); }));
  // One event ends: exactly one more is read.
  release->try_send(boost::system::error_code{});
  // One handler ending lets exactly one more start, keeping running at the limit.
  ASSERT_TRUE(waitUntil([&] { return started == static_cast<int>(kEventLimit) + 1; }));
  EXPECT_EQ(running, static_cast<int>(kEventLimit));
  for (int i = 0; i < kBurst; ++i) release->try_send(boost::system::error_code{});
  // Enough releases for every handler, so all of them finish.
  ASSERT_TRUE(waitUntil([&] { return started == kBurst && running == 0; }));
  EXPECT_EQ(most, static_cast<int>(kEventLimit));
  EXPECT_EQ(a->eventsRunning, 0u);
}

TEST_F(ConcurrencyAccount, EventsWaitingOnCallsDoNotHoldTheReader) {
  // Every event makes a call whose answer arrives behind the rest of the burst:
  // the events past the limit are parked, and still start in the order they came.
  auto a = make(peer.url());
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<int> order;
  a->onEvent = [&](std::shared_ptr<Account> acc, Frame f) -> boost::asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      order.push_back(std::stoi(f.raw_message));
    }
    auto r = co_await acc->call("get_status", nullptr, 3600s);
    if (r) ++answered;
  };
  startAccount(a);
  ASSERT_TRUE(loggedIn(a));
  // Twice the limit plus 10, so events are parked beyond one full set of running handlers.
  constexpr int kBurst = 2 * static_cast<int>(kEventLimit) + 10;
  for (int i = 0; i < kBurst; ++i)
    peer.push(R"({"post_type":"notice","notice_type":"x","self_id":10001,"raw_message":")" + std::to_string(i) +
              "\"}");
  EXPECT_TRUE(waitUntil([&] { return answered == kBurst; }, 30s)) << answered;
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kBurst));
  // Handlers must start in the order their events were pushed.
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_LE(a->eventsRunning.load(), kEventLimit);
}

TEST_F(ConcurrencyAccount, KeepAlivePings) {
  auto a = make(peer.url());
  // 20 ms pauses; the clock is advanced only while a timer waits, so each step ends one pause and
  // yields one ping.
  a->timing.keepAlive = 20ms;
  startAccount(a);
  ASSERT_TRUE(waitUntil([&] {
    if (clock.waiting() > 0) clock.advance(20ms);
    return peer.pings() >= 3;
  }));
  EXPECT_TRUE(a->status().connected);
}

// The peer completes the upgrade and then stays silent, never answering even a ping, so only the
// read limit can end the connection.
TEST_F(ConcurrencyAccount, SilentPeerIsDroppedAfterTheReadLimit) {
  // Completes the handshake, then never sends a byte, not even a pong.
  TcpPeer silent([](tcp::socket& s) {
    writeAll(s, switchingProtocols(readHead(s)));
    std::string rest;
    readHead(s, &rest);
  });
  auto a = make("ws://127.0.0.1:" + std::to_string(silent.port()));
  a->timing.readLimit = 300ms;
  // Shorter than the read limit, so the login info times out first and is logged once before the
  // loss.
  a->timing.loginInfoTimeout = 100ms;
  startAccount(a);
  ASSERT_TRUE(waitUntil([&] { return !linesWith("已连接").empty(); }));
  // Time moves in small steps until the read limit ends the connection; the
  // back-off after it (2 s) is not reached.
  ASSERT_TRUE(waitUntil([&] {
    // 100 ms steps stop as soon as the loss is logged, well before the 2 s back-off would pass.
    clock.advance(100ms);
    return !linesWith("连接断开，正在重连…").empty();
  }));
  EXPECT_EQ(linesWith("获取登录信息失败：get_login_info 超时").size(), 1u);
}

}  // namespace
