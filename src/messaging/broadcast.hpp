#pragma once
// Broadcasts: one message of one or more parts sent to a list of groups of one
// account, one group after the other, with a pause between groups and a cap
// on the groups reached per day. The account holds the task and the counter;
// the runner and its rules live here.
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "messaging/bc_part.hpp"
#include "onebot/broadcast_task.hpp"
#include "settings/settings.hpp"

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

// The groups of list that are managed, in list order; all managed groups when
// list is empty. Automatic senders aim at these.
std::vector<int64_t> managedTargets(const std::vector<int64_t>& list, const Settings& s);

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

// The parts of an automatic broadcast, built afresh at every try (an
// attachment may go missing while it waits).
using partsMaker = std::function<Result<std::shared_ptr<const bcParts>>()>;

// Starts a broadcast for an automatic sender, trying again every 10 s for up to
// 30 minutes while another broadcast of the account runs. The error is the one
// that ended the wait (cancelled when the program stops).
boost::asio::awaitable<Result<onebot::Task>> startWhenFree(std::shared_ptr<onebot::Account> acc,
                                                           std::vector<int64_t> groups, partsMaker make);

// startWhenFree with fixed parts; the outcome goes to the log under label.
boost::asio::awaitable<void> queueBroadcast(std::shared_ptr<onebot::Account> acc, std::vector<int64_t> groups,
                                            bcParts parts, std::string label);

}  // namespace vt::messaging
