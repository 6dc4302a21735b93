/*
 * Routes each event by post_type to join-request review, group message handling, or member join
 * and leave notices. Events are dropped when the account has no settings or when the event comes
 * from the account itself. A group message passes through lead capture, the managed-group check,
 * activity counting, the guard and then the keyword rules. The first matching keyword rule is
 * found through one RE2::Set per settings document. eventEnv can replace the peer call and the
 * sleep; when they are empty, the account's own call, sendGroup and a steady_timer are used. The
 * settings pointer and self id are read once under the account's mutex, so each event works on one
 * snapshot.
 */
#include "onebot/dispatch.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <re2/set.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "guard/activity.hpp"
#include "guard/blacklist.hpp"
#include "guard/join_review.hpp"
#include "guard/leads.hpp"
#include "guard/message_guard.hpp"
#include "onebot/templates.hpp"

namespace vt::onebot {

asio::awaitable<Result<json::OJson>> eventEnv::act(Account& acc, std::string action, json::OJson params,
                                                   Duration limit) const {
  // When a call hook is set, every action goes to it instead of the account.
  if (call) co_return co_await call(acc, std::move(action), std::move(params), limit);
  co_return co_await acc.call(std::move(action), std::move(params), limit);
}

asio::awaitable<Result<void>> eventEnv::sendGroup(Account& acc, int64_t group, std::string text) const {
  // Without a hook, the account's own sendGroup builds the request and picks its limit.
  if (!call) co_return co_await acc.sendGroup(group, std::move(text));
  // With a hook, the request is built here in the same send_group_msg shape, and the limit is
  // taken before text is moved.
  const Duration limit = sendGroupTimeout(text);
  json::OJson p = json::OJson::object();
  p["group_id"] = group;
  p["message"] = std::move(text);
  auto r = co_await call(acc, "send_group_msg", std::move(p), limit);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

asio::awaitable<void> eventEnv::wait(Account& acc, Duration d) const {
  if (sleep) {
    co_await sleep(acc, d);
    co_return;
  }
  asio::steady_timer timer(acc.ex, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool isExempt(const Frame& f, const Settings& s) {
  if (f.sender.role == "owner" || f.sender.role == "admin") return true;
  // Owners and admins are exempt without a whitelist entry, and the whitelist is compared against
  // the raw user id.
  return std::find(s.whitelist.begin(), s.whitelist.end(), f.user_id.value) != s.whitelist.end();
}

struct ruleIndex {
  std::unique_ptr<re2::RE2::Set> set;
  std::vector<int> slot;  // per rule: its number in the set, -1 when it has none
  std::size_t size = 0;   // patterns in the set
};

std::shared_ptr<const ruleIndex> indexRules(const Settings& s) {
  auto idx = std::make_shared<ruleIndex>();
  // Every rule starts at -1, so non-regex rules and patterns the set refuses keep -1.
  idx->slot.assign(s.rules.size(), -1);
  for (std::size_t i = 0; i < s.rules.size(); ++i) {
    const Rule& r = s.rules[i];
    if (r.match != "regex" || !r.pattern) continue;
    if (!idx->set) {
      // The set takes the options of the first regex rule's pattern, and every pattern in it is
      // compiled with those options.
      re2::RE2::Options opt = r.pattern->options();
      opt.set_max_mem(64 << 20);  // room for hundreds of rules; the limit only decides when to fall back
      idx->set = std::make_unique<re2::RE2::Set>(opt, re2::RE2::UNANCHORED);
    }
    // Add returns the pattern's index in the set, or a negative value on failure. size tracks the
    // highest index plus one, which sizes the hit table in firstRule.
    idx->slot[i] = idx->set->Add(r.pattern->pattern(), nullptr);
    if (idx->slot[i] >= 0) idx->size = static_cast<std::size_t>(idx->slot[i]) + 1;
  }
  // A set that cannot be built leaves every regex rule to its own pattern.
  if (idx->set && !idx->set->Compile()) idx->set.reset();
  return idx;
}

std::shared_ptr<const ruleIndex> rulesOf(const std::shared_ptr<const Settings>& s) {
  static std::mutex mu;
  static std::vector<std::pair<std::weak_ptr<const Settings>, std::shared_ptr<const ruleIndex>>> memo;
  std::lock_guard lock(mu);
  // Entries whose settings document has been freed are dropped on every lookup, so only live
  // documents keep an index.
  std::erase_if(memo, [](const auto& e) { return e.first.expired(); });
  for (const auto& [doc, idx] : memo)
    if (!doc.owner_before(s) && !s.owner_before(doc)) return idx;
  // The index is built while the lock is held, so simultaneous first uses of one document build it
  // only once.
  auto idx = indexRules(*s);
  memo.emplace_back(s, idx);
  return idx;
}

const Rule* firstRule(const Settings& s, const ruleIndex* idx, int64_t group, std::string_view text) {
  // The set is used only if it was built and its slots line up with this rule list.
  const bool useSet = idx && idx->set && idx->slot.size() == s.rules.size();
  std::vector<char> hit;  // filled at the first regex rule that is reached
  bool setRead = false;
  for (std::size_t i = 0; i < s.rules.size(); ++i) {
    const Rule& r = s.rules[i];
    if (!r.enabled) continue;
    if (!r.groups.empty() && std::find(r.groups.begin(), r.groups.end(), group) == r.groups.end()) continue;
    if (useSet && r.match == "regex" && idx->slot[i] >= 0) {
      // The set is matched at most once per message, at the first regex rule that passes the
      // enabled and group checks.
      if (!setRead) {
        setRead = true;
        std::vector<int> found;
        re2::RE2::Set::ErrorInfo err{};
        // A match, or no match without an error, fills hit; a set error leaves hit empty.
        if (idx->set->Match(re2::StringPiece(text.data(), text.size()), &found, &err) ||
            err.kind == re2::RE2::Set::kNoError) {
          hit.assign(idx->size, 0);
          // For example, found {0, 2} with size 3 gives hit {1, 0, 1}.
          for (int n : found) hit[static_cast<std::size_t>(n)] = 1;
        }
      }
      // Out of memory in the set: this message is matched rule by rule.
      if (!hit.empty()) {
        if (hit[static_cast<std::size_t>(idx->slot[i])]) return &r;
        continue;
      }
    }
    // Rules without a set slot, and every rule after a set error, are tried one by one with
    // matches, keeping list order.
    if (matches(r, text)) return &r;
  }
  return nullptr;
}

namespace {

// The keyword rules, after the guard let the message through.
asio::awaitable<void> keywordRules(Account& acc, const eventEnv& env, const Frame& f, const Settings& s,
                                   const ruleIndex* idx, std::string_view text, bool exempt) {
  const int64_t group = f.group_id;
  const Rule* rule = firstRule(s, idx, group, text);
  if (!rule) co_return;
  // A ban rule hit by an exempt sender does nothing: no punishment and no reply.
  if (rule->type == "ban") {
    if (exempt) co_return;
    say(acc.name, "[{}] {} 触发违规词“{}”", group, f.user_id.value, rule->keyword);
    co_await guard::punish(acc, env, f, rule->recall, rule->muteSeconds, rule->reply);
    co_return;
  }
  {
    // Tested and stamped in one hold, so simultaneous messages give one reply.
    std::lock_guard lock(acc.mu);
    const auto t = now();
    // The key joins the group and the rule id, so each group has its own cooldown per rule. With a
    // 60 s cooldown, a reply at time t stamps "12345:r1", and another hit before t + 60 s returns
    // quietly.
    const std::string key = std::to_string(group) + ":" + rule->id;
    auto it = acc.lastReply.find(key);
    if (it != acc.lastReply.end() && t - it->second < std::chrono::seconds(s.autoReplyCooldown.value)) co_return;
    acc.lastReply[key] = t;
    // Pruning starts only once the map reaches kReplyPrune entries and removes stamps older than
    // two hours. If every stamp is newer, the map stays at that size and pruning runs again on the
    // next reply.
    if (acc.lastReply.size() >= kReplyPrune)
      std::erase_if(acc.lastReply, [&](const auto& kv) { return t - kv.second > std::chrono::hours(2); });
  }
  // The reply is filled outside the lock; an empty result sends nothing.
  std::string reply = fillTemplate(pickReply(rule->reply), f);
  if (reply.empty()) co_return;
  if (auto r = co_await env.sendGroup(acc, group, std::move(reply)); !r) say(acc.name, "自动回复失败：{}", r.error());
}

asio::awaitable<void> groupMessage(Account& acc, const eventEnv& env, const Frame& f,
                                   const std::shared_ptr<const Settings>& snapshot) {
  const Settings& s = *snapshot;
  // Lead capture runs before the managed check, so it sees messages from every group.
  if (s.leads.enabled) guard::checkLead(acc, f, s);
  if (!s.isManaged(f.group_id)) co_return;
  // Activity counts every message in a managed group, including those of exempt senders and those
  // the guard then handles.
  if (acc.act) acc.act->addMsg(f.group_id, f.user_id, shownName(f));
  const std::string text = guard::plainText(f.raw_message);
  const bool exempt = isExempt(f, s);
  // A true result means the guard has dealt with the message, which then meets no keyword rule.
  if (!exempt && co_await guard::guardMessage(acc, env, f, s, text)) co_return;
  if (text.empty()) co_return;
  // rulesOf needs the shared snapshot itself, since its memo is keyed on the pointer's ownership.
  const auto idx = rulesOf(snapshot);
  co_await keywordRules(acc, env, f, s, idx.get(), text, exempt);
}

asio::awaitable<void> memberJoined(Account& acc, const eventEnv& env, const Frame& f, const Settings& s) {
  if (!s.isManaged(f.group_id)) co_return;
  if (acc.act) acc.act->addJoin(f.group_id);
  // A blacklisted joiner is kicked and gets neither newcomer handling nor a welcome; the kick's
  // result is ignored.
  if (guard::isBlacklisted(f.user_id)) {
    (void)co_await guard::kickBlacklisted(acc, f.group_id, f.user_id);
    co_return;
  }
  co_await guard::newcomerJoined(acc, env, f, s);
  if (!s.welcome.enabled || s.welcome.message.empty()) co_return;
  co_await env.wait(acc, kWelcomeDelay);
  // Sent even when the text comes out empty: the failure is then logged like any other.
  if (auto r = co_await env.sendGroup(acc, f.group_id, fillTemplate(pickReply(s.welcome.message), f)); !r)
    say(acc.name, "欢迎消息发送失败：{}", r.error());
}

}  // namespace

asio::awaitable<void> onEvent(std::shared_ptr<Account> acc, Frame f, std::shared_ptr<const eventEnv> env) {
  // A default eventEnv with empty hooks is used when none is given.
  static const eventEnv plain;
  const eventEnv& e = env ? *env : plain;
  std::shared_ptr<const Settings> s;
  int64_t self = 0;
  {
    std::lock_guard lock(acc->mu);
    s = acc->settings;
    self = acc->selfID;
  }
  if (!s) co_return;
  // A self id of 0 means the account's id is not known yet, so no event is dropped as its own.
  if (self != 0 && f.user_id == self) co_return;
  if (f.post_type == "request") {
    // Only group add requests are reviewed; other requests are ignored.
    if (f.request_type == "group" && f.sub_type == "add") co_await guard::onJoinRequest(*acc, e, f, *s);
  } else if (f.post_type == "message") {
    if (f.message_type == "group") co_await groupMessage(*acc, e, f, s);
  } else if (f.post_type == "notice") {
    if (f.notice_type == "group_increase") {
      co_await memberJoined(*acc, e, f, *s);
    } else if (f.notice_type == "group_decrease") {
      // A member leaving only updates the activity counter of a managed group.
      if (s->isManaged(f.group_id) && acc->act) acc->act->addLeave(f.group_id);
    }
  }
}

EventHandler eventHandler(std::shared_ptr<const eventEnv> env) {
  // Each event shares the one env captured here.
  return [env = std::move(env)](std::shared_ptr<Account> acc, Frame f) { return onEvent(std::move(acc), std::move(f), env); };
}

}  // namespace vt::onebot
