/*
 * Screens group messages for the guard. guardMessage runs the blacklist check, the newcomer
 * window, the advertisement test and the flood test in that order, and stops at the first one that
 * handles the message, punishing through punish. The card rule runs only when none of them did,
 * and it never changes the result. An advertisement is a card or forward code in the raw text, or
 * a link found by linkPattern whose host is not allowed. Flood history lives in accountState's
 * spam map, under its mutex.
 */
#include "guard/message_guard.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "guard/blacklist.hpp"
#include "guard/join_review.hpp"
#include "onebot/actions.hpp"
#include "onebot/templates.hpp"
#include "settings/global.hpp"

namespace vt::guard {

using namespace std::chrono_literals;
using onebot::fillTemplate;
using onebot::memberKey;
using onebot::pickReply;

const re2::RE2& linkPattern() {
  static const re2::RE2 re(
      R"((?i)(?:https?://|www\.)[^\s，。、！？）】」]+|\b[a-z0-9][a-z0-9-]*(?:\.[a-z0-9-]+)*\.)"
      R"((?:com|cn|net|org|top|xyz|cc|vip|io|me|club|site|shop|info|link|ltd|work|live|fun|icu|tk|ml|ink|pub|)"
      R"(wang|store|online|tech|space|website|app)\b(?:/[^\s，。、！？）】」]*)?)");
  return re;
}

bool hasCard(std::string_view raw) {
  for (std::string_view code : {"[CQ:json", "[CQ:xml", "[CQ:share", "[CQ:contact"})
    if (raw.find(code) != std::string_view::npos) return true;
  return false;
}

std::string linkHost(std::string_view link) {
  std::string h = text::toLower(link);
  if (text::hasPrefix(h, "https://")) h.erase(0, 8);
  if (text::hasPrefix(h, "http://")) h.erase(0, 7);
  if (auto cut = h.find_first_of("/:?#"); cut != std::string::npos) h.resize(cut);
  if (text::hasPrefix(h, "www.")) h.erase(0, 4);
  return h;
}

namespace {

bool allowed(std::string_view host, const std::vector<std::string>& allowDomains) {
  for (const auto& d : allowDomains) {
    if (host == d) return true;
    // A subdomain passes only at a dot: "a.qq.com" matches "qq.com", but "xqq.com" does not.
    // Entries are compared byte for byte with the lowered host, so only lower-case entries can
    // match.
    if (host.size() > d.size() && text::hasSuffix(host, d) && host[host.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace

bool hasLink(std::string_view text, const std::vector<std::string>& allowDomains) {
  // A broken byte reads as U+FFFD, as a decoder sees it, so it stays inside a link.
  std::string fixed;
  if (!text::isValidUTF8(text)) {
    fixed = text::fixUTF8(text);
    text = fixed;
  }
  const re2::RE2& re = linkPattern();
  const re2::StringPiece all(text.data(), text.size());
  std::size_t pos = 0;
  re2::StringPiece m;
  // Returns at the first link whose host is not allowed. Each step moves past the match by at
  // least one byte, so an empty match cannot loop forever.
  while (pos <= text.size() && re.Match(all, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    const auto at = static_cast<std::size_t>(m.data() - text.data());
    if (!allowed(linkHost(std::string_view(m.data(), m.size())), allowDomains)) return true;
    pos = at + std::max<std::size_t>(m.size(), 1);
  }
  return false;
}

// Each test sits behind its own switch, in this order, so a message with both a card and a link is
// reported as a card.
std::string adKind(std::string_view raw, std::string_view text, const AdBlockCfg& cfg) {
  if (cfg.card && hasCard(raw)) return "分享卡片";
  if (cfg.forward && raw.find("[CQ:forward") != std::string_view::npos) return "合并转发";
  if (cfg.link && hasLink(text, cfg.allowDomains)) return "链接";
  return {};
}

namespace {

// What a run of identical messages is compared by: the text itself, or for a
// long text its digest, so a member's history never holds a huge message.
// Long keys are one byte longer than any short one, so the two never meet.
constexpr std::size_t kRawKeep = 256;

std::string runKey(std::string_view raw) {
  if (raw.size() <= kRawKeep) return std::string(raw);
  std::string key(kRawKeep + 1, '\0');
  unsigned int len = 0;
  EVP_Digest(raw.data(), raw.size(), reinterpret_cast<unsigned char*>(key.data()), &len, EVP_sha256(), nullptr);
  return key;
}


}  // namespace

std::string checkSpam(accountState& state, const AntiSpamCfg& cfg, int64_t group, int64_t user,
                      std::string_view raw) {
  const std::string key = memberKey(group, user);
  // The digest is worked out before the lock is taken, and only when repeat checks are on.
  const std::string run = cfg.repeatMax > 0 ? runKey(raw) : std::string();
  const auto window = std::chrono::seconds(cfg.windowSec.value);
  std::lock_guard lock(state.mu);
  const auto t = monoNow();
  // Idle members are dropped only when the map holds more than kMemberMapBound entries.
  pruneAtBound(state.spam, state.spamOldest, kMemberMapBound + 1, t, kSpamIdle,
               [](const spamState& st) { return st.lastSeen; });
  spamState& st = state.spam[key];
  st.lastSeen = t;
  // Keeps only the arrivals inside the window. With windowSec 10 and maxMsgs 5, a sixth message
  // within 10 s gives 6 > 5 and is reported. Clearing the list makes the next message start a
  // fresh count.
  std::erase_if(st.times, [&](MonoTime at) { return t - at >= window; });
  st.times.push_back(t);
  if (static_cast<int64_t>(st.times.size()) > cfg.maxMsgs) {
    st.times.clear();
    return fmt::format("{} 秒内发了 {} 条以上", cfg.windowSec.value, cfg.maxMsgs.value);
  }
  if (cfg.repeatMax > 0) {
    // A flood report above returns first and leaves the run as it is. With repeatMax 3, the third
    // identical message is reported and repeat falls to 0, so three more are needed for the next
    // report.
    if (run == st.lastRaw) {
      ++st.repeat;
    } else {
      st.lastRaw = run;
      st.repeat = 1;
    }
    if (st.repeat >= cfg.repeatMax) {
      st.repeat = 0;
      return fmt::format("连续重复发送 {} 次", cfg.repeatMax.value);
    }
  }
  return {};
}

asio::awaitable<void> punish(Account& acc, const Frame& f, bool recall, int64_t muteSeconds, std::string warn) {
  if (recall) {
    if (auto r = co_await onebot::act::deleteMsg(acc, f.message_id); reportable(r)) say(acc.name, "撤回失败：{}", r.error());
  }
  if (muteSeconds > 0) {
    if (auto r = co_await onebot::act::setGroupBan(acc, f.group_id, f.user_id, muteSeconds); reportable(r))
      say(acc.name, "禁言失败：{}", r.error());
  }
  // An empty filled reply sends no warning.
  std::string text = fillTemplate(pickReply(warn), f);
  if (text.empty()) co_return;
  // A warning that does not arrive is ignored: the message was dealt with already.
  (void)co_await acc.sendGroup(f.group_id, std::move(text));
}

namespace {

// Step 1: true when the sender is blacklisted; kicks at most once a minute per group.
asio::awaitable<bool> blacklistedSender(accountState& st, const Frame& f) {
  if (!isBlacklisted(*st.global->getGlobal(), f.user_id)) co_return false;
  bool kick = false;
  {
    std::lock_guard lock(st.mu);
    const auto t = monoNow();
    const std::string key = memberKey(f.group_id, f.user_id);
    auto it = st.kickTried.find(key);
    // The try is stamped under the lock before the kick, so messages within kKickEvery skip the
    // kick. The lock is released before the await.
    if (it == st.kickTried.end() || t - it->second > kKickEvery) {
      kick = true;
      st.kickTried[key] = t;
      pruneAtBound(st.kickTried, st.kickOldest, kMemberMapBound, t, kKickKeep, stampOf);
    }
  }
  // The outcome is logged by the kick; a failure is tried again a minute later.
  if (kick) (void)co_await kickBlacklisted(*st.acc, f.group_id, f.user_id);
  co_return true;
}

}  // namespace

asio::awaitable<bool> guardMessage(accountState& st, const Frame& f, const Settings& s, std::string_view text) {
  Account& acc = *st.acc;
  const int64_t group = f.group_id, user = f.user_id;
  if (co_await blacklistedSender(st, f)) co_return true;
  if (co_await newcomerWindow(st, f, s, text)) co_return true;
  if (s.adBlock.enabled) {
    if (std::string kind = adKind(f.raw_message, text, s.adBlock); !kind.empty()) {
      say(acc.name, "[{}] {} 发送{}，已拦截", group, user, kind);
      co_await punish(acc, f, s.adBlock.recall, s.adBlock.muteSeconds, s.adBlock.warn);
      co_return true;
    }
  }
  if (s.antiSpam.enabled) {
    if (std::string reason = checkSpam(st, s.antiSpam, group, user, f.raw_message); !reason.empty()) {
      say(acc.name, "[{}] {} 刷屏（{}）", group, user, reason);
      co_await punish(acc, f, s.antiSpam.recall, s.antiSpam.muteSeconds, "{at} 请勿刷屏");
      co_return true;
    }
  }
  // The card rule's outcome never makes the result true.
  co_await cardRule(st, f, s);
  co_return false;
}

}  // namespace vt::guard
