#include "onebot/account.hpp"
#include "platform/memory.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/log.hpp"
#include "core/run_on.hpp"
#include "core/save_json.hpp"
#include "core/sse_hub.hpp"
#include "core/timer.hpp"
#include "onebot/actions.hpp"
#include "onebot/backoff.hpp"

namespace vt::onebot {

using namespace asio::experimental::awaitable_operators;

// A one-slot flag: a task ending or a call starting sets it, the paused reader takes it.
struct readerGate {
  asio::experimental::concurrent_channel<void(boost::system::error_code)> flag;
  explicit readerGate(asio::any_io_executor ex) : flag(std::move(ex), 1) {}
};

namespace {

// Set when events had to be parked; the last event task of that burst to end
// gives what the burst took back to the system (the allocator keeps its peak).
std::atomic<bool> burstPassed{false};

// One running event task, counted from its start until its frame goes (also
// when the group was closed and it never ran).
struct eventSlot {
  std::shared_ptr<Account> acc;
  asio::any_io_executor events;  // the reader's strand, where parked events live
  eventSlot(std::shared_ptr<Account> a, asio::any_io_executor ev) : acc(std::move(a)), events(std::move(ev)) {
    ++acc->eventsRunning;
  }
  eventSlot(eventSlot&& o) noexcept : acc(std::move(o.acc)), events(std::move(o.events)) {}
  eventSlot(const eventSlot&) = delete;
  ~eventSlot() {
    if (!acc) return;
    const std::size_t before = acc->eventsRunning--;
    // A slot came free while events may be parked: start them now, not when the
    // reader next gets a message (there may be none until they are handled).
    if (before == kEventLimit)
      asio::post(events, [a = acc, ev = events] {
        std::shared_ptr<wsConn> reading;
        {
          std::lock_guard lock(a->mu);
          reading = a->ws;
        }
        // Parked events belong to the reader on this strand; a newer connection's reader starts them itself.
        if (reading && reading->executor() == ev) a->startParked(ev);
      });
    if (before == 1 && burstPassed.exchange(false)) asio::post(acc->ex, [] { platform::releaseFreeMemory(); });
    acc->wakeReader();
  }
};

asio::awaitable<void> countedEvent([[maybe_unused]] eventSlot slot, asio::awaitable<void> task) { co_await std::move(task); }

// A call waiting for its answer: the reader must read on for it.
struct waitingCall {
  Account& acc;
  explicit waitingCall(Account& a) : acc(a) {
    ++acc.callsWaiting;
    acc.wakeReader();
  }
  ~waitingCall() { --acc.callsWaiting; }
};

// Query escaping as form values are written: unreserved bytes stay, space is "+".
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}
}  // namespace

Result<std::string> dialAddress(std::string_view url, std::string_view token) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return failf("地址无效：{}", parsed.error().message());
  if (token.empty()) return std::string(url);
  // Malformed pairs are dropped, as a form decoder does.
  std::map<std::string, std::vector<std::string>> values;
  std::string_view query = parsed->has_query() ? std::string_view(parsed->encoded_query()) : std::string_view();
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(std::move(*value));
  }
  values["access_token"] = {std::string(token)};
  std::string encoded;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!encoded.empty()) encoded += '&';
      encoded += queryEscape(key) + "=" + queryEscape(value);
    }
  }
  boost::urls::url u(*parsed);
  u.set_encoded_query(encoded);
  return std::string(u.buffer());
}

std::shared_ptr<Account> newAccount(const AccountDeps& deps, std::string id, std::string name, std::string url,
                                    std::string token) {
  auto acc = std::make_shared<Account>();
  acc->settingsPath = deps.dataDir / ("settings-" + id + ".json");
  acc->statsPath = deps.dataDir / ("stats-" + id + ".json");
  acc->name = name.empty() ? id : std::move(name);
  acc->id = std::move(id);
  acc->url = std::move(url);
  acc->token = std::move(token);
  acc->ex = deps.ex;
  acc->hub = deps.hub;
  acc->tasks = TaskGroup(acc->name);
  acc->downSince = monoNow();
  acc->gate = std::make_shared<readerGate>(acc->ex);

  Settings s = defaultSettings();
  if (auto text = readFile(acc->settingsPath)) {
    if (auto r = json::decodeText(*text, s); !r) {
      say(acc->name, "设置文件损坏，已使用默认设置：{}", r.error());
      s = defaultSettings();
    }
  }
  (void)normalizeSettings(s, false);  // lenient: never fails
  acc->settings = std::make_shared<const Settings>(std::move(s));

  if (auto text = readFile(acc->statsPath)) {
    Stats st;
    if (json::decodeText(*text, st)) acc->stats = std::move(st);
  }
  return acc;
}

bool startAccount(const std::shared_ptr<Account>& acc) {
  bool expected = false;
  if (!acc->started.compare_exchange_strong(expected, true)) return false;
  return acc->tasks.spawn(acc->ex, "连接任务", [](std::shared_ptr<Account> a) -> asio::awaitable<void> {
    co_await a->run();
  }(acc));
}

asio::awaitable<void> Account::run() {
  auto self = shared_from_this();
  reconnectPolicy policy;
  auto stopped = [this] {
    std::lock_guard lock(mu);
    return stopping;
  };
  while (!stopped()) {
    Result<std::shared_ptr<wsConn>> conn = std::unexpected(Error{});
    if (auto address = dialAddress(url, token))
      conn = co_await wsDial(ex, std::move(*address), token, timing.dialTimeout);
    else
      conn = std::unexpected(address.error());
    if (conn) {
      co_await serve(std::move(*conn));
      policy.connectionEnded();
    } else if (conn.error().is(ErrKind::cancelled) || stopped()) {
      co_return;
    } else if (policy.logFailure()) {
      say(name, "连接 {} 失败：{}（将自动重试）", url, conn.error());
    }
    auto waited = co_await pause(policy.delay());
    if (!waited) co_return;  // cancelled: the program is stopping
    policy.waited();
  }
}

asio::awaitable<void> Account::shutdown() {
  std::shared_ptr<wsConn> conn;
  {
    std::lock_guard lock(mu);
    stopping = true;
    conn = ws;
  }
  // The frame goes out before the tasks are cancelled: the cancelled reader
  // closes the stream, and the frame would find it closed.
  if (conn) {
    // 1000: a normal closure. A peer that does not take it in time is cut off all the same.
    auto r = co_await (conn->writeFrame(wsOp::close, std::string("\x03\xe8", 2)) || deadline(1s));
    if (r.index() == 0 && !std::get<0>(r)) say(name, "关闭连接失败：{}", std::get<0>(r).error());
  }
  tasks.cancel();
  if (conn) conn->close();
}

bool Account::isConnected() const {
  std::lock_guard lock(mu);
  return connected;
}

int64_t Account::selfId() const {
  std::lock_guard lock(mu);
  return selfID;
}

Account::connectionState Account::connection() const {
  std::lock_guard lock(mu);
  return {connected, downSince, selfID};
}

asio::awaitable<void> Account::serve(std::shared_ptr<wsConn> conn) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu);
    if (stopping) {
      conn->close();
      co_return;
    }
    ws = conn;
    connected = true;
  }
  say(name, "已连接 {}", url);
  emitStatus();
  tasks.spawn(ex, "登录信息任务", [](std::shared_ptr<Account> a) -> asio::awaitable<void> {
    co_await a->loginInfo();
  }(self));

  // The pinger stops as soon as the reader ends. The reader runs on the
  // connection's strand, and so do the event tasks it starts: reads and most
  // writes then need no hop to the socket.
  co_await (runOn(conn->executor(), readLoop(conn)) || keepAlive(conn));

  conn->close();
  std::vector<std::shared_ptr<Mailbox>> waiting;
  bool orderly = false;
  {
    std::lock_guard lock(mu);
    connected = false;
    ws.reset();
    downSince = monoNow();
    waiting = pending.takeAll();
    orderly = stopping;
  }
  for (auto& box : waiting) box->close();
  if (!orderly) say(name, "连接断开，正在重连…");
  emitStatus();
}

asio::awaitable<void> Account::readLoop(std::shared_ptr<wsConn> conn) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  // Events parked when the last connection dropped came before anything this one reads.
  startParked(here);
  for (;;) {
    // Whatever escapes reading or handling a message is a loss like any other:
    // the account must not stay "connected" with its calls waiting. It is caught
    // here, inside the race with the pinger, which would not end on an exception.
    std::optional<std::string> fault;
    try {
      auto message = co_await conn->readMessage(timing.readLimit);
      if (!message) {
        conn->close();
        co_return;
      }
      handleMessage(*message, here);
    } catch (const boost::system::system_error& e) {
      // A cancelled read is the orderly stop, not a fault.
      if (e.code() == asio::error::operation_aborted) {
        conn->close();
        co_return;
      }
      fault = e.what();
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "未知错误";
    }
    if (fault) {
      say(name, "连接出错：{}", *fault);
      conn->close();
      co_return;
    }
    startParked(here);
    while (readerMustWait()) {
      auto [ec] = co_await gate->flag.async_receive(asTuple);
      if (ec) co_return;  // cancelled
      startParked(here);
    }
  }
}

void Account::startParked(const asio::any_io_executor& events) {
  if (parked.empty()) return;
  while (!parked.empty() && eventsRunning.load() < kEventLimit) {
    Frame f = std::move(parked.front());
    parked.pop_front();
    tasks.spawn(events, "事件处理", countedEvent(eventSlot(shared_from_this(), events), onEvent(shared_from_this(), std::move(f))));
  }
  // This account's burst is through (another account's end may have taken the flag meanwhile).
  if (parked.empty()) burstPassed = true;
}

bool Account::readerMustWait() const { return callsWaiting.load() == 0 && eventsRunning.load() >= kEventLimit; }

void Account::wakeReader() {
  if (gate) gate->flag.try_send(boost::system::error_code{});
}

asio::awaitable<void> Account::keepAlive(std::shared_ptr<wsConn> conn) {
  for (;;) {
    auto waited = co_await pause(timing.keepAlive);
    if (!waited) co_return;
    (void)co_await conn->ping();  // a broken stream shows up at the reader
  }
}

void Account::handleMessage(std::string_view text, const asio::any_io_executor& events) {
  auto frame = decodeFrame(text);
  if (!frame) return;
  if (!frame->echo.is_null()) {
    std::shared_ptr<Mailbox> box;
    {
      std::lock_guard lock(mu);
      box = pending.take(echoText(*frame));
    }
    if (box) box->try_send(boost::system::error_code{}, std::move(*frame));
    return;
  }
  if (frame->post_type.empty()) return;
  {
    std::lock_guard lock(mu);
    if (selfID == 0 && frame->self_id != 0) selfID = frame->self_id;
  }
  if (!onEvent) return;
  // Later events wait behind parked ones: events are handled in the order they came.
  if (!parked.empty() || eventsRunning.load() >= kEventLimit) {
    parked.push_back(std::move(*frame));
    burstPassed = true;
    return;
  }
  tasks.spawn(events, "事件处理", countedEvent(eventSlot(shared_from_this(), events), onEvent(shared_from_this(), std::move(*frame))));
}

asio::awaitable<void> Account::loginInfo() {
  auto got = co_await act::getLoginInfo(*this, timing.loginInfoTimeout);
  if (!got) {
    if (reportable(got)) say(name, "获取登录信息失败：{}", got.error());
    co_return;
  }
  const act::loginInfo& info = *got;
  {
    std::lock_guard lock(mu);
    selfID = info.user_id;
    nickname = info.nickname;
  }
  say(name, "QQ：{}（{}）", info.nickname, info.user_id.value);
  emitStatus();
}

namespace {
// What an orderly stop cut off (the connection closed under a waiting call) is no failure to report.
Result<json::OJson> unlessStopping(Account& a, Result<json::OJson> r) {
  if (!r && !r.error().is(ErrKind::cancelled)) {
    std::lock_guard lock(a.mu);
    if (a.stopping) return fail(ErrKind::cancelled, "已取消");
  }
  return r;
}
}  // namespace

asio::awaitable<Result<json::OJson>> Account::call(std::string action, json::OJson params, Duration timeout) {
  if (callHook) co_return co_await callHook(*this, std::move(action), std::move(params), timeout);
  if (params.is_null()) params = json::OJson::object();
  const ParamsWriter write = [&params](std::string& out) { json::appendCompact(out, params); };
  auto r = co_await callNapCat(std::move(action), write, 0, timeout);
  co_return unlessStopping(*this, std::move(r));
}

asio::awaitable<Result<json::OJson>> Account::callWith(std::string action, const ParamsWriter& write,
                                                       std::size_t sizeHint, Duration timeout) {
  if (callHook) {
    std::string text;
    write(text);
    auto params = json::parse(text);
    if (!params) co_return std::unexpected(params.error());
    co_return co_await callHook(*this, std::move(action), std::move(*params), timeout);
  }
  auto r = co_await callNapCat(std::move(action), write, sizeHint, timeout);
  co_return unlessStopping(*this, std::move(r));
}

asio::awaitable<Result<json::OJson>> Account::callNapCat(std::string action, const ParamsWriter& write,
                                                         std::size_t sizeHint, Duration timeout) {
  auto self = shared_from_this();
  std::string echo;
  std::shared_ptr<Mailbox> box;
  std::shared_ptr<wsConn> conn;
  {
    std::lock_guard lock(mu);
    if (connected) {
      std::tie(echo, box) = pending.add(ex);
      conn = ws;
    }
  }
  if (!conn) co_return failf(ErrKind::notConnected, "{} 未连接", name);
  const waitingCall counted(*this);

  // {"action":…,"echo":…,"params":…} built behind room for the frame header, so
  // the frame is made where the text lies.
  std::string request;
  request.reserve(kFrameRoom + 48 + action.size() + echo.size() + sizeHint);
  request.assign(kFrameRoom, '\0');
  request += R"({"action":)";
  json::appendQuoted(request, action);
  request += R"(,"echo":)";
  json::appendQuoted(request, echo);
  request += R"(,"params":)";
  write(request);
  request += '}';
  auto written = co_await conn->writeTextInPlace(std::move(request));
  if (!written) {
    std::lock_guard lock(mu);
    pending.take(echo);
    co_return std::unexpected(written.error());
  }

  // The answer raced against the time limit, both sides in one parallel group.
  Limit limit(co_await asio::this_coro::executor, timeout);
  auto [order, ec, frame, limitEc] =
      co_await asio::experimental::make_parallel_group(box->async_receive(asio::deferred),
                                                       limit.timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)limitEc;  // cancelled: the answer came first
  if (order[0] == 1) {
    std::lock_guard lock(mu);
    pending.take(echo);  // a late response is dropped by the reader
    co_return failf(ErrKind::timedOut, "{} 超时", action);
  }
  if (ec) {
    std::lock_guard lock(mu);
    pending.take(echo);
    if (ec == asio::experimental::channel_errc::channel_closed) co_return fail(ErrKind::closed, "连接已断开");
    if (ec == asio::error::operation_aborted || ec == asio::experimental::channel_errc::channel_cancelled)
      co_return fail(ErrKind::cancelled, ec.message());
    co_return fail(ec.message());
  }
  co_return responseResult(frame);
}

asio::awaitable<Result<void>> Account::sendGroup(int64_t group, std::string text) {
  co_return co_await act::sendGroupMsg(*this, group, std::move(text));
}

std::shared_ptr<const Settings> Account::getSettings() const {
  std::lock_guard lock(mu);
  return settings;
}

Result<std::shared_ptr<const Settings>> Account::updateSettings(
    const std::function<Result<Settings>(const Settings&)>& change) {
  std::lock_guard saveLock(saveMu);
  auto current = getSettings();
  auto next = change(*current);
  if (!next) return std::unexpected(next.error());
  auto doc = std::make_shared<const Settings>(std::move(*next));
  if (auto r = setSettings(doc); !r) return std::unexpected(r.error());
  return doc;
}

Result<void> Account::setSettings(std::shared_ptr<const Settings> s) {
  if (auto r = saveJSON(settingsPath, *s); !r) return r;
  {
    std::lock_guard lock(mu);
    settings = std::move(s);
  }
  emitStatus();
  return {};
}

AccountStatus Account::status() const {
  const std::string day = today();
  std::lock_guard lock(mu);
  AccountStatus st;
  st.id = id;
  st.name = name;
  st.connected = connected;
  st.selfId = selfID;
  st.nickname = nickname;
  st.url = url;
  st.managedCount = settings ? static_cast<int64_t>(settings->managedGroups.size()) : 0;
  st.broadcastSentToday = stats.sentOn(day);
  st.broadcastTask = task;
  return st;
}

void Account::emitStatus() const {
  if (hub) hub->publish("status", json::encode(status()));
}

}  // namespace vt::onebot
