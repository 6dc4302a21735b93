/*
 * Decides group join requests and applies the newcomer and group-card rules for one account.
 * onJoinRequest refuses blacklisted applicants first. For an enabled review it then fetches the
 * level, when a minimum is set, and passes it with the comment to reviewJoin, whose decision
 * answerRequest sends. newcomerJoined records join times in st.joinTimes under st.mu, and
 * newcomerWindow reads them later to decide whether a link or card is punished. cardRule keeps its
 * own reminder times per member in st.cardReminded.
 */
#include "guard/join_review.hpp"

#include <charconv>

#include <re2/re2.h>

#include "core/log.hpp"
#include "guard/blacklist.hpp"
#include "guard/message_guard.hpp"
#include "onebot/actions.hpp"
#include "onebot/templates.hpp"
#include "settings/global.hpp"

namespace vt::guard {

using namespace std::chrono_literals;
using onebot::fillTemplate;
using onebot::memberKey;
using onebot::pickReply;

namespace {

// A whole number written with an optional sign and decimal digits only.
std::optional<int64_t> wholeNumber(std::string_view s) {
  // One leading '+' is stripped by hand because from_chars does not accept it; "+-5" is refused,
  // "-5" passes, and "12a" or a value out of int64 range gives nullopt.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> levelOf(const json::OJson& data) {
  if (!data.is_object()) return std::nullopt;
  // A key whose value cannot be used, such as the string "abc", falls through to the next key.
  for (const char* key : {"qqLevel", "level", "qq_level"}) {
    auto it = data.find(key);
    if (it == data.end()) continue;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
    // Unsigned values above INT64_MAX are skipped rather than wrapped.
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
      return static_cast<int64_t>(it->get<uint64_t>());
    if (it->is_string())
      if (auto v = wholeNumber(it->get_ref<const std::string&>())) return v;
  }
  return std::nullopt;
}

std::optional<joinDecision> reviewJoin(const JoinReviewCfg& cfg, std::string_view comment,
                                       std::optional<int64_t> level) {
  // The level check needs both a minimum above 0 and a known level; an unknown level goes on to
  // the keywords. With a minimum of 16, level 9 is refused with cfg.rejectReason.
  if (cfg.minLevel > 0 && level && *level < cfg.minLevel)
    return joinDecision{false, cfg.rejectReason, fmt::format("等级 {} 低于 {}", *level, cfg.minLevel.value)};
  if (cfg.keywords.empty()) return joinDecision{true, "", "无需验证"};
  // A keyword matches as a plain, case-sensitive substring, and the first keyword in list order
  // gives the note.
  for (const auto& k : cfg.keywords)
    if (comment.find(k) != std::string_view::npos) return joinDecision{true, "", "验证信息匹配“" + k + "”"};
  // Any noMatch value other than "reject" leaves the request to a human.
  if (cfg.noMatch == "reject") return joinDecision{false, cfg.rejectReason, "验证信息不匹配"};
  return std::nullopt;
}

namespace {

asio::awaitable<void> answerRequest(Account& acc, const Frame& f, const joinDecision& d) {
  auto r = co_await onebot::act::setGroupAddRequest(acc, f.flag, d.approve, d.reason);
  if (r)
    say(acc.name, "[{}] 已{} {} 的加群申请（{}）", f.group_id.value, d.approve ? "同意" : "拒绝", f.user_id.value, d.note);
  else if (reportable(r))
    say(acc.name, "[{}] 处理 {} 的加群申请失败：{}", f.group_id.value, f.user_id.value, r.error());
}

}  // namespace

asio::awaitable<void> onJoinRequest(accountState& st, const Frame& f, const Settings& s) {
  Account& acc = *st.acc;
  // Requests to unmanaged groups are ignored entirely, the blacklist test included.
  if (!s.isManaged(f.group_id)) co_return;
  if (isBlacklisted(*st.global->getGlobal(), f.user_id)) {
    const joinDecision refuse{false, "", "黑名单"};  // named: g++ 12 mishandles braced temporaries in co_await
    co_await answerRequest(acc, f, refuse);
    co_return;
  }
  const auto& cfg = s.joinReview;
  // The blacklist test above runs even when the review is disabled.
  if (!cfg.enabled) co_return;
  std::optional<int64_t> level;
  if (cfg.minLevel > 0) {
    auto data = co_await onebot::act::getStrangerInfo(acc, f.user_id);  // bound first: g++ 12
    if (data) level = levelOf(*data);
    if (!level) say(acc.name, "[{}] 无法获取 {} 的 QQ 等级，跳过等级检查", f.group_id.value, f.user_id.value);
  }
  auto decision = reviewJoin(cfg, f.comment, level);
  if (!decision) {
    say(acc.name, "[{}] {} 的加群申请验证信息不匹配，留给人工处理", f.group_id.value, f.user_id.value);
    co_return;
  }
  co_await answerRequest(acc, f, *decision);
}

asio::awaitable<void> newcomerJoined(accountState& st, const Frame& f, const Settings& s) {
  if (!s.newbie.enabled) co_return;
  {
    std::lock_guard lock(st.mu);
    const auto t = monoNow();
    st.joinTimes[memberKey(f.group_id, f.user_id)] = t;
    // The join is recorded before the mute is tried, so a failed mute does not change the no-link
    // window.
    pruneAtBound(st.joinTimes, st.joinOldest, kMemberMapBound + 1, t, kJoinKeep, stampOf);
  }
  if (s.newbie.muteSeconds > 0) {
    // There is no mute when muteSeconds is 0 or less; a failure is logged only when reportable.
    if (auto r = co_await onebot::act::setGroupBan(*st.acc, f.group_id, f.user_id, s.newbie.muteSeconds); reportable(r))
      say(st.acc->name, "新人禁言失败：{}", r.error());
  }
}

asio::awaitable<bool> newcomerWindow(accountState& st, const Frame& f, const Settings& s, std::string_view text) {
  Account& acc = *st.acc;
  if (!s.newbie.enabled || s.newbie.noLinkMinutes <= 0) co_return false;
  bool inside = false;
  {
    std::lock_guard lock(st.mu);
    auto it = st.joinTimes.find(memberKey(f.group_id, f.user_id));
    // The window is measured on the monotonic clock from the recorded join; a member with no
    // recorded join counts as outside it.
    if (it != st.joinTimes.end())
      inside = monoNow() - it->second < std::chrono::minutes(s.newbie.noLinkMinutes.value);
  }
  if (!inside) co_return false;
  // A share card in the raw message is enough; otherwise the text must hold a link that hasLink
  // reports after taking adBlock.allowDomains into account.
  if (!hasCard(f.raw_message) && !hasLink(text, s.adBlock.allowDomains)) co_return false;
  say(acc.name, "[{}] 新人 {} 发送链接/卡片，已撤回", f.group_id.value, f.user_id.value);
  // The doubled braces make fmt emit a literal "{at}" in the template.
  co_await punish(acc, f, true, 0,
                  fmt::format("{{at}} 新成员入群 {} 分钟内不能发链接或卡片", s.newbie.noLinkMinutes.value));
  co_return true;
}

asio::awaitable<void> cardRule(accountState& st, const Frame& f, const Settings& s) {
  const auto& cfg = s.cardRule;
  if (!cfg.enabled || !cfg.compiled) co_return;
  const std::string& card = f.sender.card;
  // PartialMatch accepts the pattern anywhere in the card, an empty card included, unless the
  // pattern itself is anchored.
  if (re2::RE2::PartialMatch(re2::StringPiece(card.data(), card.size()), *cfg.compiled)) co_return;
  {
    std::lock_guard lock(st.mu);
    const auto t = monoNow();
    const std::string key = memberKey(f.group_id, f.user_id);
    auto it = st.cardReminded.find(key);
    // The reminder time is stored before sending, and also when remind is empty, so the cooldown
    // starts in both cases.
    if (it != st.cardReminded.end() && t - it->second < std::chrono::hours(cfg.cooldownHours.value)) co_return;
    st.cardReminded[key] = t;
    pruneAtBound(st.cardReminded, st.cardOldest, kMemberMapBound, t, kRemindKeep, stampOf);
  }
  if (cfg.remind.empty()) co_return;
  // Not retried: the next message of the member after the cooldown reminds again.
  (void)co_await st.acc->sendGroup(f.group_id, fillTemplate(pickReply(cfg.remind), f));
}

}  // namespace vt::guard
