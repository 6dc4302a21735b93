/*
 * Repairs and checks a per-account settings document and builds the forms used for matching.
 * normalizeSettings runs the sections in a fixed order; in strict mode it stops at the first
 * violation and returns it, while lenient mode drops or resets what is bad and never fails. Each
 * full pass rebuilds the compiled patterns, lowered keywords and the rule index. cloneSettings,
 * applySettingsPatch and decodeSettingsFile all start from defaults, fill fields from JSON, then
 * normalise.
 */
#include "settings/settings.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "core/token.hpp"
#include "settings/clock_time.hpp"
#include "settings/rule_index.hpp"
#include <re2/re2.h>
#include "settings/media_ref.hpp"
#include "settings/live_events.hpp"
#include "settings/reminders.hpp"

namespace vt {
namespace {

template <class T>
void clampTo(T& v, int64_t lo, int64_t hi) {
  // Goes through int64_t, so a field type only needs to convert to and from it.
  v = std::clamp<int64_t>(v, lo, hi);
}

std::shared_ptr<const re2::RE2> compile(const std::string& pattern) {
  re2::RE2::Options opt;
  opt.set_log_errors(false);  // user-typed patterns; the error goes back to the user instead
  auto re = std::make_shared<const re2::RE2>(pattern, opt);
  // An invalid pattern gives null, which callers treat as having no pattern.
  return re->ok() ? re : nullptr;
}

std::string stripPrefix(std::string s, std::string_view p) {
  if (text::hasPrefix(s, p)) s.erase(0, p.size());
  return s;
}

Result<void> normalizeRules(Settings& s, bool strict) {
  if (s.rules.size() > kMaxRules) s.rules.resize(kMaxRules);
  std::vector<Rule> kept;
  kept.reserve(s.rules.size());
  for (auto& r : s.rules) {
    // The keyword is cut but not trimmed, and an empty one drops the rule in both modes.
    r.keyword = text::cut(r.keyword, 200);
    if (r.keyword.empty()) continue;
    if (r.id.empty()) r.id = randToken(8);
    if (r.type != "ban") r.type = "reply";
    if (r.match != "exact" && r.match != "regex") r.match = "contains";
    r.reply = text::cut(r.reply, 2000);
    clampTo(r.muteSeconds, 0, 2592000);
    positiveDistinct(r.groups);
    // Cleared first so a pattern from an earlier pass never outlives a changed keyword or match
    // kind.
    r.pattern = nullptr;
    if (r.match == "regex") {
      // "(?i)" makes regex keywords ignore letter case; in lenient mode a bad one is kept with no
      // pattern and so never matches.
      r.pattern = compile("(?i)" + r.keyword);
      if (!r.pattern && strict) return failf("正则无效：{}", r.keyword);
    }
    kept.push_back(std::move(r));
  }
  s.rules = std::move(kept);
  return {};
}

Result<void> normalizeCardRule(CardRuleCfg& c, bool strict) {
  c.pattern = text::cut(text::trim(c.pattern), 200);
  c.remind = text::cut(c.remind, 500);
  clampTo(c.cooldownHours, 1, 720);
  c.compiled = nullptr;
  if (!c.pattern.empty()) {
    c.compiled = compile(c.pattern);
    if (!c.compiled && strict) return failf("群名片格式（正则）无效：{}", c.pattern);
  }
  if (c.enabled && !c.compiled && strict) return fail("开启群名片规范时必须填写格式");
  return {};
}

Result<void> normalizeSchedules(Settings& s, bool strict) {
  if (s.schedules.size() > kMaxSchedules) s.schedules.resize(kMaxSchedules);
  std::vector<Schedule> kept;
  for (auto& sc : s.schedules) {
    if (sc.id.empty()) sc.id = randToken(8);
    if (sc.type != "banOn" && sc.type != "banOff" && sc.type != "ai") sc.type = "notice";
    if (!validClock(sc.time)) {
      if (strict) return failf("定时任务时间格式应为 HH:MM：{}", text::quote(sc.time));
      continue;
    }
    std::vector<int64_t> days;
    for (int64_t d : sc.days)
      if (d >= 0 && d <= 6 && std::find(days.begin(), days.end(), d) == days.end()) days.push_back(d);
    sc.days = std::move(days);
    positiveDistinct(sc.groups);
    sc.message = text::cut(text::trim(sc.message), 2000);
    sc.reference = sc.type == "ai" ? text::cut(text::trim(sc.reference), 6000) : std::string();
    // Media survives only on notices and only as a valid library reference; uploads and other
    // types lose it.
    if (!(sc.type == "notice" && text::hasPrefix(sc.media, "lib/") && isValidMediaRef(sc.media))) sc.media.clear();
    // banOn and banOff need no content; a notice or AI task with no message, reference or media is
    // dropped.
    if ((sc.type == "notice" || sc.type == "ai") && sc.message.empty() && sc.reference.empty() && sc.media.empty()) {
      if (strict) return failf("{} 的定时通知没有填写内容", sc.time);
      continue;
    }
    kept.push_back(std::move(sc));
  }
  s.schedules = std::move(kept);
  return {};
}

}  // namespace

bool validClock(std::string_view t) {
  if (t.size() != 5 || t[2] != ':') return false;
  auto d = [&](int i) { return t[i] >= '0' && t[i] <= '9'; };
  if (!d(0) || !d(1) || !d(3) || !d(4)) return false;
  const int h = (t[0] - '0') * 10 + (t[1] - '0');
  // "24:00" fails on the hour and "12:60" on the first minute digit; "7:30" fails on length.
  return h <= 23 && t[3] <= '5';
}

void positiveDistinct(std::vector<int64_t>& list) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (int64_t v : list)
    if (v > 0 && seen.insert(v).second) out.push_back(v);
  list = std::move(out);
}

bool Settings::isManaged(int64_t group) const {
  return std::find(managedGroups.begin(), managedGroups.end(), group) != managedGroups.end();
}

Settings defaultSettings() {
  Settings s;
  s.welcome.message = "欢迎 {at} 加入本群！请先阅读群公告。";
  s.autoReplyCooldown = 5;
  s.broadcast = {15, 30};
  s.antiSpam = {false, 6, 10, 3, 600, false};
  s.adBlock.link = true;
  s.adBlock.card = true;
  s.adBlock.recall = true;
  s.adBlock.warn = "{at} 请勿发送广告";
  s.newbie.noLinkMinutes = 60;
  s.cardRule.pattern = "^.+-.+$";
  s.cardRule.remind = "{at} 请把群名片改成“城市-昵称”的格式";
  s.cardRule.cooldownHours = 24;
  // Compiled here too, so defaults are usable before any normalising.
  s.cardRule.compiled = compile(s.cardRule.pattern);
  s.joinReview.noMatch = "ignore";
  s.joinReview.rejectReason = "验证信息不正确";
  s.leads = defaultLeadCfg();
  return s;
}

std::vector<std::string> cleanStrings(const std::vector<std::string>& list, std::size_t count, std::size_t length,
                                      bool lower) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    // The count limit is on kept entries; text is lowered before it is cut.
    if (out.size() >= count) break;
    std::string t = text::trim(e);
    if (lower) t = text::toLower(t);
    if (t.empty()) continue;
    out.push_back(text::cut(t, length));
  }
  return out;
}

Result<void> normalizeSettings(Settings& s, bool strict) {
  // 1
  positiveDistinct(s.managedGroups);
  positiveDistinct(s.whitelist);
  // 2
  s.welcome.message = text::cut(s.welcome.message, 1000);
  clampTo(s.autoReplyCooldown, 0, 3600);
  clampTo(s.broadcast.intervalSec, 10, 3600);
  clampTo(s.broadcast.dailyCap, 0, 200);
  // 3
  if (auto r = normalizeRules(s, strict); !r) return r;
  // 4
  clampTo(s.antiSpam.maxMsgs, 2, 100);
  clampTo(s.antiSpam.windowSec, 1, 600);
  clampTo(s.antiSpam.repeatMax, 0, 50);
  clampTo(s.antiSpam.muteSeconds, 0, 2592000);
  auto domains = cleanStrings(s.adBlock.allowDomains, 100, 100, true);
  for (auto& d : domains) {
    d = stripPrefix(std::move(d), "https://");
    d = stripPrefix(std::move(d), "http://");
    if (text::hasSuffix(d, "/")) d.pop_back();
    d = stripPrefix(std::move(d), "www.");
  }
  s.adBlock.allowDomains = std::move(domains);
  clampTo(s.adBlock.muteSeconds, 0, 2592000);
  s.adBlock.warn = text::cut(s.adBlock.warn, 500);
  clampTo(s.newbie.muteSeconds, 0, 2592000);
  clampTo(s.newbie.noLinkMinutes, 0, 10080);
  // 5
  if (auto r = normalizeCardRule(s.cardRule, strict); !r) return r;
  // 6
  s.joinReview.keywords = cleanStrings(s.joinReview.keywords, 50, 100, false);
  clampTo(s.joinReview.minLevel, 0, 64);
  if (s.joinReview.noMatch != "reject") s.joinReview.noMatch = "ignore";
  s.joinReview.rejectReason = text::cut(s.joinReview.rejectReason, 100);
  // 7
  if (auto r = normalizeSchedules(s, strict); !r) return r;
  // 8
  normalizeLeads(s.leads);
  if (auto r = normalizeLives(s, strict); !r) return r;
  if (auto r = normalizeReminders(s, strict); !r) return r;
  // Built last, from the final rule list, since firstRule uses the index only when its stored list
  // pointer equals s.rules.data().
  s.ruleIdx = indexRules(s);
  return {};
}

Settings cloneSettings(const Settings& s) {
  // Defaults first, so fields absent from the encoded JSON keep their default values; the lenient
  // normalise below rebuilds the compiled patterns and the rule index for the copy's own rule
  // list.
  Settings c = defaultSettings();
  // Encoding our own document always decodes again; lenient normalisation cannot fail.
  (void)json::decodeOver(json::encode(s), c);
  (void)normalizeSettings(c, false);
  return c;
}

std::map<std::string, json::OJson> settingsFields(const Settings& s) {
  std::map<std::string, json::OJson> out;
  for (auto& [k, v] : json::fieldValues(s)) out.emplace(k, std::move(v));
  return out;
}

Result<Settings> applySettingsPatch(const Settings& s, std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return fail("JSON 格式错误");
  // Changes go to a clone, so s is left as it was whatever happens.
  Settings work = cloneSettings(s);
  for (const auto& [key, raw] : parsed->items()) {
    auto r = json::replaceField(work, key, raw);
    // Only a successful call reporting false stops the patch, naming the key; other outcomes go on
    // to the next key.
    if (r && !*r) return failf("字段 {} 格式错误", key);
  }
  if (auto r = normalizeSettings(work, true); !r) return std::unexpected(r.error());
  return work;
}

Result<Settings> decodeSettingsFile(std::string_view text) {
  // Starting from defaults lets a file without a field keep that field's default.
  Settings s = defaultSettings();
  if (auto r = json::decodeText(text, s); !r) return std::unexpected(r.error());
  (void)normalizeSettings(s, false);  // lenient: never fails
  return s;
}

}  // namespace vt
