#include "sim.hpp"

#include <stdexcept>

namespace vt::test {

using json::OJson;

namespace {

// The trailing space is part of the marker, so the ready JSON starts right after it.
constexpr std::string_view kReady = "onebot-sim 就绪 ";

OJson parseAnswer(const HttpResponse& r, const std::string& what) {
  // Status 0 is httpRequest's sign that no connection or exchange succeeded. A JSON error object
  // is returned for the caller to inspect.
  if (r.status == 0) throw std::runtime_error("onebot-sim control API unreachable: " + what);
  auto j = json::parse(r.body);
  if (!j) throw std::runtime_error("onebot-sim answered non-JSON to " + what + ": " + r.body);
  return *j;
}

}  // namespace

std::filesystem::path Sim::binary() { return binaryDir() / "tools" / "onebot-sim" / "onebot-sim"; }

Sim::Sim(SimOptions opt) {
  std::vector<std::string> args;
  for (const auto& a : opt.accounts) {
    // For example, selfId 10001, nickname "a", port 0 and token "t" give "10001:a:0:t". The token
    // part is added only when it is non-empty.
    std::string spec = std::to_string(a.selfId) + ":" + a.nickname + ":" + std::to_string(a.port);
    if (!a.token.empty()) spec += ":" + a.token;
    args.insert(args.end(), {"--account", spec});
  }
  if (!opt.token.empty()) args.insert(args.end(), {"--token", opt.token});
  if (opt.demo) args.push_back("--demo");
  // --heartbeat is always passed, including the value 0.
  args.insert(args.end(), {"--heartbeat", std::to_string(opt.heartbeatMs)});
  args.insert(args.end(), opt.extraArgs.begin(), opt.extraArgs.end());

  // The simulator runs in dir.path with an empty extra environment; stdout goes to sim.log and
  // stderr to sim.err.
  platform::ProcessSpec spec{binary(), args, dir.path, {}, dir.path / "sim.log", dir.path / "sim.err"};
  auto p = platform::startProcess(spec);
  if (!p) throw std::runtime_error("cannot start onebot-sim: " + p.error().msg);
  proc = *p;

  std::string line;
  const bool ready = waitUntil(
      [&] {
        const std::string out = readText(dir.path / "sim.log");
        const size_t at = out.find(kReady);
        if (at == std::string::npos) return false;
        const size_t end = out.find('\n', at);
        // A line without its newline may be half-written, so polling continues until the newline
        // is there.
        if (end == std::string::npos) return false;
        line = out.substr(at + kReady.size(), end - at - kReady.size());
        return true;
      },
      15s);
  if (!ready)
    throw std::runtime_error("onebot-sim did not become ready: " + readText(dir.path / "sim.err") + output());
  auto j = json::parse(line);
  if (!j) throw std::runtime_error("bad onebot-sim ready line: " + line);
  // The JSON accessors throw if "control" or the account fields are missing or of the wrong type.
  controlPort = (*j)["control"].get<int>();
  for (const auto& a : (*j)["accounts"])
    endpoints.push_back({a["self_id"].get<int64_t>(), a["port"].get<int>(), a["url"].get<std::string>()});
}

// The child gets 3000 ms to stop.
Sim::~Sim() { proc.stop(std::chrono::milliseconds(3000)); }

std::string Sim::output() const { return readText(dir.path / "sim.log"); }

OJson Sim::get(const std::string& target) {
  return parseAnswer(httpRequest("127.0.0.1", controlPort, "GET", target), target);
}
OJson Sim::post(const std::string& target, const OJson& body) {
  return parseAnswer(httpRequest("127.0.0.1", controlPort, "POST", target, body.dump(),
                                 {{"Content-Type", "application/json"}}),
                     target);
}
OJson Sim::del(const std::string& target) {
  return parseAnswer(httpRequest("127.0.0.1", controlPort, "DELETE", target), target);
}

OJson Sim::accounts() { return get("/accounts"); }

OJson Sim::pushEvent(const OJson& event, int64_t account) {
  return post("/push", {{"account", account}, {"event", event}});
}

int64_t Sim::pushGroupMessage(const SimGroupMessage& m) {
  // role, nickname and card are sent only when set. An answer without message_id throws.
  OJson body = {{"account", m.account}, {"group_id", m.group}, {"user_id", m.user}, {"message", m.message}};
  if (m.role) body["role"] = *m.role;
  if (m.nickname) body["nickname"] = *m.nickname;
  if (m.card) body["card"] = *m.card;
  OJson r = post("/push/group_message", body);
  if (!r.contains("message_id")) throw std::runtime_error("push failed: " + r.dump());
  return r["message_id"].get<int64_t>();
}

void Sim::pushGroupIncrease(int64_t group, int64_t user, int64_t account) {
  post("/push/group_increase", {{"account", account}, {"group_id", group}, {"user_id", user}});
}

void Sim::pushGroupDecrease(int64_t group, int64_t user, int64_t account) {
  post("/push/group_decrease", {{"account", account}, {"group_id", group}, {"user_id", user}});
}

std::string Sim::pushJoinRequest(int64_t group, int64_t user, const std::string& comment, int64_t account) {
  OJson r = post("/push/join_request",
                 {{"account", account}, {"group_id", group}, {"user_id", user}, {"comment", comment}});
  if (!r.contains("flag")) throw std::runtime_error("push failed: " + r.dump());
  return r["flag"].get<std::string>();
}

OJson Sim::flood(int64_t count, int64_t group, int64_t account) {
  // Designated initializers leave message, users, card, rate and record at their defaults.
  return flood(SimFlood{.count = count, .group = group, .account = account});
}

OJson Sim::flood(const SimFlood& f) {
  // Zero, empty and false fields are left out, so the simulator's own defaults apply.
  OJson body = {{"account", f.account}, {"count", f.count}, {"group_id", f.group}};
  if (!f.message.empty()) body["message"] = f.message;
  if (f.users > 0) body["users"] = f.users;
  if (f.card) body["card"] = *f.card;
  if (f.rate > 0) body["rate"] = f.rate;
  if (f.record) body["record"] = true;
  return post("/flood", body);
}

std::vector<SimAction> Sim::actions(const std::string& action, int64_t account) {
  std::string target = "/actions?account=" + std::to_string(account);
  // An empty action lists every action of the account.
  if (!action.empty()) target += "&action=" + action;
  OJson r = get(target);
  std::vector<SimAction> out;
  for (const auto& a : r["actions"])
    out.push_back({a["id"].get<uint64_t>(), a["account"].get<int64_t>(), a["action"].get<std::string>(), a["params"],
                   a["echo"], a["time"].get<int64_t>(), a.value("time_us", int64_t{0}),
                   a["outcome"].get<std::string>()});
  return out;
}

void Sim::clearActions() { del("/actions"); }

bool Sim::waitAction(const std::string& action, int64_t count, std::chrono::milliseconds limit, int64_t account) {
  // The waiting happens inside the simulator. A limit beyond httpRequest's 30 s stream timeout
  // makes the request fail, and parseAnswer throws. A missing "ok" counts as false.
  OJson r = post("/wait", {{"account", account}, {"action", action}, {"count", count}, {"wait_ms", limit.count()}});
  return r.value("ok", false);
}

bool Sim::waitConnections(int64_t n, std::chrono::milliseconds limit, int64_t account) {
  OJson r = post("/wait", {{"account", account}, {"connections", n}, {"wait_ms", limit.count()}});
  return r.value("ok", false);
}

uint64_t Sim::setAnswer(const SimAnswer& a) {
  OJson body = {{"action", a.action}, {"account", a.account}};
  // "when" is sent only when it is not null; delay_ms and times only when they are non-zero.
  if (!a.when.is_null()) body["when"] = a.when;
  if (a.data) body["data"] = *a.data;
  if (a.fail) body["fail"] = true;
  if (a.retcode) body["retcode"] = *a.retcode;
  if (a.message) body["message"] = *a.message;
  if (a.wording) body["wording"] = *a.wording;
  if (a.delayMs) body["delay_ms"] = a.delayMs;
  if (a.silent) body["silent"] = true;
  if (a.times) body["times"] = a.times;
  OJson r = post("/answers", body);
  if (!r.contains("id")) throw std::runtime_error("answer refused: " + r.dump());
  return r["id"].get<uint64_t>();
}

void Sim::clearAnswers() { del("/answers"); }

void Sim::drop(int64_t account, const std::string& mode) { post("/drop", {{"account", account}, {"mode", mode}}); }

void Sim::refuse(int64_t account, const std::string& mode, int httpStatus, int64_t times) {
  OJson r = post("/refuse", {{"account", account}, {"mode", mode}, {"status", httpStatus}, {"times", times}});
  // Unlike drop and accept, which ignore the answer, refuse throws when the simulator reports an
  // error.
  if (r.contains("error")) throw std::runtime_error("refuse failed: " + r.dump());
}

void Sim::accept(int64_t account) { post("/accept", {{"account", account}}); }

// Posting an empty object makes the body "{}".
void Sim::reset() { post("/reset", OJson::object()); }

}  // namespace vt::test
