// Accounts, settings and groups: thin routes over Account and its OneBot calls.
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/timer.hpp"
#include "onebot/account.hpp"
#include "onebot/actions.hpp"
#include "panel/program.hpp"
#include "panel/api.hpp"
#include "panel/routes.hpp"
#include "settings/settings.hpp"

namespace vt::panel {

namespace asio = boost::asio;
using json::OJson;
using namespace std::chrono_literals;

namespace {

// This caps the members handled per batch request.
constexpr std::size_t kBatchMax = 200;
// kBanMax is 30 days in seconds (30 × 86400).
constexpr int64_t kBanMin = 60, kBanMax = 2592000;
// The pause runs between consecutive member calls, so a full batch of 200 waits 199 times, about
// 239 seconds.
constexpr auto kBatchPause = 1200ms;
constexpr std::size_t kCardMax = 60, kNoticeMax = 1000;

struct wholeBanReq {
  bool enable = false;
  static constexpr auto jsonFields() { return std::tuple{json::field("enable", &wholeBanReq::enable)}; }
};

struct batchReq {
  std::string action;
  std::vector<ID> user_ids;
  flexInt duration;
  bool reject = false;
  static constexpr auto jsonFields() {
    using J = batchReq;
    return std::tuple{json::field("action", &J::action), json::field("user_ids", &J::user_ids),
                      json::field("duration", &J::duration), json::field("reject", &J::reject)};
  }
};

// One member's outcome of a batch action.
struct res {
  int64_t uid = 0;
  bool ok = false;
  std::string err;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("uid", &res::uid), json::field("ok", &res::ok),
                      json::field("err", &res::err, json::kOmitEmpty)};
  }
};

struct cardReq {
  ID user_id;
  std::string card;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("user_id", &cardReq::user_id), json::field("card", &cardReq::card)};
  }
};

struct noticeReq {
  std::string content;
  static constexpr auto jsonFields() { return std::tuple{json::field("content", &noticeReq::content)}; }
};

// NapCat's data as it came: no escaping added, no line feed.
void respondData(Ctx& ctx, const OJson& data) {
  // The dump is compact and non-ASCII is written as is. With the replace handler, invalid UTF-8 is
  // substituted instead of throwing.
  respondRaw(ctx, 200, kJSONType, data.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

// The query is lowercased with text::toLower and split on whitespace runes; runs of spaces yield
// no empty words. For example, "  Foo  bar" gives ["foo","bar"].
std::vector<std::string> searchWords(std::string_view q) {
  const std::string lower = text::toLower(q);
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < lower.size();) {
    const std::size_t start = i;
    const char32_t r = text::decodeRune(lower, i);
    if (text::isSpace(r)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(lower, start, i - start);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

int64_t groupNumber(const OJson& g) {
  auto it = g.find("group_id");
  if (it == g.end()) return 0;
  json::detail::Path p;
  auto v = json::detail::readID(*it, p);
  // A missing or unreadable group_id yields 0.
  return v ? *v : 0;
}

// The group object with "group_id" as a number and "managed" added, its keys
// in alphabetical order; nested values stay as NapCat wrote them.
OJson groupOut(const OJson& g, int64_t gid, bool managed) {
  // Copying through std::map sorts the keys. Overwriting group_id and managed there puts them in
  // their sorted places, and out receives them in that order.
  std::map<std::string, OJson> sorted;
  for (const auto& [k, v] : g.items()) sorted[k] = v;
  sorted["group_id"] = gid;
  sorted["managed"] = managed;
  OJson out = OJson::object();
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  return out;
}

}  // namespace

std::vector<int64_t> batchTargets(const std::vector<ID>& ids, int64_t self) {
  std::vector<int64_t> targets;
  for (const ID id : ids) {
    // Zeros and the account's own number are skipped before the cap is checked, so they do not use
    // up any of the 200. For example, [0, self, 5, 5] gives [5, 5].
    if (id.value == 0 || id.value == self) continue;
    if (targets.size() == kBatchMax) break;
    targets.push_back(id.value);
  }
  return targets;
}

// For example, 0 gives 60 and 10^9 gives 2592000.
int64_t banLength(int64_t seconds) { return std::clamp(seconds, kBanMin, kBanMax); }

std::vector<OJson> openingStatuses(Program& program) {
  std::vector<OJson> out;
  out.reserve(program.accountList.size());
  // The statuses follow the order of accountList, which is configuration order.
  for (const auto& acc : program.accountList) out.push_back(json::encode(acc->status()));
  return out;
}

std::shared_ptr<onebot::Account> findAccount(Program& program, std::string_view id) {
  auto it = program.accountIndex.find(std::string(id));
  // A null pointer means no such account; the id must match a key exactly.
  return it == program.accountIndex.end() ? nullptr : it->second;
}

Awaitable listAccounts(Ctx& ctx) {
  OJson list = OJson::array();
  for (auto& s : openingStatuses(ctx.program)) list.push_back(std::move(s));
  respond(ctx, 200, list);
  co_return;
}

Awaitable getSettings(Ctx& ctx) {
  respond(ctx, 200, json::encode(*ctx.account->getSettings()));
  co_return;
}

Awaitable putSettings(Ctx& ctx) {
  auto body = co_await readBody(ctx);
  if (!body) {
    respondErr(ctx, 400, body.error().msg);
    co_return;
  }
  // The patch is applied to the current settings inside updateSettings. A rejected patch's message
  // goes back as a 400.
  auto updated = ctx.account->updateSettings([&](const Settings& cur) { return applySettingsPatch(cur, *body); });
  if (!updated) {
    respondErr(ctx, 400, updated.error().msg);
    co_return;
  }
  respond(ctx, 200, json::encode(**updated));
}

Awaitable listGroups(Ctx& ctx) {
  // Refresh is on when the parameter is present at all, even with an empty value.
  const bool refresh = ctx.queryValue("refresh").has_value();
  auto data = co_await onebot::act::getGroupList(*ctx.account, refresh);
  if (!data) {
    respondError(ctx, data.error());
    co_return;
  }
  // Anything but a list of objects reads as no groups.
  std::vector<const OJson*> groups;
  if (data->is_array()) {
    for (const auto& g : *data) {
      if (!g.is_object()) {
        groups.clear();
        break;
      }
      groups.push_back(&g);
    }
  }
  const auto settings = ctx.account->getSettings();
  const auto words = searchWords(ctx.queryValue("q").value_or(""));
  OJson out = OJson::array();
  for (const OJson* g : groups) {
    const int64_t gid = groupNumber(*g);
    if (!words.empty()) {
      std::string name;
      // A string name is used as is, other non-null values as their JSON text, and null or missing
      // as empty.
      if (auto it = g->find("group_name"); it != g->end() && !it->is_null())
        name = it->is_string() ? it->get<std::string>() : it->dump();
      // The group number is part of the haystack, so searching by number works. For example, "123
      // abc" matches a group whose name or number contains either word.
      const std::string hay = text::toLower(name + " " + std::to_string(gid));
      bool hit = false;
      // One matching word is enough.
      for (const auto& w : words) hit = hit || hay.find(w) != std::string::npos;
      if (!hit) continue;
    }
    // The settings were read once before the loop, so every group is judged against the same
    // snapshot.
    out.push_back(groupOut(*g, gid, settings->isManaged(gid)));
  }
  respond(ctx, 200, out);
}

Awaitable listMembers(Ctx& ctx) {
  const int64_t gid = ctx.paramInt("gid");
  auto data = co_await onebot::act::getGroupMemberList(*ctx.account, gid);
  if (!data) {
    respondError(ctx, data.error());
    co_return;
  }
  // A null member list is answered as an empty array.
  respondData(ctx, data->is_null() ? OJson::array() : *data);
}

Awaitable wholeBan(Ctx& ctx) {
  wholeBanReq req;
  // When decoding fails, the handler returns without answering further.
  if (!co_await decodeBody(ctx, req)) co_return;
  const int64_t gid = ctx.paramInt("gid");
  auto r = co_await onebot::act::setGroupWholeBan(*ctx.account, gid, req.enable);
  if (!r) {
    respondError(ctx, r.error());
    co_return;
  }
  respondOK(ctx);
}

Awaitable batchAction(Ctx& ctx) {
  batchReq req;
  if (!co_await decodeBody(ctx, req)) co_return;
  // The action is checked before any OneBot call is made.
  if (req.action != "ban" && req.action != "unban" && req.action != "kick") {
    respondErr(ctx, 400, "未知操作");
    co_return;
  }
  auto& acc = *ctx.account;
  const auto targets = batchTargets(req.user_ids, acc.selfId());
  // The duration is clamped whatever the action, but only a ban uses it; unban sends 0.
  const int64_t banFor = banLength(req.duration.value);
  const int64_t gid = ctx.paramInt("gid");

  std::vector<res> results;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const int64_t uid = targets[i];
    Result<void> r;
    // Each member is tried in turn, and a failure is recorded without stopping the loop.
    if (req.action == "kick") r = co_await onebot::act::setGroupKick(acc, gid, uid, req.reject);
    else r = co_await onebot::act::setGroupBan(acc, gid, uid, req.action == "ban" ? banFor : 0);
    results.push_back(r ? res{uid, true, {}} : res{uid, false, r.error().msg});
    // No pause follows the last target.
    if (i + 1 < targets.size()) {
      auto waited = co_await pause(kBatchPause);
      if (!waited) co_return;  // stopping: no answer
    }
  }
  OJson out = OJson::object();
  out["results"] = json::encode(results);
  respond(ctx, 200, out);
}

Awaitable listFriends(Ctx& ctx) {
  auto data = co_await onebot::act::getFriendList(*ctx.account);
  if (!data) {
    // Here a failure is always answered with 502, unlike the other routes, which let respondError
    // choose the status.
    respondError(ctx, data.error(), 502);
    co_return;
  }
  respondData(ctx, *data);
}

Awaitable setCard(Ctx& ctx) {
  cardReq req;
  if (!co_await decodeBody(ctx, req)) co_return;
  // The card is trimmed and then cut to kCardMax. A card that is empty after trimming is still
  // sent.
  const std::string card = text::cut(text::trim(req.card), kCardMax);
  const int64_t gid = ctx.paramInt("gid");
  auto r = co_await onebot::act::setGroupCard(*ctx.account, gid, req.user_id, card);
  if (!r) {
    respondError(ctx, r.error());
    co_return;
  }
  respondOK(ctx);
}

Awaitable announce(Ctx& ctx) {
  noticeReq req;
  if (!co_await decodeBody(ctx, req)) co_return;
  const std::string content = text::trim(req.content);
  // The limit counts runes rather than bytes, so 1000 CJK characters pass.
  if (content.empty() || text::runeCount(content) > kNoticeMax) {
    respondErr(ctx, 400, "公告内容为空或超过 1000 字");
    co_return;
  }
  const int64_t gid = ctx.paramInt("gid");
  auto r = co_await onebot::act::sendGroupNotice(*ctx.account, gid, content);
  if (!r) {
    // The status comes from statusFor, and the error message is appended to the fixed text.
    respondErr(ctx, statusFor(r.error()), "发布失败（需要 NapCat 等支持群公告接口的实现）：" + r.error().msg);
    co_return;
  }
  // The log line is written under the account's name, and only after a success.
  say(ctx.account->name, "[{}] 已发布群公告", gid);
  respondOK(ctx);
}

}  // namespace vt::panel
