/*
 * Declares the per-account settings document as plain records, each listing its JSON keys and
 * members in a jsonFields tuple for the json field helpers. Settings nests one record per feature,
 * along with lists of rules, schedules, reminders and live events. The compiled matchers (pattern,
 * compiled, ruleIdx) sit beside the data but are left out of every tuple, so they are never
 * written to JSON or filled in from it. The free functions build the defaults, repair a document,
 * copy it and apply patches. A file or clone is decoded over the defaults and then passed through
 * normalizeSettings.
 */
#pragma once
// The per-account settings document. Field initialisers are the empty values
// (a patch section decodes into a fresh, empty record); the defaults come from
// defaultSettings().
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "settings/lead_cfg.hpp"

namespace re2 {
// Only declared here, because the header holds compiled patterns solely through shared pointers
// and so does not need re2's own header.
class RE2;
}

namespace vt {

using json::field;
// Only declared, as Settings holds it by shared pointer.
struct ruleIndex;

struct WelcomeCfg {
  bool enabled = false;
  std::string message;
  // Each field pairs a JSON key with a member pointer; a member left out of the tuple is neither
  // written nor read.
  static constexpr auto jsonFields() {
    return std::tuple{field("enabled", &WelcomeCfg::enabled), field("message", &WelcomeCfg::message)};
  }
};

// The tuple below lists nine stored members; pattern is a tenth that no JSON text ever carries.
struct Rule {
  std::string id;
  bool enabled = false;
  std::string type;
  std::string match;
  std::string keyword;
  std::string reply;
  bool recall = false;
  flexInt muteSeconds;
  std::vector<int64_t> groups;
  // Compiled "(?i)" + keyword for "regex" rules; null when it does not compile.
  std::shared_ptr<const re2::RE2> pattern;
  // pattern is absent here, so encoding skips it and decoding never sets it; copies of a Rule
  // share one compiled object through the shared pointer to const.
  static constexpr auto jsonFields() {
    using J = Rule;
    return std::tuple{field("id", &J::id),           field("enabled", &J::enabled),
                      field("type", &J::type),       field("match", &J::match),
                      field("keyword", &J::keyword), field("reply", &J::reply),
                      field("recall", &J::recall),   field("muteSeconds", &J::muteSeconds),
                      field("groups", &J::groups)};
  }
};

// Unlike the other feature records, it has no enabled flag.
struct BroadcastCfg {
  flexInt intervalSec;
  flexInt dailyCap;
  static constexpr auto jsonFields() {
    return std::tuple{field("intervalSec", &BroadcastCfg::intervalSec), field("dailyCap", &BroadcastCfg::dailyCap)};
  }
};

struct AntiSpamCfg {
  bool enabled = false;
  flexInt maxMsgs;
  flexInt windowSec;
  flexInt repeatMax;
  flexInt muteSeconds;
  bool recall = false;
  // The tuple lists all six members, so the whole record round-trips through JSON.
  static constexpr auto jsonFields() {
    using J = AntiSpamCfg;
    return std::tuple{field("enabled", &J::enabled),     field("maxMsgs", &J::maxMsgs),
                      field("windowSec", &J::windowSec), field("repeatMax", &J::repeatMax),
                      field("muteSeconds", &J::muteSeconds), field("recall", &J::recall)};
  }
};

struct AdBlockCfg {
  bool enabled = false;
  bool link = false;
  bool card = false;
  bool forward = false;
  std::vector<std::string> allowDomains;
  bool recall = false;
  flexInt muteSeconds;
  std::string warn;
  // All eight members are stored, including the list of allowed domains.
  static constexpr auto jsonFields() {
    using J = AdBlockCfg;
    return std::tuple{field("enabled", &J::enabled), field("link", &J::link),
                      field("card", &J::card),       field("forward", &J::forward),
                      field("allowDomains", &J::allowDomains), field("recall", &J::recall),
                      field("muteSeconds", &J::muteSeconds), field("warn", &J::warn)};
  }
};

struct NewbieCfg {
  bool enabled = false;
  flexInt muteSeconds;
  flexInt noLinkMinutes;
  static constexpr auto jsonFields() {
    using J = NewbieCfg;
    return std::tuple{field("enabled", &J::enabled), field("muteSeconds", &J::muteSeconds),
                      field("noLinkMinutes", &J::noLinkMinutes)};
  }
};

// pattern is the stored source text; compiled is derived from it and, like Rule::pattern, kept out
// of jsonFields.
struct CardRuleCfg {
  bool enabled = false;
  std::string pattern;
  std::string remind;
  flexInt cooldownHours;
  // The pattern compiled as written; null when empty or not compilable.
  std::shared_ptr<const re2::RE2> compiled;
  static constexpr auto jsonFields() {
    using J = CardRuleCfg;
    return std::tuple{field("enabled", &J::enabled), field("pattern", &J::pattern), field("remind", &J::remind),
                      field("cooldownHours", &J::cooldownHours)};
  }
};

struct JoinReviewCfg {
  bool enabled = false;
  std::vector<std::string> keywords;
  flexInt minLevel;
  std::string noMatch;
  std::string rejectReason;
  static constexpr auto jsonFields() {
    using J = JoinReviewCfg;
    return std::tuple{field("enabled", &J::enabled), field("keywords", &J::keywords),
                      field("minLevel", &J::minLevel), field("noMatch", &J::noMatch),
                      field("rejectReason", &J::rejectReason)};
  }
};

// days and groups are plain integer lists, so their meaning and range rest with the code that
// reads them.
struct Schedule {
  std::string id;
  bool enabled = false;
  std::string type;
  std::string time;
  std::vector<int64_t> days;
  std::vector<int64_t> groups;
  std::string message;
  std::string reference;
  std::string media;
  static constexpr auto jsonFields() {
    using J = Schedule;
    return std::tuple{field("id", &J::id),         field("enabled", &J::enabled), field("type", &J::type),
                      field("time", &J::time),     field("days", &J::days),       field("groups", &J::groups),
                      field("message", &J::message), field("reference", &J::reference), field("media", &J::media)};
  }
};

// qq is of type ID, while the other records keep their numbers as int64_t lists.
struct Reminder {
  std::string id;
  bool enabled = false;
  ID qq;
  std::string name;
  std::string kind;
  std::string date;
  std::string time;
  std::string message;
  bool useAI = false;
  bool lunar = false;
  static constexpr auto jsonFields() {
    using J = Reminder;
    return std::tuple{field("id", &J::id),     field("enabled", &J::enabled), field("qq", &J::qq),
                      field("name", &J::name), field("kind", &J::kind),       field("date", &J::date),
                      field("time", &J::time), field("message", &J::message), field("useAI", &J::useAI),
                      field("lunar", &J::lunar)};
  }
};

// remind is a list of integers, not a single value, so one event can carry several of them.
struct LiveEvent {
  std::string id;
  bool enabled = false;
  std::string title;
  std::string start;
  bool weekly = false;
  std::vector<int64_t> remind;
  std::vector<int64_t> groups;
  bool atAll = false;
  std::string message;
  static constexpr auto jsonFields() {
    using J = LiveEvent;
    return std::tuple{field("id", &J::id),         field("enabled", &J::enabled), field("title", &J::title),
                      field("start", &J::start),   field("weekly", &J::weekly),   field("remind", &J::remind),
                      field("groups", &J::groups), field("atAll", &J::atAll),     field("message", &J::message)};
  }
};

// Fifteen members are stored, in the same order as the tuple below; ruleIdx is the only unstored
// member.
struct Settings {
  std::vector<int64_t> managedGroups;
  WelcomeCfg welcome;
  flexInt autoReplyCooldown;
  std::vector<Rule> rules;
  BroadcastCfg broadcast;
  std::vector<int64_t> whitelist;
  AntiSpamCfg antiSpam;
  AdBlockCfg adBlock;
  NewbieCfg newbie;
  CardRuleCfg cardRule;
  JoinReviewCfg joinReview;
  std::vector<Schedule> schedules;
  std::vector<Reminder> reminders;
  std::vector<LiveEvent> lives;
  LeadCfg leads;
  // The keyword rules compiled for matching (rule_index.hpp); not stored.
  std::shared_ptr<const ruleIndex> ruleIdx;

  // These key names are the top-level keys that settingsFields returns and that a patch body may
  // name; each one replaces its member whole.
  static constexpr auto jsonFields() {
    using J = Settings;
    return std::tuple{field("managedGroups", &J::managedGroups), field("welcome", &J::welcome),
                      field("autoReplyCooldown", &J::autoReplyCooldown), field("rules", &J::rules),
                      field("broadcast", &J::broadcast),         field("whitelist", &J::whitelist),
                      field("antiSpam", &J::antiSpam),           field("adBlock", &J::adBlock),
                      field("newbie", &J::newbie),               field("cardRule", &J::cardRule),
                      field("joinReview", &J::joinReview),       field("schedules", &J::schedules),
                      field("reminders", &J::reminders),         field("lives", &J::lives),
                      field("leads", &J::leads)};
  }

  bool isManaged(int64_t group) const;
};

// These are inline constexpr, so every unit that includes this header sees the same value.
inline constexpr std::size_t kMaxRules = 500;
inline constexpr std::size_t kMaxSchedules = 50;

// These are the starting values that files and clones are decoded over, as opposed to the empty
// values given by the field initialisers.
Settings defaultSettings();

// Repairs the document in place. Lenient mode never fails; strict mode stops at
// the first violation and returns its message (the caller discards the document).
Result<void> normalizeSettings(Settings& s, bool strict);

// Keeps the positive values, each once, in their order.
void positiveDistinct(std::vector<int64_t>& list);

// Trimmed (and lower-cased when lower), empties dropped, the first count kept, each cut to length.
std::vector<std::string> cleanStrings(const std::vector<std::string>& list, std::size_t count, std::size_t length,
                                      bool lower);

// Deep copy: encoded, decoded over the defaults, normalised leniently.
Settings cloneSettings(const Settings& s);

// Each top-level key to that field's JSON.
std::map<std::string, json::OJson> settingsFields(const Settings& s);

// A new document with the body's top-level fields replaced whole, normalised strictly.
Result<Settings> applySettingsPatch(const Settings& s, std::string_view body);

// Reads a settings file's text over the defaults and normalises leniently.
Result<Settings> decodeSettingsFile(std::string_view text);

}  // namespace vt
