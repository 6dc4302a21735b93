/*
 * Builds and sends live-event announcements. dueReminds matches each lead time of an event against
 * a tick. liveText fills one template alternative with the title, the time left from leftText and
 * the start time. runLive hands the text to queueBroadcast as a single-message broadcast to the
 * event's managed groups.
 */
#include "messaging/live.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "messaging/broadcast.hpp"
#include "onebot/account.hpp"
#include "onebot/templates.hpp"
#include "settings/live_events.hpp"

namespace vt::messaging {

namespace asio = boost::asio;

std::vector<int64_t> dueReminds(const LiveEvent& ev, WallTime t) {
  std::vector<int64_t> due;
  const auto start = parseLiveStart(ev.start);
  // An unparsable start makes no lead time due.
  if (!start) return due;
  const std::string startText = formatLiveStart(start->local);
  for (int64_t b : ev.remind) {
    const WallTime a = t + std::chrono::minutes(b);
    const LocalTime la = localTime(a);
    bool hit = false;
    // A one-off event is due when tick plus lead, written by formatLiveStart, equals the written
    // start. A weekly event starting Monday 20:00 with lead 30 is due at the Monday 19:30 tick,
    // and the last test keeps weeks before the first start from matching.
    if (!ev.weekly) {
      hit = formatLiveStart(la) == startText;
    } else {
      // Compared on the local calendar, so the announcement keeps its clock
      // time when daylight saving begins or ends between two weeks.
      hit = la.weekday == start->local.weekday && la.hour == start->local.hour &&
            la.minute == start->local.minute && a >= start->at - std::chrono::minutes(1);
    }
    if (hit) due.push_back(b);
  }
  return due;
}

std::string leftText(int64_t lead) {
  // Checked first, because 0 would otherwise pass the next test and give "0 小时后".
  if (lead <= 0) return "现在";
  if (lead % 60 == 0) return fmt::format("{} 小时后", lead / 60);
  if (lead < 60) return fmt::format("{} 分钟后", lead);
  return fmt::format("{} 小时 {} 分钟后", lead / 60, lead % 60);
}

std::string liveText(const LiveEvent& ev, int64_t lead) {
  std::string tpl = onebot::pickReply(ev.message.empty() ? kLiveTemplate : std::string_view(ev.message));
  // A message of nothing but separator lines has no alternative; an empty
  // announcement would only fail in every group.
  if (tpl.empty()) tpl = kLiveTemplate;
  const auto start = parseLiveStart(ev.start);
  const std::string time = start ? fmt::format("{:02}:{:02}", start->local.hour, start->local.minute) : "";
  const std::string left = leftText(lead);

  // One pass: a title that holds "{left}" stays as written.
  std::string out = ev.atAll ? "[CQ:at,qq=all] " : "";
  std::size_t i = 0;
  while (i < tpl.size()) {
    const auto open = tpl.find('{', i);
    if (open == std::string::npos) break;
    out.append(tpl, i, open - i);
    const std::string_view rest = std::string_view(tpl).substr(open);
    if (rest.starts_with("{title}")) {
      out += ev.title;
      // Moves past the placeholder: 7 is the length of "{title}", and 6 of "{left}" and "{time}".
      i = open + 7;
    } else if (rest.starts_with("{left}")) {
      out += left;
      i = open + 6;
    } else if (rest.starts_with("{time}")) {
      out += time;
      i = open + 6;
    } else {
      // An unknown brace is copied as is and the scan resumes just after it, so "{x}{time}" keeps
      // "{x}" and fills the time.
      out.push_back('{');
      i = open + 1;
    }
  }
  if (i < tpl.size()) out.append(tpl, i);
  return out;
}

asio::awaitable<void> runLive(std::shared_ptr<onebot::Account> acc, int64_t lead,
                              std::shared_ptr<const Settings> snapshot, LiveEvent ev) {
  if (!acc || !snapshot) co_return;
  auto targets = managedTargets(ev.groups, *snapshot);
  // A list naming only unmanaged groups also ends here without sending.
  if (targets.empty()) co_return;
  std::string label = fmt::format("开播提醒“{}”（{}）", ev.title, leftText(lead));
  bcParts parts{bcPart{liveText(ev, lead), {}, {}}};
  co_await queueBroadcast(std::move(acc), std::move(targets), std::move(parts), std::move(label));
}

}  // namespace vt::messaging
