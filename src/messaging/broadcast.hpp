#pragma once
// Broadcasts: one message of one or more parts sent to a list of groups of one
// account, one group after the other, with a pause between groups and a cap
// on the groups reached per day. The account holds the task and the counter;
// the runner and its rules live here.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "messaging/bc_part.hpp"
#include "onebot/broadcast_task.hpp"

namespace vt::onebot {
struct Account;
}

namespace vt::messaging {

using namespace std::chrono_literals;

// The start refused because a broadcast of the account still runs; automatic
// senders wait and try again on this one.
inline constexpr std::string_view kBroadcastBusy = "该账号已有群通知任务在运行";
bool isBroadcastBusy(const Error& e);

// How long an automatic sender keeps trying, and how often.
inline constexpr auto kQueueWait = 1800s;
inline constexpr auto kQueueRetry = 10s;
// The pause is slept in steps of this, so a cancellation ends it within one.
inline constexpr auto kPauseStep = 500ms;
// Between two parts sent to the same group.
inline constexpr auto kPartGap = 1s;
inline constexpr auto kUploadLimit = 600s;

// Starts the account's broadcast: groups in the given order (all managed),
// parts non-empty. Returns a copy of the new task.
Result<onebot::Task> startBroadcastParts(const std::shared_ptr<onebot::Account>& acc, std::vector<int64_t> groups,
                                         bcParts parts);
// Asks the running broadcast, if any, to stop before its next group.
void cancelBroadcast(onebot::Account& acc);

// The runner that startBroadcastParts starts; not called otherwise.
boost::asio::awaitable<void> runBroadcast(std::shared_ptr<onebot::Account> acc, std::vector<int64_t> groups,
                                          std::shared_ptr<const bcParts> parts, int64_t intervalSec,
                                          int64_t dailyCap);

// One part to one group: a group message, or a group-file upload.
boost::asio::awaitable<Result<void>> sendPart(onebot::Account& acc, int64_t group, const bcPart& part);

// Starts a broadcast for an automatic sender, waiting up to 30 minutes while
// another broadcast of the account runs; the outcome goes to the log under label.
boost::asio::awaitable<void> queueBroadcast(std::shared_ptr<onebot::Account> acc, std::vector<int64_t> groups,
                                            bcParts parts, std::string label);

}  // namespace vt::messaging
