// The account editor and the application settings: config.json's account
// list (taking effect through a restart) and the start at log-on.
#include <boost/asio/this_coro.hpp>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/timer.hpp"
#include "core/token.hpp"
#include "panel/api.hpp"
#include "panel/program.hpp"
#include "panel/routes.hpp"

namespace vt::panel {

namespace asio = boost::asio;
using json::OJson;
using namespace std::chrono_literals;

namespace {

// One account as the editor sees it: the token itself never leaves the program.
struct accCfgOut {
  // One account as the editor lists it, built in getConfigAccounts from each stored AccountDef.
  std::string id;
  std::string name;
  std::string url;
  // Set from whether the stored AccessToken is non-empty, so the editor can show that a token
  // exists.
  bool hasToken = false;
  static constexpr auto jsonFields() {
    using J = accCfgOut;
    return std::tuple{json::field("id", &J::id), json::field("name", &J::name), json::field("url", &J::url),
                      json::field("hasToken", &J::hasToken)};
  }
};

struct accountsOut {
  std::vector<accCfgOut> accounts;
  // Taken from kMaxAccounts at construction; nothing in this file changes it.
  int64_t max = kMaxAccounts;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("accounts", &accountsOut::accounts), json::field("max", &accountsOut::max)};
  }
};

// Reply to a saved account list: ok and restart keep their true defaults, and key is filled with
// the current panelKey.
struct savedOut {
  bool ok = true;
  bool restart = true;
  std::string key;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("ok", &savedOut::ok), json::field("restart", &savedOut::restart),
                      json::field("key", &savedOut::key)};
  }
};

struct appOut {
  bool autostart = false;
  // A fixed literal that appState never overrides.
  std::string version = "1.0.0";
  std::string dataDir;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("autostart", &appOut::autostart), json::field("version", &appOut::version),
                      json::field("dataDir", &appOut::dataDir)};
  }
};

struct appReq {
  bool autostart = false;
  static constexpr auto jsonFields() { return std::tuple{json::field("autostart", &appReq::autostart)}; }
};

appOut appState(const Program& p) {
  // autostartOn may be empty; testing it first reports false instead of calling an empty function,
  // which would throw bad_function_call.
  return {.autostart = p.autostartOn && p.autostartOn(), .dataDir = p.dataDir.string()};
}

}  // namespace

// Builds the new list in entry order. Name, URL and token are trimmed. A blank ID gets "a" plus
// randToken(4), and a blank name gets a default numbered by position from 1. Example: entry 1 with
// id "", name " " and token "" gets a fresh ID and the default name with 1; with that new ID no
// stored account matches, so its token stays empty.
std::vector<AccountDef> editedAccounts(const std::vector<AccountDef>& stored, std::vector<editorEntry> entries) {
  std::vector<AccountDef> out;
  out.reserve(entries.size());
  for (std::size_t n = 0; n < entries.size(); ++n) {
    auto& e = entries[n];
    AccountDef d{.ID = std::move(e.id),
                 .Name = text::trim(e.name),
                 .URL = text::trim(e.url),
                 .AccessToken = text::trim(e.accessToken)};
    // The ID is filled before the token lookup below, so the lookup uses the final ID.
    if (d.ID.empty()) d.ID = "a" + randToken(4);
    if (d.Name.empty()) d.Name = fmt::format("账号{}", n + 1);
    // A blank token keeps the stored one unless clearToken is set. The loop does not stop at a
    // match, so if stored IDs repeat, the last one wins.
    if (d.AccessToken.empty() && !e.clearToken)
      for (const auto& s : stored)
        if (s.ID == d.ID) d.AccessToken = s.AccessToken;
    out.push_back(std::move(d));
  }
  return out;
}

Awaitable getConfigAccounts(Ctx& ctx) {
  accountsOut out;
  for (const auto& a : ctx.program.config.Accounts)
    out.accounts.push_back({.id = a.ID, .name = a.Name, .url = a.URL, .hasToken = !a.AccessToken.empty()});
  respond(ctx, 200, json::encode(out));
  co_return;
}

Awaitable putConfigAccounts(Ctx& ctx) {
  std::vector<editorEntry> entries;
  if (!co_await decodeBody(ctx, entries)) co_return;
  Program& p = ctx.program;
  auto list = editedAccounts(p.config.Accounts, std::move(entries));
  if (auto v = validateAccounts(list); !v) {
    respondErr(ctx, 400, v.error().msg);
    co_return;
  }
  // A copy is saved, so p.config is left unchanged if saving fails. The running process keeps its
  // old accounts either way until it restarts.
  Config cfg = p.config;
  cfg.Accounts = std::move(list);
  if (auto saved = saveConfig(p.rootDir, cfg); !saved) {
    respondErr(ctx, 500, "保存失败：" + saved.error().msg);
    co_return;
  }
  say("", "账号配置已保存（{} 个账号），程序即将重启", cfg.Accounts.size());
  respond(ctx, 200, json::encode(savedOut{.key = p.panelKey}));
  // After the answer has gone out: the new process takes over this one's port and key.
  const auto ex = co_await asio::this_coro::executor;
  // The Program goes in as a coroutine parameter, which the frame keeps, so the reference outlives
  // the temporary lambda; the Program itself must outlive the task.
  p.tasks.spawn(ex, "重启", [](Program& prog) -> asio::awaitable<void> {
    // The pause gives the reply time to be written. If the wait fails, no restart is tried.
    auto waited = co_await pause(400ms);
    if (!waited) co_return;
    // With no restart function, the new config is saved but only takes effect on a later start.
    if (!prog.restart) co_return;
    if (auto r = prog.restart(); !r) say("", "{}", r.error());
  }(p));
}

Awaitable getApp(Ctx& ctx) {
  respond(ctx, 200, json::encode(appState(ctx.program)));
  co_return;
}

Awaitable putApp(Ctx& ctx) {
  appReq req;
  if (!co_await decodeBody(ctx, req)) co_return;
  Program& p = ctx.program;
  if (!p.autostartSet) {
    respondErr(ctx, 500, "无法设置开机自动启动");
    co_return;
  }
  if (auto r = p.autostartSet(req.autostart); !r) {
    respondErr(ctx, 500, r.error().msg);
    co_return;
  }
  // The reply reads the state back through autostartOn, so it shows what the system reports, not
  // what was asked.
  respond(ctx, 200, json::encode(appState(p)));
}

}  // namespace vt::panel
