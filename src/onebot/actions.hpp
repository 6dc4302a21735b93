#pragma once
// The OneBot actions the program sends, one function each, with the time
// limit of each. All of them go through Account::call, whose hook lets tests
// see every action.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace vt::onebot {

struct Account;

namespace act {

using boost::asio::awaitable;
using json::OJson;
using namespace std::chrono_literals;

inline constexpr Duration kChange = 15s;  // actions that change something
inline constexpr Duration kLookup = 10s;  // single lookups

struct loginInfo {
  ID user_id;
  std::string nickname;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("user_id", &loginInfo::user_id), json::field("nickname", &loginInfo::nickname)};
  }
};

// 180 s for a message with a video, 60 s with a picture, else 15 s.
Duration sendGroupLimit(std::string_view text);

awaitable<Result<loginInfo>> getLoginInfo(Account& acc, Duration limit = 15s);
awaitable<Result<void>> sendGroupMsg(Account& acc, int64_t group, std::string text);
awaitable<Result<void>> sendPrivateMsg(Account& acc, int64_t user, std::string text);
// messageId exactly as it arrived (number or string).
awaitable<Result<void>> deleteMsg(Account& acc, const OJson& messageId);
awaitable<Result<void>> setGroupBan(Account& acc, int64_t group, int64_t user, int64_t seconds);
awaitable<Result<void>> setGroupWholeBan(Account& acc, int64_t group, bool enable);
awaitable<Result<void>> setGroupKick(Account& acc, int64_t group, int64_t user, bool rejectAddRequest);
awaitable<Result<void>> setGroupCard(Account& acc, int64_t group, int64_t user, std::string card);
// reason is sent only when refusing with a non-empty one.
awaitable<Result<void>> setGroupAddRequest(Account& acc, std::string flag, bool approve, std::string reason);
awaitable<Result<OJson>> getStrangerInfo(Account& acc, int64_t user);
// The group's name; empty when the answer has none.
awaitable<Result<std::string>> getGroupName(Account& acc, int64_t group);
// Success means the user is a member of the group.
awaitable<Result<void>> getGroupMemberInfo(Account& acc, int64_t group, int64_t user);
awaitable<Result<OJson>> getGroupList(Account& acc, bool noCache);
awaitable<Result<OJson>> getGroupMemberList(Account& acc, int64_t group);
awaitable<Result<OJson>> getFriendList(Account& acc);
// file and name are written straight into the request: a large inline file is never copied.
awaitable<Result<void>> uploadGroupFile(Account& acc, int64_t group, const std::string& file, const std::string& name);
// A group message whose text is shared by many sends (a broadcast's part), likewise never copied.
awaitable<Result<void>> sendGroupMsgShared(Account& acc, int64_t group, const std::string& text);
// An extension outside OneBot 11; peers without it refuse the call.
awaitable<Result<void>> sendGroupNotice(Account& acc, int64_t group, std::string content);

}  // namespace act
}  // namespace vt::onebot
