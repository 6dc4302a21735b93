/*
 * Routes each OneBot event of an account to the group features with one settings snapshot taken at
 * the start. Join requests go to join review; group messages pass lead capture, activity counting,
 * the guard and the keyword rules; join notices pass the blacklist kick, newcomer handling and a
 * delayed welcome; leaves are only counted. The only state kept here is the keyword cooldown
 * stamps in accountAuto, under its mutex.
 */
#include "automation/dispatch.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/timer.hpp"
#include "guard/activity.hpp"
#include "guard/blacklist.hpp"
#include "guard/join_review.hpp"
#include "guard/leads.hpp"
#include "guard/message_guard.hpp"
#include "onebot/templates.hpp"
#include "settings/global.hpp"
#include "settings/rule_index.hpp"

namespace vt::automation {

using onebot::fillTemplate;
using onebot::pickReply;
using onebot::shownName;

bool isExempt(const Frame& f, const Settings& s) {
  // Admins and owners are exempt by role alone; anyone else only by an exact user id in the
  // whitelist.
  if (f.sender.role == "owner" || f.sender.role == "admin") return true;
  return std::find(s.whitelist.begin(), s.whitelist.end(), f.user_id.value) != s.whitelist.end();
}

namespace {

// The keyword rules, after the guard let the message through.
asio::awaitable<void> keywordRules(accountAuto& a, const Frame& f, const Settings& s, std::string_view text,
                                   bool exempt) {
  onebot::Account& acc = *a.guard->acc;
  const int64_t group = f.group_id;
  const Rule* rule = firstRule(s, group, text);
  if (!rule) co_return;
  if (rule->type == "ban") {
    // Exempt senders escape ban rules but still trigger reply rules.
    if (exempt) co_return;
    say(acc.name, "[{}] {} 触发违规词“{}”", group, f.user_id.value, rule->keyword);
    co_await guard::punish(acc, f, rule->recall, rule->muteSeconds, rule->reply);
    co_return;
  }
  {
    // Tested and stamped in one hold, so simultaneous messages give one reply.
    std::lock_guard lock(a.mu);
    const auto t = monoNow();
    // Cooldown per group and rule: with 30 s, matches at 0 s and 31 s reply, one at 10 s is
    // dropped. Stamped before sending, so a failed send still starts it.
    const std::string key = std::to_string(group) + ":" + rule->id;
    auto it = a.lastReply.find(key);
    if (it != a.lastReply.end() && t - it->second < std::chrono::seconds(s.autoReplyCooldown.value)) co_return;
    a.lastReply[key] = t;
    // Only stamps older than two hours go, so the map may stay past kReplyPrune.
    if (a.lastReply.size() >= kReplyPrune)
      std::erase_if(a.lastReply, [&](const auto& kv) { return t - kv.second > std::chrono::hours(2); });
  }
  std::string reply = fillTemplate(pickReply(rule->reply), f);
  if (reply.empty()) co_return;
  if (auto r = co_await acc.sendGroup(group, std::move(reply)); reportable(r)) say(acc.name, "自动回复失败：{}", r.error());
}

asio::awaitable<void> groupMessage(accountAuto& a, const Frame& f, const Settings& s) {
  guard::accountState& st = *a.guard;
  // Lead capture runs before the managed check, so unmanaged groups still yield leads.
  if (s.leads.enabled) guard::checkLead(*st.acc, st.leads, f, s);
  if (!s.isManaged(f.group_id)) co_return;
  // Counted before the guard, so messages it removes still count as activity.
  st.activity->addMsg(f.group_id, f.user_id, shownName(f));
  const std::string text = guard::plainText(f.raw_message);
  const bool exempt = isExempt(f, s);
  if (!exempt && co_await guard::guardMessage(st, f, s, text)) co_return;
  if (text.empty()) co_return;
  co_await keywordRules(a, f, s, text, exempt);
}

asio::awaitable<void> memberJoined(accountAuto& a, const Frame& f, const Settings& s) {
  guard::accountState& st = *a.guard;
  onebot::Account& acc = *st.acc;
  if (!s.isManaged(f.group_id)) co_return;
  // The join is counted before the blacklist check; a blacklisted joiner gets neither newcomer
  // handling nor a welcome.
  st.activity->addJoin(f.group_id);
  if (guard::isBlacklisted(*st.global->getGlobal(), f.user_id)) {
    (void)co_await guard::kickBlacklisted(acc, f.group_id, f.user_id);  // the kick logs its outcome
    co_return;
  }
  co_await guard::newcomerJoined(st, f, s);
  if (!s.welcome.enabled || s.welcome.message.empty()) co_return;
  auto waited = co_await pause(kWelcomeDelay);
  if (!waited) co_return;  // stopping
  // Sent even when the text comes out empty: the failure is then logged like any other.
  if (auto r = co_await acc.sendGroup(f.group_id, fillTemplate(pickReply(s.welcome.message), f)); reportable(r))
    say(acc.name, "欢迎消息发送失败：{}", r.error());
}

}  // namespace

asio::awaitable<void> onEvent(accountAuto& a, Frame f) {
  guard::accountState& st = *a.guard;
  const auto snapshot = st.acc->getSettings();
  const int64_t self = st.acc->selfId();
  // No settings snapshot means the event is ignored; a self id of 0 disables the own-message
  // filter below.
  if (!snapshot) co_return;
  const Settings& s = *snapshot;
  if (self != 0 && f.user_id == self) co_return;
  if (f.post_type == "request") {
    if (f.request_type == "group" && f.sub_type == "add") co_await guard::onJoinRequest(st, f, s);
  } else if (f.post_type == "message") {
    if (f.message_type == "group") co_await groupMessage(a, f, s);
  } else if (f.post_type == "notice") {
    if (f.notice_type == "group_increase") {
      co_await memberJoined(a, f, s);
    } else if (f.notice_type == "group_decrease") {
      if (s.isManaged(f.group_id)) st.activity->addLeave(f.group_id);
    }
  }
}

onebot::EventHandler eventHandler(accountAuto& a) {
  return [&a](std::shared_ptr<onebot::Account>, Frame f) { return onEvent(a, std::move(f)); };
}

}  // namespace vt::automation
