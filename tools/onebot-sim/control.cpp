// The control API: a small HTTP/JSON server on the loopback interface that
// tests, benchmarks and the demo use to steer the simulator. Routes are listed
// in README.md.
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include "core/log.hpp"
#include "sim.hpp"

namespace sim {

namespace http = beast::http;
namespace j = vt::json;
using namespace std::chrono_literals;

namespace {

// An HTTP status and a JSON body, which serveClient writes out as the response. The status is 200
// unless a route sets another.
struct Reply {
  unsigned status = 200;
  OJson body;
};

// Every failing route answers through here, so a client always finds the reason under the single
// key "error".
Reply error(unsigned status, std::string text) { return {status, OJson{{"error", std::move(text)}}}; }

// ---- request bodies ----

struct AccountReq {
  // pickAccount and pickAccounts read a value of 0 here as "the first account" or "every account",
  // depending on the route.
  ID account;
  // Pairs each JSON key with a member for j::decodeOver. Every request struct below lists its keys
  // the same way.
  static constexpr auto jsonFields() { return std::tuple{j::field("account", &AccountReq::account)}; }
};

// Body of /push/group_message. The optional strings keep "not given" apart from an empty string
// and are passed unchanged into GroupMessageSpec.
struct GroupMessageReq {
  ID account;
  ID group_id;
  ID user_id;
  std::string message;
  std::optional<std::string> role, nickname, card, title;
  // A nonzero id is used as the message id; 0 makes pushGroupMessage take a fresh one from
  // newMessageId.
  ID message_id;
  std::string format = "array";
  std::string sub_type = "normal";
  static constexpr auto jsonFields() {
    using J = GroupMessageReq;
    return std::tuple{j::field("account", &J::account),   j::field("group_id", &J::group_id),
                      j::field("user_id", &J::user_id),   j::field("message", &J::message),
                      j::field("role", &J::role),         j::field("nickname", &J::nickname),
                      j::field("card", &J::card),         j::field("title", &J::title),
                      j::field("message_id", &J::message_id), j::field("format", &J::format),
                      j::field("sub_type", &J::sub_type)};
  }
};

// Body of /push/private_message. Only user_id is required; account and message_id follow the same
// 0 rules as the group message.
struct PrivateMessageReq {
  ID account;
  ID user_id;
  std::string message;
  std::string nickname;
  ID message_id;
  std::string format = "array";
  static constexpr auto jsonFields() {
    using J = PrivateMessageReq;
    return std::tuple{j::field("account", &J::account), j::field("user_id", &J::user_id),
                      j::field("message", &J::message), j::field("nickname", &J::nickname),
                      j::field("message_id", &J::message_id), j::field("format", &J::format)};
  }
};

// Body of the group_increase and group_decrease pushes. pushNotice fills an empty sub_type and a
// zero operator_id.
struct NoticeReq {
  ID account;
  ID group_id;
  ID user_id;
  ID operator_id;
  std::string sub_type;
  static constexpr auto jsonFields() {
    using J = NoticeReq;
    return std::tuple{j::field("account", &J::account), j::field("group_id", &J::group_id),
                      j::field("user_id", &J::user_id), j::field("operator_id", &J::operator_id),
                      j::field("sub_type", &J::sub_type)};
  }
};

// Body of /push/join_request. An empty flag makes pushJoinRequest generate one.
struct JoinReq {
  ID account;
  ID group_id;
  ID user_id;
  std::string comment;
  std::string flag;
  static constexpr auto jsonFields() {
    using J = JoinReq;
    return std::tuple{j::field("account", &J::account), j::field("group_id", &J::group_id),
                      j::field("user_id", &J::user_id), j::field("comment", &J::comment),
                      j::field("flag", &J::flag)};
  }
};

// Body of the heartbeat and lifecycle pushes; account 0 sends to every account.
struct MetaReq {
  ID account;
  std::string sub_type = "connect";
  static constexpr auto jsonFields() {
    return std::tuple{j::field("account", &MetaReq::account), j::field("sub_type", &MetaReq::sub_type)};
  }
};

// Body of /flood. An object in event is sent as a template instead of generated group messages.
// users sets how many distinct senders take turns, counted as at least 1.
struct FloodReq {
  ID account;
  int64_t count = 0;
  ID group_id;
  // Only the first "{i}" is replaced, by the 1-based index of the message.
  std::string message = "压测消息 {i}";
  int64_t users = 50;
  std::string format = "array";
  OJson event;
  std::optional<std::string> card;  // every sender's card; unset: the member's own
  double rate = 0;                  // messages per second, paced; 0: as fast as taken
  bool record = false;              // answer with each message's id, sender and send time
  static constexpr auto jsonFields() {
    using J = FloodReq;
    return std::tuple{j::field("account", &J::account), j::field("count", &J::count),
                      j::field("group_id", &J::group_id), j::field("message", &J::message),
                      j::field("users", &J::users),     j::field("format", &J::format),
                      j::field("event", &J::event),     j::field("card", &J::card),
                      j::field("rate", &J::rate),       j::field("record", &J::record)};
  }
};

// Body of /wait. connections left unset is not checked. The action count is met at count or more.
// wait_ms is clamped to 0..120000.
struct WaitReq {
  ID account;
  std::string action;
  int64_t count = 1;
  std::optional<int64_t> connections;
  int64_t wait_ms = 5000;
  static constexpr auto jsonFields() {
    using J = WaitReq;
    return std::tuple{j::field("account", &J::account), j::field("action", &J::action),
                      j::field("count", &J::count), j::field("connections", &J::connections),
                      j::field("wait_ms", &J::wait_ms)};
  }
};

// Body of POST /answers, copied field by field into a Rule by addRule. Negative times become 0
// there.
struct RuleReq {
  std::string action;
  ID account;
  OJson when;
  OJson data;
  std::string status;
  std::optional<int64_t> retcode;
  std::optional<std::string> message, wording, msg;
  bool fail = false;
  int64_t delay_ms = 0;
  bool silent = false;
  int64_t times = 0;
  OJson raw;
  static constexpr auto jsonFields() {
    using J = RuleReq;
    return std::tuple{j::field("action", &J::action),   j::field("account", &J::account),
                      j::field("when", &J::when),       j::field("data", &J::data),
                      j::field("status", &J::status),   j::field("retcode", &J::retcode),
                      j::field("message", &J::message), j::field("wording", &J::wording),
                      j::field("msg", &J::msg),         j::field("fail", &J::fail),
                      j::field("delay_ms", &J::delay_ms), j::field("silent", &J::silent),
                      j::field("times", &J::times),     j::field("raw", &J::raw)};
  }
};

// Body of POST /world/group. members must lie within 0..kMaxGroupMembers.
struct NewGroupReq {
  ID group_id;
  std::string group_name;
  int64_t members = 0;
  static constexpr auto jsonFields() {
    using J = NewGroupReq;
    return std::tuple{j::field("group_id", &J::group_id), j::field("group_name", &J::group_name),
                      j::field("members", &J::members)};
  }
};

// Body of /drop. mode must be "tcp" or "close"; any other value is rejected.
struct DropReq {
  ID account;
  std::string mode = "tcp";
  static constexpr auto jsonFields() {
    return std::tuple{j::field("account", &DropReq::account), j::field("mode", &DropReq::mode)};
  }
};

// Body of /refuse. status only counts in "status" mode, and times is clamped to at least 0.
struct RefuseReq {
  ID account;
  std::string mode = "status";
  int64_t status = 401;
  int64_t times = 0;
  static constexpr auto jsonFields() {
    using J = RefuseReq;
    return std::tuple{j::field("account", &J::account), j::field("mode", &J::mode),
                      j::field("status", &J::status), j::field("times", &J::times)};
  }
};

// Value-initialises T so the defaults written in the struct are in place, then lets decodeOver
// fill it from the body. A decode error passes out unchanged, and every route turns it into a 400.
template <class T>
vt::Result<T> decodeBody(const OJson& body) {
  T v{};
  if (auto r = j::decodeOver(body, v); !r) return std::unexpected(r.error());
  return v;
}

// ---- helpers ----

struct Ctx {
  // The simulator every route reads and changes. Ctx holds a reference only, so the Sim must
  // outlive the request.
  Sim& s;
  std::string method;
  std::string path;
  // Filled from the URL's parameters. A key given twice keeps its last value, because each one
  // overwrites the entry.
  std::map<std::string, std::string> query;
  // serveClient sets an empty object when the body is empty, so routes can call contains() without
  // a null check.
  OJson body;  // an object; empty when the request had none
};

// The account a request names; 0 picks the first one.
vt::Result<Account*> pickAccount(Sim& s, int64_t id) {
  // 0 returns the front account without any lookup.
  if (id == 0) return s.accounts.front().get();
  if (Account* a = s.account(id)) return a;
  // Callers map this failure to a 404 reply.
  return vt::failf("没有这个账号：{}", id);
}

// Accounts a request names; 0 means every account.
vt::Result<std::vector<Account*>> pickAccounts(Sim& s, int64_t id) {
  std::vector<Account*> out;
  if (id == 0) {
    // 0 yields every account in the order of s.accounts.
    for (auto& a : s.accounts) out.push_back(a.get());
    return out;
  }
  if (Account* a = s.account(id)) return std::vector<Account*>{a};
  return vt::failf("没有这个账号：{}", id);
}

// One entry of GET /accounts: identity, a dialable URL, connection counters and the current
// refusal settings.
OJson accountJson(Sim& s, const Account& a) {
  OJson o;
  o["self_id"] = a.selfId;
  o["nickname"] = a.nickname;
  o["port"] = a.port;
  const std::string host = a.host == "0.0.0.0" || a.host == "::" ? "127.0.0.1" : a.host;
  o["url"] = fmt::format("ws://{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, a.port);
  // Only reports whether a token exists, never the token itself.
  o["token_set"] = !a.token.empty();
  o["connections"] = s.openConns(a);
  o["connected"] = s.openConns(a) > 0;
  o["accepted"] = a.accepted;
  o["refused"] = a.refused;
  o["hanging"] = a.hanging.size();
  uint64_t closed = 0;
  OJson codes = OJson::object();
  // Adds up the per-code counts and keys them by the code as a string, because JSON object keys
  // are strings. {1000: 2, 1006: 1} gives close_frames 3.
  for (const auto& [code, n] : a.closeCodes) {
    closed += n;
    codes[std::to_string(code)] = n;
  }
  o["close_frames"] = closed;
  o["close_codes"] = std::move(codes);
  o["refuse"] = {{"mode", a.refuse.mode}, {"status", a.refuse.status}, {"remaining", a.refuse.remaining}};
  o["groups"] = groupsOf(s, a).size();
  return o;
}

// One entry of GET /actions. The "rule" key appears only when r.rule is set.
OJson actionJson(const ActionRecord& r) {
  OJson o;
  o["id"] = r.id;
  o["account"] = r.account;
  o["conn"] = r.conn;
  o["action"] = r.action;
  o["params"] = r.params;
  o["echo"] = r.echo;
  o["time"] = r.timeMs;
  o["time_us"] = r.timeUs;
  o["outcome"] = r.outcome;
  if (r.rule) o["rule"] = r.rule;
  return o;
}

// account 0 and an empty action each match any record. waitFor uses this to count matching calls.
size_t countActions(const Sim& s, int64_t account, const std::string& action) {
  size_t n = 0;
  for (const auto& r : s.actions)
    if ((account == 0 || r.account == account) && (action.empty() || r.action == action)) ++n;
  return n;
}

// Builds a separate event for each account through make, so each account gets its own copy. Sums
// what deliver reports for each one.
size_t deliverAll(Sim& s, const std::vector<Account*>& targets, const std::function<OJson(Account&)>& make) {
  size_t n = 0;
  for (Account* a : targets) n += deliver(s, *a, make(*a));
  return n;
}

OJson accountIds(const std::vector<Account*>& v) {
  OJson ids = OJson::array();
  for (Account* a : v) ids.push_back(a->selfId);
  return ids;
}

// Receivers of a group event: the named account, else every account in the
// group, else (a group nobody knows yet) the first account.
vt::Result<std::vector<Account*>> groupTargets(Sim& s, int64_t account, int64_t group, bool managersOnly = false) {
  // A named account wins even when it is not a member of the group.
  if (account != 0) {
    auto a = pickAccount(s, account);
    if (!a) return std::unexpected(a.error());
    return std::vector<Account*>{*a};
  }
  auto in = accountsIn(s, group);
  // Join requests go only to owners and admins. When no account is a manager, the plain member
  // list below is used instead.
  if (managersOnly) {
    std::vector<Account*> mgr;
    for (Account* a : in) {
      const Member* m = s.group(group)->member(a->selfId);
      if (m->role == "owner" || m->role == "admin") mgr.push_back(a);
    }
    if (!mgr.empty()) return mgr;
  }
  if (!in.empty()) return in;
  // For a group no account belongs to, the event still reaches the first account.
  return std::vector<Account*>{s.accounts.front().get()};
}

// ---- routes ----

Reply pushRaw(Ctx& c) {
  // Accepts three body shapes, tried in this order: an "events" array, a single "event", or a body
  // that is itself an event because it has post_type.
  OJson events = OJson::array();
  if (c.body.contains("events") && c.body["events"].is_array()) {
    events = c.body["events"];
  } else if (c.body.contains("event")) {
    events.push_back(c.body["event"]);
  } else if (c.body.contains("post_type")) {
    events.push_back(c.body);
  } else {
    return error(400, "需要 event、events 或一个带 post_type 的事件对象");
  }
  // When the body is the event itself, it is not decoded as a request. The account then stays at
  // its default, so the event's self_id can pick the receiver.
  auto req = decodeBody<AccountReq>(c.body.contains("post_type") ? OJson::object() : c.body);
  if (!req) return error(400, req.error().msg);
  size_t delivered = 0;
  for (auto& ev : events) {
    // Stops at the first event that is not an object. Events earlier in the array have already
    // been delivered by then.
    if (!ev.is_object()) return error(400, "事件必须是 JSON 对象");
    int64_t id = req->account.value;
    // With no account named, a self_id naming a known account selects it. Otherwise pickAccount(0)
    // falls back to the first account.
    if (id == 0 && ev.contains("self_id")) {
      ID sid;
      if (j::decodeOver(ev["self_id"], sid) && c.s.account(sid.value)) id = sid.value;
    }
    auto a = pickAccount(c.s, id);
    if (!a) return error(404, a.error().msg);
    // time and self_id are filled in only when the caller left them out, so explicit values pass
    // through as given.
    if (!ev.contains("time")) ev["time"] = unixNow();
    if (!ev.contains("self_id")) ev["self_id"] = (*a)->selfId;
    // Each event is observed before it is delivered to that account's connections.
    observe(c.s, **a, ev);
    delivered += deliver(c.s, **a, ev);
  }
  return {200, {{"ok", true}, {"events", events.size()}, {"delivered", delivered}}};
}

Reply pushGroupMessage(Ctx& c) {
  auto req = decodeBody<GroupMessageReq>(c.body);
  if (!req) return error(400, req.error().msg);
  // Both ids are required; a 0 in either one is refused.
  if (req->group_id.value == 0 || req->user_id.value == 0) return error(400, "需要 group_id 和 user_id");
  auto targets = groupTargets(c.s, req->account.value, req->group_id.value);
  if (!targets) return error(404, targets.error().msg);
  GroupMessageSpec spec{req->group_id, req->user_id, req->message, req->role, req->nickname,
                        req->card,     req->title,   req->message_id, req->format, req->sub_type};
  // Whichever id is chosen is passed to rememberMessage before any event carries it.
  const int64_t mid = spec.message_id.value ? spec.message_id.value : c.s.newMessageId();
  c.s.rememberMessage(mid);
  // observe sees one copy, the event built for the first target. deliverAll then builds one for
  // every target, the first included.
  observe(c.s, *targets->front(), groupMessageEvent(c.s, *targets->front(), spec, mid));
  const size_t n = deliverAll(c.s, *targets, [&](Account& a) { return groupMessageEvent(c.s, a, spec, mid); });
  return {200, {{"ok", true}, {"message_id", mid}, {"accounts", accountIds(*targets)}, {"delivered", n}}};
}

Reply pushPrivateMessage(Ctx& c) {
  auto req = decodeBody<PrivateMessageReq>(c.body);
  if (!req) return error(400, req.error().msg);
  if (req->user_id.value == 0) return error(400, "需要 user_id");
  auto a = pickAccount(c.s, req->account.value);
  if (!a) return error(404, a.error().msg);
  // Same id rule as the group message: keep a nonzero message_id, otherwise draw a fresh one.
  const int64_t mid = req->message_id.value ? req->message_id.value : c.s.newMessageId();
  c.s.rememberMessage(mid);
  const size_t n =
      deliver(c.s, **a, privateMessageEvent(c.s, **a, req->user_id, req->message, req->nickname, mid, req->format));
  return {200, {{"ok", true}, {"message_id", mid}, {"delivered", n}}};
}

Reply pushNotice(Ctx& c, std::string_view type) {
  auto req = decodeBody<NoticeReq>(c.body);
  if (!req) return error(400, req.error().msg);
  if (req->group_id.value == 0 || req->user_id.value == 0) return error(400, "需要 group_id 和 user_id");
  auto targets = groupTargets(c.s, req->account.value, req->group_id.value);
  if (!targets) return error(404, targets.error().msg);
  std::string sub = req->sub_type;
  // A missing sub_type defaults to "approve" for group_increase and "leave" for any other type.
  if (sub.empty()) sub = type == "group_increase" ? "approve" : "leave";
  int64_t op = req->operator_id.value;
  // Someone who leaves is reported as their own operator when no operator_id is given.
  if (op == 0 && type == "group_decrease" && sub == "leave") op = req->user_id.value;
  observe(c.s, *targets->front(), noticeEvent(*targets->front(), type, sub, req->group_id, req->user_id, op));
  const size_t n = deliverAll(c.s, *targets, [&](Account& a) {
    return noticeEvent(a, type, sub, req->group_id, req->user_id, op);
  });
  return {200, {{"ok", true}, {"accounts", accountIds(*targets)}, {"delivered", n}}};
}

Reply pushJoinRequest(Ctx& c) {
  auto req = decodeBody<JoinReq>(c.body);
  if (!req) return error(400, req.error().msg);
  if (req->group_id.value == 0 || req->user_id.value == 0) return error(400, "需要 group_id 和 user_id");
  // Passes managersOnly, so with no account named the request reaches owner and admin accounts
  // first.
  auto targets = groupTargets(c.s, req->account.value, req->group_id.value, true);
  if (!targets) return error(404, targets.error().msg);
  std::string flag = req->flag;
  // Milliseconds followed by the counter modulo 10000, zero-padded to 4 digits. Millis 5000 with
  // nextFlag 12345 gives "50002345". nextFlag advances on every generated flag.
  if (flag.empty()) flag = fmt::format("{}{:04}", unixMillis(), c.s.nextFlag++ % 10000);
  observe(c.s, *targets->front(), joinRequestEvent(*targets->front(), req->group_id, req->user_id, req->comment, flag));
  const size_t n = deliverAll(c.s, *targets, [&](Account& a) {
    return joinRequestEvent(a, req->group_id, req->user_id, req->comment, flag);
  });
  return {200, {{"ok", true}, {"flag", flag}, {"accounts", accountIds(*targets)}, {"delivered", n}}};
}

Reply pushMeta(Ctx& c, std::string_view type) {
  auto req = decodeBody<MetaReq>(c.body);
  if (!req) return error(400, req.error().msg);
  auto targets = pickAccounts(c.s, req->account.value);
  if (!targets) return error(404, targets.error().msg);
  // The interval reported in meta events is the configured heartbeat, or 30000 ms when none is
  // set.
  const int interval = c.s.opt.heartbeatMs > 0 ? c.s.opt.heartbeatMs : 30000;
  const size_t n = deliverAll(c.s, *targets, [&](Account& a) { return metaEvent(a, type, req->sub_type, interval); });
  return {200, {{"ok", true}, {"delivered", n}}};
}

// Upper bound on the made-up members per new group.
constexpr int64_t kMaxGroupMembers = 20000;

// A large group for the panel's member page: every account in it (the first as
// owner), then `members` made-up people numbered from 3000001, three of them admins.
Reply addGroup(Ctx& c) {
  auto req = decodeBody<NewGroupReq>(c.body);
  if (!req) return error(400, req.error().msg);
  const int64_t id = req->group_id.value;
  // The id must be positive and not already taken.
  if (id <= 0 || c.s.group(id)) return error(400, "group_id 无效或已存在");
  if (req->members < 0 || req->members > kMaxGroupMembers)
    return error(400, fmt::format("members 应在 0 到 {} 之间", kMaxGroupMembers));
  Group g;
  g.group_id = id;
  g.group_name = req->group_name.empty() ? fmt::format("群{}", id) : req->group_name;
  // Every simulated account joins the group: the first as owner, all others as admins.
  for (size_t i = 0; i < c.s.accounts.size(); ++i) addBotToGroup(c.s, g, *c.s.accounts[i], i == 0 ? "owner" : "admin");
  const int64_t now = unixNow();
  for (int64_t k = 1; k <= req->members; ++k)
    g.members.push_back(makeMember(c.s, id, 3000000 + k, k <= 3 ? "admin" : "member", now - (1 + k % 900) * 86400));
  g.member_count = static_cast<int64_t>(g.members.size());
  // Raises the capacity so it never reads lower than the member count.
  g.max_member_count = std::max<int64_t>(g.max_member_count, g.member_count);
  c.s.groups.push_back(std::move(g));
  return {200, {{"ok", true}, {"group_id", id}, {"member_count", c.s.groups.back().member_count}}};
}

// Cap on count for one flood.
constexpr int64_t kMaxFlood = 1000000;
// Cap on count when record is on, since every message adds an entry to the reply.
constexpr int64_t kMaxRecorded = 100000;
// Queue length on any one connection at which the flood pauses until it drains.
constexpr size_t kHighWater = 1024;

// Many events as fast as the connections take them; each connection's queue
// stays bounded, so a slow reader slows the flood instead of growing memory.
asio::awaitable<Reply> flood(Ctx& c) {
  auto req = decodeBody<FloodReq>(c.body);
  if (!req) co_return error(400, req.error().msg);
  if (req->count <= 0 || req->count > kMaxFlood) co_return error(400, fmt::format("count 应在 1 到 {} 之间", kMaxFlood));
  // Written negated so that NaN fails the check as well.
  if (!(req->rate >= 0 && req->rate <= 1e6)) co_return error(400, "rate 应在 0 到 1000000 之间");
  if (req->record && req->count > kMaxRecorded)
    co_return error(400, fmt::format("record 时 count 不能超过 {}", kMaxRecorded));
  auto acc = pickAccount(c.s, req->account.value);
  if (!acc) co_return error(404, acc.error().msg);
  Account& a = **acc;

  std::vector<int64_t> senders;
  OJson tmpl;
  int64_t group = req->group_id.value;
  if (req->event.is_object()) {
    tmpl = req->event;
    // A template without self_id gets the flooding account's id, the same as pushRaw does.
    if (!tmpl.contains("self_id")) tmpl["self_id"] = a.selfId;
  } else {
    // With no group given, the first group the account is in is used.
    if (group == 0) {
      auto mine = groupsOf(c.s, a);
      if (mine.empty()) co_return error(400, "账号不在任何群里，请给出 group_id");
      group = mine.front()->group_id;
    }
    // Takes senders from group members that are not simulated accounts, up to max(1, users).
    if (Group* g = c.s.group(group))
      for (const auto& m : g->members)
        if (!c.s.account(m.user_id) && senders.size() < static_cast<size_t>(std::max<int64_t>(1, req->users)))
          senders.push_back(m.user_id);
    // Tops up with made-up ids from 500001. users 50 with 20 eligible members adds 500001..500030.
    // An unknown group gets only made-up ids.
    for (int64_t k = 0; senders.size() < static_cast<size_t>(std::max<int64_t>(1, req->users)); ++k)
      senders.push_back(500001 + k);
  }

  const auto start = std::chrono::steady_clock::now();
  size_t delivered = 0;
  int64_t sent = 0;
  bool stalled = false;
  OJson recorded = OJson::array();
  // Timer used only when rate is above 0.
  asio::steady_timer pace(c.s.io);
  for (int64_t i = 0; i < req->count && !stalled; ++i) {
    // Paced: message i is due i/rate seconds after the start, so a late
    // wake-up is made up by the next messages instead of drifting.
    if (req->rate > 0) {
      // For i=0 the due time is the start itself. With rate 200, message 10 is due 50 ms after the
      // start.
      pace.expires_at(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(i) / req->rate)));
      // The as_tuple token turns an error into a return value, so the wait does not throw.
      co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Wait while any connection has a long queue; a reader that takes
    // nothing for 30 seconds ends the flood.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      size_t longest = 0;
      // The connection with the longest queue decides whether the flood may go on.
      for (auto& conn : a.conns) longest = std::max(longest, conn->out.size());
      if (longest < kHighWater) break;
      if (std::chrono::steady_clock::now() >= giveUp) {
        stalled = true;
        break;
      }
      // Resumes when a queue drains or giveUp passes, then checks the queues again.
      co_await a.drained.wait(giveUp);
    }
    // Ends early once the account has no open connection. sent then falls short of count and "ok"
    // is false.
    if (stalled || c.s.openConns(a) == 0) break;
    const int64_t mid = c.s.newMessageId();
    OJson ev;
    if (!tmpl.is_null()) {
      ev = tmpl;
      // The template's message_id is replaced only if the template has that key; time is refreshed
      // on every message.
      if (ev.contains("message_id")) ev["message_id"] = mid;
      ev["time"] = unixNow();
    } else {
      std::string text = req->message;
      if (auto pos = text.find("{i}"); pos != std::string::npos) text.replace(pos, 3, std::to_string(i + 1));
      GroupMessageSpec spec;
      spec.group_id = group;
      // Senders take turns in order: message i comes from senders[i % size].
      spec.user_id = senders[static_cast<size_t>(i) % senders.size()];
      spec.message = std::move(text);
      spec.card = req->card;
      spec.format = req->format;
      ev = groupMessageEvent(c.s, a, spec, mid);
    }
    // Queued now; with a paced flood the queue is empty, so this is when the write starts.
    if (req->record)
      recorded.push_back({{"message_id", mid}, {"user_id", ev.value("user_id", OJson(0))}, {"time_us", unixMicros()}});
    // The number deliver returns is added to delivered.
    delivered += deliver(c.s, a, ev);
    ++sent;
  }
  // Answer once the frames are written, so the figure covers the whole trip out.
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  // Waits up to 30 seconds for every connection to finish writing. After that it answers with the
  // time measured so far.
  for (;;) {
    bool busy = false;
    for (auto& conn : a.conns) busy = busy || conn->writing;
    if (!busy || std::chrono::steady_clock::now() >= giveUp) break;
    co_await a.drained.wait(giveUp);
  }
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Reply reply{200,
              {{"ok", sent == req->count},
               {"sent", sent},
               {"delivered", delivered},
               {"elapsed_ms", ms},
               {"per_second", ms > 0 ? static_cast<double>(sent) * 1000.0 / ms : 0.0}}};
  if (req->record) reply.body["messages"] = std::move(recorded);
  co_return reply;
}

// Checks the connection and action conditions each time s.changed fires, until both hold or the
// deadline passes.
asio::awaitable<Reply> waitFor(Ctx& c) {
  auto req = decodeBody<WaitReq>(c.body);
  if (!req) co_return error(400, req.error().msg);
  if (req->account.value != 0 && !c.s.account(req->account.value))
    co_return error(404, fmt::format("没有这个账号：{}", req->account.value));
  // wait_ms is clamped to 0..120000. 0 checks once and answers at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::clamp<int64_t>(req->wait_ms, 0, 120000));
  for (;;) {
    size_t conns = 0;
    for (auto& a : c.s.accounts)
      if (req->account.value == 0 || a->selfId == req->account.value) conns += c.s.openConns(*a);
    const size_t n = countActions(c.s, req->account.value, req->action);
    const bool connOK = !req->connections || static_cast<int64_t>(conns) == *req->connections;
    const bool actOK = req->action.empty() || static_cast<int64_t>(n) >= req->count;
    // On timeout it still answers 200, with "ok" false and the current counts.
    if ((connOK && actOK) || std::chrono::steady_clock::now() >= deadline)
      co_return Reply{200, {{"ok", connOK && actOK}, {"connections", conns}, {"count", n}}};
    co_await c.s.changed.wait(deadline);
  }
}

// Returns only records with id above since, so a client can pass the last id it saw to get just
// the newer ones.
Reply getActions(Ctx& c) {
  int64_t account = 0;
  uint64_t since = 0;
  try {
    // stoll and stoull throw on text that isn't a number; the catch below turns that into a 400.
    if (c.query.contains("account")) account = std::stoll(c.query["account"]);
    if (c.query.contains("since")) since = std::stoull(c.query["since"]);
  } catch (const std::exception&) {
    return error(400, "account 和 since 应为数字");
  }
  const std::string action = c.query.contains("action") ? c.query["action"] : "";
  OJson list = OJson::array();
  for (const auto& r : c.s.actions) {
    if (r.id <= since) continue;
    if (account != 0 && r.account != account) continue;
    if (!action.empty() && r.action != action) continue;
    list.push_back(actionJson(r));
  }
  return {200, {{"actions", std::move(list)}}};
}

Reply addRule(Ctx& c) {
  auto req = decodeBody<RuleReq>(c.body);
  if (!req) return error(400, req.error().msg);
  if (req->action.empty()) return error(400, "需要 action");
  if (req->account.value != 0 && !c.s.account(req->account.value))
    return error(404, fmt::format("没有这个账号：{}", req->account.value));
  // when and raw may be absent (null) or objects; any other JSON type is refused.
  if (!req->when.is_null() && !req->when.is_object()) return error(400, "when 应为对象");
  if (!req->raw.is_null() && !req->raw.is_object()) return error(400, "raw 应为对象");
  if (req->delay_ms < 0 || req->delay_ms > 600000) return error(400, "delay_ms 应在 0 到 600000 之间");
  Rule r;
  // Ids come from a counter that only goes up, so a deleted id is not given out again.
  r.id = c.s.nextRuleId++;
  r.action = req->action;
  r.account = req->account;
  r.when = req->when;
  // Taken from the raw body, since a decoded null data can't show whether the key was sent at all.
  r.hasData = c.body.contains("data");
  r.data = req->data;
  r.status = req->status;
  r.retcode = req->retcode;
  r.message = req->message;
  r.wording = req->wording;
  r.msg = req->msg;
  r.fail = req->fail;
  r.delay_ms = req->delay_ms;
  r.silent = req->silent;
  r.times = std::max<int64_t>(0, req->times);
  r.raw = req->raw;
  c.s.rules.push_back(r);
  // Echoes the stored rule, including its new id.
  return {200, r.toJson()};
}

Reply listRules(Ctx& c) {
  OJson list = OJson::array();
  for (const auto& r : c.s.rules) list.push_back(r.toJson());
  return {200, {{"answers", std::move(list)}}};
}

// Three modes: by id from the path, by ?action= for every matching rule, or with neither, all
// rules.
Reply deleteRules(Ctx& c, std::string_view idText) {
  size_t before = c.s.rules.size();
  if (!idText.empty()) {
    uint64_t id = 0;
    try {
      id = std::stoull(std::string(idText));
    } catch (const std::exception&) {
      return error(400, "规则编号应为数字");
    }
    std::erase_if(c.s.rules, [id](const Rule& r) { return r.id == id; });
    // Only deleting by id treats "nothing removed" as a 404.
    if (c.s.rules.size() == before) return error(404, "没有这条规则");
  } else if (c.query.contains("action")) {
    const std::string act = c.query["action"];
    // Removing nothing by action is not an error; "removed" is then 0.
    std::erase_if(c.s.rules, [&](const Rule& r) { return r.action == act; });
  } else {
    c.s.rules.clear();
  }
  return {200, {{"ok", true}, {"removed", before - c.s.rules.size()}}};
}

// Counts each account's open connections before dropping them, so "dropped" reports what was open.
Reply drop(Ctx& c) {
  auto req = decodeBody<DropReq>(c.body);
  if (!req) return error(400, req.error().msg);
  if (req->mode != "tcp" && req->mode != "close") return error(400, "mode 应为 tcp 或 close");
  auto targets = pickAccounts(c.s, req->account.value);
  if (!targets) return error(404, targets.error().msg);
  size_t n = 0;
  for (Account* a : *targets) {
    n += c.s.openConns(*a);
    // true when mode is "close", false when mode is "tcp".
    dropConnections(c.s, *a, req->mode == "close");
    vt::say("", "账号 {} 断开全部连接（{}）", a->selfId, req->mode);
  }
  return {200, {{"ok", true}, {"dropped", n}}};
}

Reply refuse(Ctx& c) {
  auto req = decodeBody<RefuseReq>(c.body);
  if (!req) return error(400, req.error().msg);
  static const std::vector<std::string> kModes = {"status", "tcp", "hang", "bad_accept"};
  if (std::find(kModes.begin(), kModes.end(), req->mode) == kModes.end())
    return error(400, "mode 应为 status、tcp、hang 或 bad_accept");
  // Accepts 100..599 except 101, the status a successful WebSocket upgrade answers with.
  if (req->mode == "status" && (req->status < 100 || req->status > 599 || req->status == 101))
    return error(400, "status 应为 101 以外的 HTTP 状态码");
  auto targets = pickAccounts(c.s, req->account.value);
  if (!targets) return error(404, targets.error().msg);
  for (Account* a : *targets)
    a->refuse = Refusal{req->mode, static_cast<int>(req->status), std::max<int64_t>(0, req->times)};
  return {200, {{"ok", true}}};
}

Reply acceptAgain(Ctx& c) {
  auto req = decodeBody<AccountReq>(c.body);
  if (!req) return error(400, req.error().msg);
  auto targets = pickAccounts(c.s, req->account.value);
  if (!targets) return error(404, targets.error().msg);
  for (Account* a : *targets) {
    a->refuse = Refusal{};
    // Loops over a copy of hanging, so the loop does not depend on whether close() changes the
    // list.
    for (auto& h : std::vector(a->hanging)) h->close();
  }
  return {200, {{"ok", true}}};
}

// GET /world. With ?account= only groups and join requests that account belongs to are shown, plus
// its friends.
Reply world(Ctx& c) {
  int64_t account = 0;
  try {
    if (c.query.contains("account")) account = std::stoll(c.query["account"]);
  } catch (const std::exception&) {
    return error(400, "account 应为数字");
  }
  Account* a = account ? c.s.account(account) : nullptr;
  if (account && !a) return error(404, fmt::format("没有这个账号：{}", account));
  OJson groups = OJson::array();
  for (auto& g : c.s.groups) {
    if (a && !g.member(a->selfId)) continue;
    // member_count is reset from the member list before encoding, so it always matches the members
    // shown.
    g.member_count = static_cast<int64_t>(g.members.size());
    OJson o = j::encode(g);
    o["members"] = j::encode(g.members);
    groups.push_back(std::move(o));
  }
  OJson reqs = OJson::array();
  // Lists requests in requestOrder and looks each one up by its flag.
  for (const auto& flag : c.s.requestOrder) {
    const auto& r = c.s.requests.at(flag);
    if (a && !c.s.group(r.group)->member(a->selfId)) continue;
    reqs.push_back({{"flag", r.flag}, {"group_id", r.group}, {"user_id", r.user}, {"comment", r.comment}, {"time", r.time}});
  }
  OJson out = {{"groups", std::move(groups)}, {"requests", std::move(reqs)}};
  if (a) out["friends"] = j::encode(a->friends);
  return {200, std::move(out)};
}

// Compares exact path and method, and the first match wins. Anything unmatched falls through to
// the final 404.
asio::awaitable<Reply> route(Ctx& c) {
  const std::string& m = c.method;
  const std::string& p = c.path;
  if (p == "/accounts" && m == "GET") {
    OJson list = OJson::array();
    for (auto& a : c.s.accounts) list.push_back(accountJson(c.s, *a));
    co_return Reply{200, std::move(list)};
  }
  if (p == "/world" && m == "GET") co_return world(c);
  if (p == "/world/group" && m == "POST") co_return addGroup(c);
  if (p == "/push" && m == "POST") co_return pushRaw(c);
  if (p == "/push/group_message" && m == "POST") co_return pushGroupMessage(c);
  if (p == "/push/private_message" && m == "POST") co_return pushPrivateMessage(c);
  if (p == "/push/group_increase" && m == "POST") co_return pushNotice(c, "group_increase");
  if (p == "/push/group_decrease" && m == "POST") co_return pushNotice(c, "group_decrease");
  if (p == "/push/join_request" && m == "POST") co_return pushJoinRequest(c);
  if (p == "/push/heartbeat" && m == "POST") co_return pushMeta(c, "heartbeat");
  if (p == "/push/lifecycle" && m == "POST") co_return pushMeta(c, "lifecycle");
  if (p == "/flood" && m == "POST") co_return co_await flood(c);
  if (p == "/wait" && m == "POST") co_return co_await waitFor(c);
  if (p == "/actions" && m == "GET") co_return getActions(c);
  if (p == "/actions" && m == "DELETE") {
    c.s.actions.clear();
    co_return Reply{200, {{"ok", true}}};
  }
  if (p == "/answers" && m == "GET") co_return listRules(c);
  if (p == "/answers" && m == "POST") co_return addRule(c);
  if (p == "/answers" && m == "DELETE") co_return deleteRules(c, "");
  // Everything after "/answers/" (9 characters) is the rule id.
  if (p.starts_with("/answers/") && m == "DELETE") co_return deleteRules(c, std::string_view(p).substr(9));
  if (p == "/drop" && m == "POST") co_return drop(c);
  if (p == "/refuse" && m == "POST") co_return refuse(c);
  if (p == "/accept" && m == "POST") co_return acceptAgain(c);
  // Clears recorded actions and rules and lifts every refusal. Groups and accounts stay as they
  // are.
  if (p == "/reset" && m == "POST") {
    c.s.actions.clear();
    c.s.rules.clear();
    for (auto& a : c.s.accounts) {
      a->refuse = Refusal{};
      for (auto& h : std::vector(a->hanging)) h->close();
    }
    co_return Reply{200, {{"ok", true}}};
  }
  co_return error(404, fmt::format("没有这个接口：{} {}", m, p));
}

// Serves requests on one connection one at a time, looping while keep-alive holds.
asio::awaitable<void> serveClient(Sim& s, tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Bodies up to 64 MiB are read; a larger one fails the read and ends the connection.
    parser.body_limit(64 * 1024 * 1024);
    // A read that stays idle for 300 seconds ends the connection.
    stream.expires_after(300s);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto req = parser.release();
    // Removes the time limit while the request runs, so a long /flood or /wait is not cut off.
    stream.expires_never();

    Ctx ctx{s, std::string(req.method_string()), {}, {}, OJson::object()};
    Reply reply;
    auto url = boost::urls::parse_origin_form(req.target());
    if (!url) {
      reply = error(400, "请求地址无效");
    } else {
      ctx.path = url->path();
      // Query values come out percent-decoded, and a later key overwrites an earlier one.
      for (const auto& qp : url->params()) ctx.query[qp.key] = qp.value;
      bool bodyOK = true;
      // An empty body keeps Ctx's empty object; a non-empty one must parse as a JSON object.
      if (!req.body().empty()) {
        auto parsed = j::parse(req.body());
        if (!parsed || !parsed->is_object()) {
          reply = error(400, "请求体应为 JSON 对象");
          bodyOK = false;
        } else {
          ctx.body = std::move(*parsed);
        }
      }
      if (bodyOK) {
        try {
          reply = co_await route(ctx);
        } catch (const std::exception& x) {
          reply = error(500, fmt::format("内部错误：{}", x.what()));
        }
      }
    }

    http::response<http::string_body> res;
    res.version(req.version());
    res.result(reply.status);
    res.set(http::field::server, "onebot-sim");
    res.set(http::field::content_type, "application/json; charset=utf-8");
    // Keeps the client's keep-alive choice; the loop ends after answering when it is off.
    res.keep_alive(req.keep_alive());
    res.body() = dumpJSON(reply.body) + "\n";
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// Accepts connections until the acceptor is cancelled. Any other accept error pauses 100 ms before
// retrying.
asio::awaitable<void> controlLoop(Sim& s, std::shared_ptr<tcp::acceptor> acc) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    // operation_aborted means the acceptor was closed or cancelled, so the loop ends.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      asio::steady_timer t(s.io, 100ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Each client runs in its own coroutine. An exception escaping it is logged, and the accept
    // loop carries on.
    asio::co_spawn(s.io, serveClient(s, std::move(sock)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        vt::say("", "控制接口内部错误：{}", x.what());
      }
    });
  }
}

}  // namespace

// The acceptor moves into a shared_ptr held by the loop coroutine, which keeps it alive for as
// long as the loop runs.
void startControl(Sim& s, tcp::acceptor acceptor) {
  auto acc = std::make_shared<tcp::acceptor>(std::move(acceptor));
  asio::co_spawn(s.io, controlLoop(s, acc), asio::detached);
}

}  // namespace sim
