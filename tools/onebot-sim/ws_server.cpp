// The forward WebSocket: one listening port per account, the handshake with
// its access-token check and refusal modes, one write in flight per
// connection, and the answers to actions (canned, failed, delayed or silent).
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sim.hpp"

namespace sim {

namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

// Bounds reading the upgrade request. The deadline is cleared once the client is let in.
constexpr auto kHandshakeLimit = 30s;
constexpr size_t kMaxMessage = 256u * 1024 * 1024;

// Completion handler for spawned coroutines. It logs only std::exception messages.
void logError(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    vt::say("", "内部错误：{}", x.what());
  }
}

// ---- access token ----

bool tokenAccepted(const Account& a, const http::request<http::empty_body>& req) {
  if (a.token.empty()) return true;
  std::vector<std::string> given;
  if (auto u = boost::urls::parse_origin_form(req.target()); u) {
    for (const auto& p : u->params())
      if (p.key == "access_token") given.push_back(p.value);
  }
  if (auto it = req.find(http::field::authorization); it != req.end()) {
    std::string v = vt::text::trim(std::string(it->value()));
    // Needs more than 7 characters, so a bare "Bearer " trims down to "Bearer" and is compared
    // whole.
    if (v.size() > 7 && vt::text::equalFold(v.substr(0, 7), "bearer ")) v = vt::text::trim(v.substr(7));
    given.push_back(v);
  }
  // Every token the client shows must be the right one, and it must show one.
  if (given.empty()) return false;
  return std::all_of(given.begin(), given.end(), [&](const std::string& t) { return t == a.token; });
}

// Answers with plain text, then shuts the socket down, so the client cannot reuse it.
asio::awaitable<void> answerHTTP(beast::tcp_stream& stream, unsigned status, std::string text) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(status);
  res.set(http::field::server, "onebot-sim");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(text);
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

// Counts the refusal. A refusal with a positive remaining count resets to the default Refusal when
// it reaches zero. A refusal whose remaining is zero or less stays in force.
void consumeRefusal(Account& a) {
  ++a.refused;
  if (a.refuse.remaining > 0 && --a.refuse.remaining == 0) a.refuse = Refusal{};
}

// ---- canned answers ----

bool looselyEqual(const OJson& want, const OJson& got) {
  if (want == got) return true;
  const bool wantNum = want.is_number_integer() || want.is_string();
  const bool gotNum = got.is_number_integer() || got.is_string();
  if (!wantNum || !gotNum) return false;
  ID a, b;
  if (!vt::json::decodeOver(want, a) || !vt::json::decodeOver(got, b)) return false;
  return a.value == b.value;
}

// An account of 0 matches any account. Every key in an object-valued when must be present and
// loosely equal, and extra params are ignored. A non-object when imposes no condition.
Rule* matchRule(Sim& s, const Account& a, const std::string& action, const OJson& params) {
  // Newest first, so a later rule overrides an earlier one.
  for (auto it = s.rules.rbegin(); it != s.rules.rend(); ++it) {
    Rule& r = *it;
    if (r.action != action) continue;
    if (r.account.value != 0 && r.account.value != a.selfId) continue;
    if (r.when.is_object()) {
      bool all = true;
      for (const auto& [k, v] : r.when.items()) {
        if (!params.is_object() || !params.contains(k) || !looselyEqual(v, params.at(k))) {
          all = false;
          break;
        }
      }
      if (!all) continue;
    }
    return &r;
  }
  return nullptr;
}

// Any one of these fields makes the rule answer for the world. A rule carrying only delay or times
// still runs the action.
bool isCanned(const Rule& r) {
  return r.fail || !r.status.empty() || r.hasData || r.retcode || r.message || r.wording || r.msg;
}

OJson response(bool ok, int64_t retcode, OJson data, const std::string& message) {
  OJson f;
  f["status"] = ok ? "ok" : "failed";
  f["retcode"] = retcode;
  f["data"] = std::move(data);
  f["message"] = message;
  f["wording"] = message;
  return f;
}

// status is "failed" for fail without a status, the given status when set, and "ok" otherwise. For
// example, {status:"async"} counts as failing, so it gets retcode 100 and message "模拟失败" unless
// those are set.
OJson cannedResponse(const Rule& r) {
  const bool failing = r.fail || (!r.status.empty() && r.status != "ok");
  OJson f;
  f["status"] = r.fail && r.status.empty() ? "failed" : (r.status.empty() ? "ok" : r.status);
  f["retcode"] = r.retcode.value_or(failing ? 100 : 0);
  f["data"] = r.hasData ? r.data : OJson(nullptr);
  const std::string message = r.message.value_or(failing ? "模拟失败" : "");
  f["message"] = message;
  f["wording"] = r.wording.value_or(message);
  if (r.msg) f["msg"] = *r.msg;
  return f;
}

// Record ids are consecutive, so the index is the id minus the oldest id; with the oldest at 50,
// id 53 is at index 3. Returns null once a record has been trimmed.
ActionRecord* findRecord(Sim& s, uint64_t id) {
  if (s.actions.empty() || id < s.actions.front().id) return nullptr;
  const uint64_t idx = id - s.actions.front().id;
  return idx < s.actions.size() ? &s.actions[idx] : nullptr;
}

// Carries everything the answer needs, so a delayed answer does not depend on the request text.
struct Call {
  uint64_t record = 0;
  std::string action;
  OJson params;
  OJson echo;
  bool hasEcho = false;
};

// Precedence is silent, then a raw frame, then a canned frame, then the world. Only the world can
// produce events.
void answer(const std::shared_ptr<Conn>& c, const Call& call, const std::optional<Rule>& rule) {
  Sim& s = c->sim;
  std::string outcome;
  OJson frame;
  std::vector<std::pair<Account*, OJson>> events;
  if (rule && rule->silent) {
    outcome = "silent";
  } else if (rule && !rule->raw.is_null()) {
    frame = rule->raw;
    outcome = frame.is_object() && frame.value("status", "") == "ok" ? "ok" : "failed";
  } else if (rule && isCanned(*rule)) {
    frame = cannedResponse(*rule);
    outcome = frame["status"] == "ok" ? "ok" : "failed";
  } else {
    Outcome o = runAction(s, c->acc, call.action, call.params);
    frame = response(o.ok, o.retcode, std::move(o.data), o.message);
    outcome = o.ok ? "ok" : "failed";
    events = std::move(o.events);
  }
  // A silent rule sends nothing but is still recorded as "silent".
  if (!frame.is_null()) {
    // The echo is added only when missing, so a raw frame may carry its own.
    if (call.hasEcho && frame.is_object() && !frame.contains("echo")) frame["echo"] = call.echo;
    // Marks an answer whose connection closed before it was ready. send then drops the frame.
    if (!c->open) outcome = "lost";
    c->send(std::make_shared<const std::string>(dumpJSON(frame)));
  }
  // Events are queued after the answer, so on this connection the client sees the reply first.
  for (auto& [acc, ev] : events) deliver(s, *acc, ev);
  if (ActionRecord* r = findRecord(s, call.record)) r->outcome = outcome;
  if (s.opt.verbose) vt::say("", "{} 动作 {} → {}", c->acc.selfId, call.action, outcome);
  s.changed.notify();
}

// Holds its own copies of the connection, the call and the rule across the wait, which keeps the
// connection object alive.
asio::awaitable<void> answerLater(std::shared_ptr<Conn> c, Call call, Rule rule) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(rule.delay_ms));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  answer(c, call, rule);
}

// An unparseable request is answered with 1400 and is neither recorded nor matched against rules.
void handleRequest(const std::shared_ptr<Conn>& c, std::string_view text) {
  Sim& s = c->sim;
  auto parsed = vt::json::parse(text);
  if (!parsed || !parsed->is_object()) {
    c->send(std::make_shared<const std::string>(dumpJSON(response(false, 1400, nullptr, "请求不是有效的 JSON 对象"))));
    return;
  }
  OJson& req = *parsed;
  Call call;
  if (auto it = req.find("echo"); it != req.end()) {
    call.echo = *it;
    call.hasEcho = true;
  }
  auto act = req.find("action");
  if (act == req.end() || !act->is_string() || act->get_ref<const std::string&>().empty()) {
    OJson f = response(false, 1400, nullptr, "请求缺少 action");
    if (call.hasEcho) f["echo"] = call.echo;
    c->send(std::make_shared<const std::string>(dumpJSON(f)));
    return;
  }
  call.action = act->get<std::string>();
  // A missing or null params value becomes an empty object, so matching and the world always see
  // an object.
  if (auto it = req.find("params"); it != req.end() && !it->is_null())
    call.params = *it;
  else
    call.params = OJson::object();

  ActionRecord rec;
  // Ids are consecutive, which findRecord relies on.
  rec.id = s.nextActionId++;
  rec.account = c->acc.selfId;
  rec.conn = c->id;
  rec.action = call.action;
  rec.params = call.params;
  rec.echo = call.echo;
  rec.timeUs = unixMicros();
  rec.timeMs = rec.timeUs / 1000;
  call.record = rec.id;

  std::optional<Rule> rule;
  // A rule is consumed when it matches, even when its answer is delayed. A positive times counts
  // down, and the rule is removed at zero. times of 0 never expires. The rule is copied before any
  // removal.
  if (Rule* r = matchRule(s, c->acc, call.action, call.params)) {
    ++r->used;
    rec.rule = r->id;
    rule = *r;
    if (r->times > 0 && --r->times == 0) {
      const uint64_t id = r->id;
      std::erase_if(s.rules, [id](const Rule& x) { return x.id == id; });
    }
  }
  s.actions.push_back(std::move(rec));
  while (s.actions.size() > kMaxActions) s.actions.pop_front();
  if (s.opt.verbose) vt::say("", "{} 收到动作 {} {}", c->acc.selfId, call.action, dumpJSON(call.params));

  // Notifies now, so watchers see the pending record before its delayed answer.
  if (rule && rule->delay_ms > 0) {
    s.changed.notify();
    asio::co_spawn(s.io, answerLater(c, std::move(call), std::move(*rule)), logError);
    return;
  }
  answer(c, call, rule);
}

// Waits one interval before each heartbeat, so the first one comes an interval after connecting.
// Ends when the connection closes or the timer is cancelled.
asio::awaitable<void> heartbeatLoop(std::shared_ptr<Conn> c) {
  const int ms = c->sim.opt.heartbeatMs;
  while (c->open) {
    c->heartbeat.expires_after(std::chrono::milliseconds(ms));
    auto [ec] = co_await c->heartbeat.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || !c->open) break;
    c->send(std::make_shared<const std::string>(dumpJSON(metaEvent(c->acc, "heartbeat", "", ms))));
  }
}

// A socket that is let in at TCP level and then never answered; read and discarded until it goes away.
asio::awaitable<void> hang(Account& a, std::shared_ptr<beast::tcp_stream> st) {
  // Registering the stream lets dropConnections close it. The read then fails and the entry is
  // removed.
  a.hanging.push_back(st);
  std::array<char, 4096> sink{};
  for (;;) {
    auto [ec, n] = co_await st->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  std::erase(a.hanging, st);
}

asio::awaitable<void> session(Sim& s, Account& a, tcp::socket sock) {
  beast::error_code pec;
  const auto ep = sock.remote_endpoint(pec);
  const std::string peer = pec ? "?" : ep.address().to_string() + ":" + std::to_string(ep.port());

  // The tcp and hang refusals act before any byte is read. The status and bad_accept refusals act
  // after the request arrives. Then come the upgrade check, the token check and the accept.
  if (a.refuse.mode == "tcp") {
    consumeRefusal(a);
    vt::say("", "账号 {} 拒绝来自 {} 的连接（直接断开 TCP）", a.selfId, peer);
    sock.close(pec);
    co_return;
  }
  if (a.refuse.mode == "hang") {
    consumeRefusal(a);
    vt::say("", "账号 {} 挂起来自 {} 的连接（不应答握手）", a.selfId, peer);
    co_await hang(a, std::make_shared<beast::tcp_stream>(std::move(sock)));
    co_return;
  }

  beast::tcp_stream stream(std::move(sock));
  stream.expires_after(kHandshakeLimit);
  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  auto [rec, rn] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  // A read error or the handshake deadline drops the socket without any answer.
  if (rec) co_return;
  auto req = parser.release();

  if (a.refuse.mode == "status") {
    const int status = a.refuse.status;
    consumeRefusal(a);
    vt::say("", "账号 {} 拒绝来自 {} 的连接（HTTP {}）", a.selfId, peer, status);
    co_await answerHTTP(stream, static_cast<unsigned>(status), "连接被拒绝（模拟）\n");
    co_return;
  }
  if (a.refuse.mode == "bad_accept") {
    consumeRefusal(a);
    vt::say("", "账号 {} 对 {} 回应错误的 Sec-WebSocket-Accept", a.selfId, peer);
    // The accept header ignores the client's key, so a client that checks it rejects the upgrade.
    static const std::string kBad =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(kBad), asio::as_tuple(asio::use_awaitable));
    stream.close();
    co_return;
  }
  // A non-upgrade request gets 426 and does not count as refused.
  if (!websocket::is_upgrade(req)) {
    co_await answerHTTP(stream, 426, "这里只接受 WebSocket 连接\n");
    co_return;
  }
  if (!tokenAccepted(a, req)) {
    // Counted as refused, but no configured refusal is consumed.
    ++a.refused;
    vt::say("", "账号 {} 拒绝来自 {} 的连接：access token 不符", a.selfId, peer);
    co_await answerHTTP(stream, 401, "access token 不符\n");
    co_return;
  }

  // After the handshake the stream's deadline is removed, and the WebSocket timeouts set next take
  // over.
  stream.expires_never();
  // Events go out as soon as they are queued, not held back for the peer's delayed acknowledgement.
  beast::error_code nec;
  stream.socket().set_option(tcp::no_delay(true), nec);
  auto c = std::make_shared<Conn>(s, a, s.nextConnId++, peer, std::move(stream));
  c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  c->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "onebot-sim"); }));
  c->ws.read_message_max(kMaxMessage);
  auto [aec] = co_await c->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  // Seen even when the answer to it cannot be written any more.
  c->ws.control_callback([c = c.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) c->closeFrameSeen = true;
  });

  // Listed only once accepted, so deliver never targets a half-open connection.
  a.conns.push_back(c);
  ++a.accepted;
  vt::say("", "账号 {} 已连接：{}（连接 #{}）", a.selfId, peer, c->id);
  s.changed.notify();
  // The lifecycle connect event is the first frame the client receives.
  c->send(std::make_shared<const std::string>(dumpJSON(metaEvent(a, "lifecycle", "connect", 0))));
  if (s.opt.heartbeatMs > 0) asio::co_spawn(s.io, heartbeatLoop(c), logError);

  beast::flat_buffer rb;
  for (;;) {
    auto [ec, n] = co_await c->ws.async_read(rb, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const std::string text = beast::buffers_to_string(rb.data());
    rb.consume(rb.size());
    // Requests are handled one at a time in arrival order. Only delayed answers can come back out
    // of order.
    handleRequest(c, text);
  }
  // Clearing open first makes send ignore anything queued from now on.
  c->open = false;
  c->out.clear();
  c->heartbeat.cancel();
  std::erase(a.conns, c);
  if (c->closeFrameSeen) {
    // A close frame without a status reads as 1005, as the protocol names that case.
    const int code = c->ws.reason().code != websocket::close_code::none ? c->ws.reason().code : 1005;
    ++a.closeCodes[code];
    vt::say("", "账号 {} 的连接 #{} 已断开（关闭帧 {}）", a.selfId, c->id, code);
  } else {
    vt::say("", "账号 {} 的连接 #{} 已断开", a.selfId, c->id);
  }
  s.changed.notify();
  // Wakes anyone waiting for this account's queues to empty.
  a.drained.notify();
}

asio::awaitable<void> acceptLoop(Sim& s, Account& a) {
  for (;;) {
    auto [ec, sock] = co_await a.acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor ends the loop. Each accepted socket runs in its own session.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: breathe, then go on.
      asio::steady_timer t(s.io, 100ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(s.io, session(s, a, std::move(sock)), logError);
  }
}

}  // namespace

// Compact output. Invalid UTF-8 is replaced rather than throwing.
std::string dumpJSON(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }

Conn::Conn(Sim& s, Account& a, uint64_t i, std::string p, beast::tcp_stream stream)
    : sim(s), acc(a), id(i), peer(std::move(p)), ws(std::move(stream)), heartbeat(s.io) {}

// The writing flag keeps at most one writeLoop per connection. Frames are shared, so deliver
// serializes an event once for all connections.
void Conn::send(std::shared_ptr<const std::string> frame) {
  if (!open) return;
  out.push_back(std::move(frame));
  if (!writing) {
    writing = true;
    asio::co_spawn(sim.io, writeLoop(), logError);
  }
}

void Conn::closeFrame() {
  if (!open) return;
  // A null entry in the queue stands for the close frame.
  send(nullptr);
}

// Abrupt: closing the socket underneath fails any pending read or write.
void Conn::kill() {
  open = false;
  out.clear();
  heartbeat.cancel();
  beast::get_lowest_layer(ws).close();
}

asio::awaitable<void> Conn::writeLoop() {
  // Holding self keeps the connection alive until the queue is drained.
  auto self = shared_from_this();
  while (open && !out.empty()) {
    auto item = std::move(out.front());
    out.pop_front();
    if (!item) {
      // Nothing is sent after the close frame.
      out.clear();
      auto [ec] = co_await ws.async_close(websocket::close_code::going_away, asio::as_tuple(asio::use_awaitable));
      if (ec) kill();
      break;
    }
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(*item), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      kill();
      break;
    }
    // Waiters are woken while fewer than 64 frames remain queued, and again when writing stops.
    if (out.size() < 64) acc.drained.notify();
  }
  writing = false;
  acc.drained.notify();
}

void startListener(Sim& s, Account& a) { asio::co_spawn(s.io, acceptLoop(s, a), logError); }

// Returns how many open connections the event was queued on, which is 0 when none are connected.
size_t deliver(Sim&, Account& a, const OJson& event) {
  auto frame = std::make_shared<const std::string>(dumpJSON(event));
  size_t n = 0;
  for (auto& c : a.conns) {
    if (!c->open) continue;
    c->send(frame);
    ++n;
  }
  return n;
}

void dropConnections(Sim& s, Account& a, bool graceful) {
  // Iterates over copies, so the lists may change while these loops run.
  auto conns = a.conns;
  for (auto& c : conns) graceful ? c->closeFrame() : c->kill();
  for (auto& h : std::vector(a.hanging)) h->close();
  s.changed.notify();
}

}  // namespace sim
