/*
 * Decides which yearly reminders fall on a date, by the solar calendar or through the lunar table,
 * and turns one into a text: either a template filled with name, years and QQ number, or an AI
 * composition steered away from the reminder's earlier texts. runReminders sends one account's due
 * reminders in turn, recording each outcome in the shared reminderStatus and each AI text in
 * memory. nextSummary and previewReminder serve the panel without sending. compose is no coroutine
 * itself: it reads the reminder and hands back an awaitable that is either already filled or comes
 * from aiCompose.
 */
#include "messaging/reminders.hpp"

#include <cmath>
#include <exception>
#include <set>

#include "ai/compose.hpp"
#include "ai/memory.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/timer.hpp"
#include "messaging/lunar.hpp"
#include "onebot/account.hpp"
#include "onebot/actions.hpp"
#include "onebot/templates.hpp"
#include "settings/reminders.hpp"

namespace vt::messaging {
namespace {

using boost::asio::awaitable;

// A lunar reminder never matches a leap month, and a date outside the lunar table never matches. A
// solar 29 February falls on 28 February in a common year such as 2023, but stays on the 29th in a
// leap year.
bool dueOnDate(bool lunar, const reminderDate& when, const CivilDate& c) {
  if (lunar) {
    const lunarDate l = lunarFromDay(daysSinceEpoch(c.year, c.month, c.day));
    if (!l.ok || l.leap || l.month != when.month) return false;
    int want = when.day;
    // The 30th of a short month is kept on its last day.
    if (want == 30 && lunarMonthDays(l.year, l.month) == 29) want = 29;
    return l.day == want;
  }
  int want = when.day;
  if (when.month == 2 && want == 29 && !isLeapYear(c.year)) want = 28;
  return c.month == when.month && c.day == want;
}

std::string displayName(const Reminder& r) { return r.name.empty() ? std::to_string(r.qq) : r.name; }

std::string memoryKey(const Reminder& r) { return "r:" + r.id; }

// Gives an already computed result the awaitable type, so both paths of compose return alike.
awaitable<Result<std::string>> ready(Result<std::string> r) { co_return r; }

constexpr std::string_view kNumerals[] = {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十"};
constexpr std::string_view kMonthNames[] = {"正", "二", "三", "四", "五", "六",
                                            "七", "八", "九", "十", "冬", "腊"};

// Traced: 5 gives 初五, 15 gives 十五 (index 15-11=4), 20 gives 二十, 23 gives 廿三, and 30 gives 三十.
std::string lunarDayName(int day) {
  if (day <= 10) return fmt::format("初{}", kNumerals[day - 1]);
  if (day < 20) return fmt::format("十{}", kNumerals[day - 11]);
  if (day == 20) return "二十";
  if (day < 30) return fmt::format("廿{}", kNumerals[day - 21]);
  return "三十";
}

// The composed text of one reminder, checked for emptiness and sent.
awaitable<Result<std::string>> sendOne(onebot::Account& acc, const Reminder& r, const ai::aiComposer& composer,
                                       const ai::aiMemory& memory) {
  try {
    auto text = co_await compose(r, now(), composer, memory);
    if (!text) co_return text;
    if (text::trim(*text).empty()) co_return fail("内容为空");
    auto sent = co_await onebot::act::sendPrivateMsg(acc, r.qq, *text);
    if (!sent) co_return std::unexpected(sent.error());
    co_return text;
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace

std::string_view kindLabel(std::string_view kind) {
  if (kind == "birthday") return "生日";
  if (kind == "anniversary") return "纪念日";
  return "节日/提醒";
}

bool dueOn(const Reminder& r, WallTime t) {
  const auto when = parseReminderDate(r.date);
  if (!when) return false;
  const LocalTime l = localTime(t);
  return dueOnDate(r.lunar, *when, {l.year, l.month, l.day});
}

std::optional<WallTime> nextDate(const Reminder& r, WallTime t) {
  const auto when = parseReminderDate(r.date);
  if (!when) return std::nullopt;
  const LocalTime l = localTime(t);
  // Day 0 is t's own date, so a reminder due today yields today's noon even after its hour has
  // passed; 801 days are tried, which is more than two solar years.
  const int64_t first = daysFromCivil(l.year, l.month, l.day);
  // Day by day on the calendar; only the day found becomes a moment.
  for (int64_t i = 0; i <= 800; ++i) {
    const CivilDate c = civilFromDays(first + i);
    if (dueOnDate(r.lunar, *when, c)) return fromLocal(static_cast<int>(c.year), c.month, c.day, 12, 0, 0);
  }
  return std::nullopt;
}

int years(const Reminder& r, WallTime t) {
  const auto when = parseReminderDate(r.date);
  if (!when || !when->startYear) return -1;
  int current = localTime(t).year;
  if (r.lunar) {
    // Counts by t's lunar year, which before the lunar new year is still the previous one: start
    // year 2000 and lunar year 2024 give 24.
    const lunarDate l = solarToLunar(t);
    if (!l.ok) return -1;
    current = l.year;
  }
  const int n = current - *when->startYear;
  return n >= 0 ? n : -1;
}

std::string fill(const Reminder& r, std::string_view tpl, WallTime t) {
  std::string out;
  out.reserve(tpl.size());
  std::size_t i = 0;
  // Replacements are never scanned again, so a name holding "{qq}" stays as written; other braces
  // are copied byte by byte, and {years} without a count (-1) leaves nothing.
  while (i < tpl.size()) {
    const std::string_view rest = tpl.substr(i);
    if (rest.starts_with("{name}")) {
      out += displayName(r);
      i += 6;
    } else if (rest.starts_with("{years}")) {
      const int n = years(r, t);
      if (n >= 0) out += std::to_string(n);
      i += 7;
    } else if (rest.starts_with("{qq}")) {
      out += std::to_string(r.qq);
      i += 4;
    } else {
      out += tpl[i++];
    }
  }
  return out;
}

awaitable<Result<std::string>> compose(const Reminder& r, WallTime t, const ai::aiComposer& composer,
                                       const ai::aiMemory& memory) {
  // Every argument here and below is evaluated before return, which is why r need not outlive the
  // awaitable.
  if (!r.useAI) return ready(fill(r, onebot::pickReply(r.message), t));
  const std::string_view label = kindLabel(r.kind);
  std::string instruction = r.message.empty() ? fmt::format("写一条{}祝福", label) : r.message;
  std::string reference = fmt::format("对方称呼：{}\n场合：{}", r.name, label);
  if (const int n = years(r, t); n >= 0)
    reference += r.kind == "birthday" ? fmt::format("\n今年 {} 岁", n) : fmt::format("\n今年是第 {} 年", n);
  return ai::aiCompose(composer, false, fill(r, instruction, t), std::move(reference),
                       memory.aiRecent(memoryKey(r)));
}

void reminderStatus::setRemStatus(const std::string& accountId, const std::string& reminderId, std::string_view text) {
  const LocalTime l = localTime(now());
  // For example "MM-DD HH:MM 已发送". It is formatted before the lock is taken, and a later send
  // replaces the earlier status.
  std::string status = fmt::format("{:02}-{:02} {:02}:{:02} {}", l.month, l.day, l.hour, l.minute, text);
  std::lock_guard lock(mu);
  byReminder[{accountId, reminderId}] = std::move(status);
}

std::map<std::string, std::string> reminderStatus::remStatuses(const std::string& accountId,
                                                               const std::vector<Reminder>& reminders) {
  std::set<std::string_view> listed;
  for (const auto& r : reminders) listed.insert(r.id);
  std::map<std::string, std::string> out;
  std::lock_guard lock(mu);
  // An empty reminder id sorts first, so this is the account's first entry; the loop stops at the
  // next account.
  auto it = byReminder.lower_bound({accountId, std::string()});
  while (it != byReminder.end() && it->first.first == accountId) {
    if (listed.contains(it->first.second)) {
      out.emplace(it->first.second, it->second);
      ++it;
    } else {
      // Entries of reminders that are no longer listed are erased here, so statuses of deleted
      // reminders go away.
      it = byReminder.erase(it);
    }
  }
  return out;
}

awaitable<void> runReminders(std::shared_ptr<onebot::Account> acc, std::vector<Reminder> due,
                             const ai::aiComposer& composer, ai::aiMemory& memory, reminderStatus& statuses) {
  for (std::size_t i = 0; i < due.size(); ++i) {
    if (i > 0) {
      // The pause comes only between sends; if it is cancelled, the run ends with the rest unsent.
      auto waited = co_await pause(kReminderGap);
      if (!waited) co_return;
    }
    const Reminder& r = due[i];
    auto sent = co_await sendOne(*acc, r, composer, memory);
    // A stop in the middle of a send is no failure of the reminder.
    if (!sent && sent.error().is(ErrKind::cancelled)) co_return;
    if (!sent) {
      say(acc->name, "定时私信给 {} 失败：{}", displayName(r), sent.error());
      statuses.setRemStatus(acc->id, r.id, "失败：" + sent.error().msg);
      continue;
    }
    // Only AI texts are remembered, under the key compose reads, so the next AI text for this
    // reminder can steer away from this one.
    if (r.useAI) memory.aiRemember(memoryKey(r), *sent);
    say(acc->name, "已给 {} 发送{}私信", displayName(r), kindLabel(r.kind));
    statuses.setRemStatus(acc->id, r.id, "已发送");
  }
}

std::vector<reminderNext> nextSummary(const std::vector<Reminder>& reminders, WallTime now) {
  const LocalTime today = localTime(now);
  const auto noon = fromLocal(today.year, today.month, today.day, 12, 0, 0);
  std::vector<reminderNext> out;
  const std::size_t n = std::min(reminders.size(), kMaxReminders);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The record is added before any check, so out[i] stays aligned with reminders[i]; a skipped
    // reminder keeps days -1 and an empty solar date.
    reminderNext& rec = out.emplace_back();
    Reminder r = reminders[i];
    r.date = cleanReminderDate(r.date);
    const auto when = parseReminderDate(r.date);
    if (!when) continue;
    if (r.lunar) {
      // A lunar day above 30 gets no text and no date.
      if (when->day > 30) continue;
      rec.text = fmt::format("农历{}月{}", kMonthNames[when->month - 1], lunarDayName(when->day));
    }
    const auto next = nextDate(r, now);
    if (!next || !noon) continue;
    rec.solar = localDate(*next);
    const std::chrono::duration<double, std::ratio<3600>> hours = *next - *noon;
    // Whole days between two noons, and rounding absorbs a 23- or 25-hour day at a clock change. A
    // next date of tomorrow gives 24 hours, so 1; a date due today gives 0.
    rec.days = std::llround(hours.count() / 24);
  }
  return out;
}

awaitable<Result<std::string>> previewReminder(Reminder r, WallTime t, const ai::aiComposer& composer,
                                               const ai::aiMemory& memory) {
  Settings s;
  s.reminders.push_back(std::move(r));
  // The reminder is checked inside a one-reminder Settings with the strict flag; a rejection is
  // returned as a ready error.
  if (auto checked = normalizeReminders(s, true); !checked) return ready(std::unexpected(checked.error()));
  // s is local, which works only because compose reads the reminder before it returns.
  return compose(s.reminders.front(), t, composer, memory);
}

}  // namespace vt::messaging
