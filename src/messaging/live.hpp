#pragma once
// Live events: announcements sent as broadcasts a chosen number of minutes
// before a planned start, once or every week. The scheduler asks which lead
// times are due at its tick and starts runLive for each.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "settings/settings.hpp"

namespace vt::onebot {
struct Account;
}

namespace vt::messaging {

inline constexpr std::string_view kLiveTemplate = "【开播提醒】{title}\n{left}开播（{time}），欢迎准时来看！";

// The lead times (minutes) of ev due at the tick time t, in stored order.
std::vector<int64_t> dueReminds(const LiveEvent& ev, WallTime t);

// The announcement for one lead time: one alternative of the template with
// {title}, {left} and {time} filled, behind a mention of all when atAll.
std::string liveText(const LiveEvent& ev, int64_t lead);

// "现在", "2 小时后", "15 分钟后", "1 小时 30 分钟后".
std::string leftText(int64_t lead);

// Sends one announcement to the event's managed groups (all managed groups
// when it names none) through the account's broadcast slot.
boost::asio::awaitable<void> runLive(std::shared_ptr<onebot::Account> acc, int64_t lead,
                                     std::shared_ptr<const Settings> snapshot, LiveEvent ev);

}  // namespace vt::messaging
