/*
 * Parses reminder dates and repairs a settings document's reminders. Each reminder is given an id
 * and a known kind, its texts trimmed and cut and its date cleaned, then checked by violation,
 * whose first broken rule drops it in lenient mode or becomes the error in strict mode.
 */
#include "settings/reminders.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "core/text.hpp"
#include "core/token.hpp"
#include "settings/clock_time.hpp"
#include "settings/settings.hpp"

namespace vt {
namespace {

const re2::RE2& datePattern() {
  // Months must be 01..12 and days 01..31 with two digits each; the day is not checked against its
  // month, so "02-31" passes.
  static const re2::RE2 re(R"(^(?:(\d{4})-)?(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])$)");
  return re;
}

// The first rule the reminder breaks, or "" when it breaks none.
std::string violation(const Reminder& r) {
  if (r.qq <= 0) return "没有填写 QQ 号";
  if (!parseReminderDate(r.date)) return fmt::format("日期格式应为 MM-DD 或 YYYY-MM-DD：{}", text::quote(r.date));
  if (r.lunar && text::hasSuffix(r.date, "-31")) return "农历日期最大是三十";
  if (!validClock(r.time))
    return fmt::format("时间格式应为 HH:MM：{}", text::quote(r.time));
  if (!r.useAI && r.message.empty()) return "没有填写私信内容";
  return {};
}

}  // namespace

std::string cleanReminderDate(std::string_view date) {
  std::string d(date);
  // "2024/05/20 " becomes "2024-05-20".
  std::replace(d.begin(), d.end(), '/', '-');
  return text::trim(d);
}

std::optional<reminderDate> parseReminderDate(std::string_view date) {
  std::string year;  // empty when the group did not take part
  int month = 0, day = 0;
  if (!re2::RE2::FullMatch(date, datePattern(), &year, &month, &day)) return std::nullopt;
  reminderDate out{std::nullopt, month, day};
  // The year group is exactly four digits when present, so stoi always reads it: "2024-05-20"
  // gives 2024, 5, 20, and "05-20" gives no startYear.
  if (!year.empty()) out.startYear = std::stoi(year);
  return out;
}

Result<void> normalizeReminders(Settings& s, bool strict) {
  if (s.reminders.size() > kMaxReminders) s.reminders.resize(kMaxReminders);
  std::vector<Reminder> kept;
  kept.reserve(s.reminders.size());
  for (auto& r : s.reminders) {
    if (r.id.empty()) r.id = randToken(8);
    if (r.kind != "birthday" && r.kind != "anniversary") r.kind = "other";
    r.name = text::cut(text::trim(r.name), 50);
    r.date = cleanReminderDate(r.date);
    r.message = text::cut(text::trim(r.message), 2000);
    if (auto why = violation(r); !why.empty()) {
      if (strict) return failf("定时私信（{}）{}", r.name.empty() ? std::to_string(r.qq) : r.name, why);
      continue;
    }
    kept.push_back(std::move(r));
  }
  s.reminders = std::move(kept);
  return {};
}

}  // namespace vt
