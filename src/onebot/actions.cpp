/*
 * Each function builds the parameters of one OneBot action, picks its time limit and awaits
 * Account::call. The functions returning Result<void> pass the call through done, which discards
 * any response data and keeps only a failure. Most parameter sets start as an empty object and are
 * filled key by key, then moved into the call. uploadGroupFile and sendGroupMsgShared instead give
 * callWith a writer that appends the JSON text directly. getLoginInfo and getGroupName read the
 * answer leniently, falling back to defaults rather than failing.
 */
#include "onebot/actions.hpp"

#include "onebot/account.hpp"

namespace vt::onebot::act {

namespace {

// Every parameter set starts as an empty JSON object, so keys can be assigned with operator[].
OJson params() { return OJson::object(); }

// Awaits the call and keeps only its outcome: a failure's error is passed on unchanged, and
// response data on success is dropped.
awaitable<Result<void>> done(Account& acc, std::string action, OJson p, Duration limit) {
  auto r = co_await acc.call(std::move(action), std::move(p), limit);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

}  // namespace

// Each check looks for the CQ code prefix anywhere in the text, and the video check runs first. A
// message holding both a video and an image therefore gets 180 s; "hi [CQ:image,file=x]" gets 60
// s.
Duration sendGroupLimit(std::string_view text) {
  if (text.find("[CQ:video") != std::string_view::npos) return 180s;
  if (text.find("[CQ:image") != std::string_view::npos) return 60s;
  return 15s;
}

awaitable<Result<loginInfo>> getLoginInfo(Account& acc, Duration limit) {
  // Sent with null parameters rather than an empty object.
  auto data = co_await acc.call("get_login_info", nullptr, limit);
  if (!data) co_return std::unexpected(data.error());
  loginInfo info;
  // The reset discards any fields a failed decode may have set, and the call still counts as a
  // success.
  if (!json::decodeOver(*data, info)) info = loginInfo{};  // an odd answer leaves 0 and empty
  co_return info;
}

awaitable<Result<void>> sendGroupMsg(Account& acc, int64_t group, std::string text) {
  // The limit is taken before text is moved into the parameters, because the move leaves text
  // unspecified.
  const Duration limit = sendGroupLimit(text);
  OJson p = params();
  p["group_id"] = group;
  p["message"] = std::move(text);
  co_return co_await done(acc, "send_group_msg", std::move(p), limit);
}

awaitable<Result<void>> sendPrivateMsg(Account& acc, int64_t user, std::string text) {
  OJson p = params();
  p["user_id"] = user;
  p["message"] = std::move(text);
  co_return co_await done(acc, "send_private_msg", std::move(p), kChange);
}

awaitable<Result<void>> deleteMsg(Account& acc, const OJson& messageId) {
  OJson p = params();
  // The id is copied as it arrived, so a string id is never turned into a number or the reverse.
  p["message_id"] = messageId;
  co_return co_await done(acc, "delete_msg", std::move(p), kChange);
}

awaitable<Result<void>> setGroupBan(Account& acc, int64_t group, int64_t user, int64_t seconds) {
  OJson p = params();
  p["group_id"] = group;
  p["user_id"] = user;
  p["duration"] = seconds;
  co_return co_await done(acc, "set_group_ban", std::move(p), kChange);
}

awaitable<Result<void>> setGroupWholeBan(Account& acc, int64_t group, bool enable) {
  OJson p = params();
  p["group_id"] = group;
  p["enable"] = enable;
  co_return co_await done(acc, "set_group_whole_ban", std::move(p), kChange);
}

awaitable<Result<void>> setGroupKick(Account& acc, int64_t group, int64_t user, bool rejectAddRequest) {
  OJson p = params();
  p["group_id"] = group;
  p["user_id"] = user;
  p["reject_add_request"] = rejectAddRequest;
  co_return co_await done(acc, "set_group_kick", std::move(p), kChange);
}

awaitable<Result<void>> setGroupCard(Account& acc, int64_t group, int64_t user, std::string card) {
  OJson p = params();
  p["group_id"] = group;
  p["user_id"] = user;
  p["card"] = std::move(card);
  co_return co_await done(acc, "set_group_card", std::move(p), kChange);
}

awaitable<Result<void>> setGroupAddRequest(Account& acc, std::string flag, bool approve, std::string reason) {
  OJson p = params();
  p["flag"] = std::move(flag);
  p["sub_type"] = "add";
  p["approve"] = approve;
  if (!approve && !reason.empty()) p["reason"] = std::move(reason);
  co_return co_await done(acc, "set_group_add_request", std::move(p), kChange);
}

awaitable<Result<OJson>> getStrangerInfo(Account& acc, int64_t user) {
  OJson p = params();
  p["user_id"] = user;
  // no_cache asks the peer for fresh data rather than its cached copy.
  p["no_cache"] = true;
  co_return co_await acc.call("get_stranger_info", std::move(p), kLookup);
}

awaitable<Result<std::string>> getGroupName(Account& acc, int64_t group) {
  OJson p = params();
  p["group_id"] = group;
  auto data = co_await acc.call("get_group_info", std::move(p), kLookup);
  if (!data) co_return std::unexpected(data.error());
  std::string name;
  // Any answer that is not an object with a string group_name gives an empty name with success.
  // Callers therefore cannot tell a missing name from an empty one.
  if (data->is_object()) {
    auto it = data->find("group_name");
    if (it != data->end() && it->is_string()) name = it->get<std::string>();
  }
  co_return name;
}

awaitable<Result<void>> getGroupMemberInfo(Account& acc, int64_t group, int64_t user) {
  OJson p = params();
  p["group_id"] = group;
  p["user_id"] = user;
  p["no_cache"] = true;
  // The member data is dropped; only whether the call succeeded is returned.
  co_return co_await done(acc, "get_group_member_info", std::move(p), kLookup);
}

awaitable<Result<OJson>> getGroupList(Account& acc, bool noCache) {
  OJson p = params();
  p["no_cache"] = noCache;
  // A fixed 15 s rather than kLookup, and the caller decides whether the cache may be used.
  co_return co_await acc.call("get_group_list", std::move(p), 15s);
}

awaitable<Result<OJson>> getGroupMemberList(Account& acc, int64_t group) {
  OJson p = params();
  p["group_id"] = group;
  p["no_cache"] = true;
  // The longest limit of the list calls, and unlike getGroupList the cache is always bypassed.
  co_return co_await acc.call("get_group_member_list", std::move(p), 30s);
}

awaitable<Result<OJson>> getFriendList(Account& acc) { co_return co_await acc.call("get_friend_list", nullptr, 20s); }

awaitable<Result<void>> uploadGroupFile(Account& acc, int64_t group, const std::string& file, const std::string& name) {
  // The writer captures by reference, so the caller's file and name strings must stay alive until
  // this coroutine finishes.
  const ParamsWriter write = [&](std::string& out) {
    // The group number needs no quoting, while file and name go through appendQuoted so they are
    // escaped as JSON strings.
    out += R"({"group_id":)" + std::to_string(group) + R"(,"file":)";
    json::appendQuoted(out, file);
    out += R"(,"name":)";
    json::appendQuoted(out, name);
    out += '}';
  };
  // The size hint is the two strings' length plus 64 bytes for the keys, number and punctuation. A
  // 1000-byte file with a 10-byte name reserves 1074. The 600 s limit is the longest of any action
  // here.
  auto r = co_await acc.callWith("upload_group_file", write, file.size() + name.size() + 64, 600s);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

awaitable<Result<void>> sendGroupMsgShared(Account& acc, int64_t group, const std::string& text) {
  const ParamsWriter write = [&](std::string& out) {
    out += R"({"group_id":)" + std::to_string(group) + R"(,"message":)";
    json::appendQuoted(out, text);
    out += '}';
  };
  // The 48 spare bytes cover the keys, braces and group number, and the limit follows the same
  // rule as sendGroupMsg.
  auto r = co_await acc.callWith("send_group_msg", write, text.size() + 48, sendGroupLimit(text));
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

awaitable<Result<void>> sendGroupNotice(Account& acc, int64_t group, std::string content) {
  OJson p = params();
  p["group_id"] = group;
  p["content"] = std::move(content);
  // An action name with a leading underscore and its own 20 s limit.
  co_return co_await done(acc, "_send_group_notice", std::move(p), 20s);
}

}  // namespace vt::onebot::act
