// The simulated QQ world: people, groups, friends and join requests, the
// OneBot actions that read and change them, and events in NapCat's shape.
#include <algorithm>
#include <array>
#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "core/text.hpp"
#include "sim.hpp"

namespace sim {

namespace {


// Deterministic mixing, so a number always gets the same made-up profile.
uint64_t mix(uint64_t x) {
  // Adds a fixed constant, then xor-shifts and multiplies twice, so the same input always gives
  // the same 64 bits. Callers take different shifted bit ranges of one result as separate choices.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Every pool below is indexed through pick with a hash, so a given hash always lands on the same
// entry.
constexpr std::array kNicknames = {
    "追风少年", "奶茶不加糖", "小鱼儿",   "阿杰",     "Lily",     "晴天",     "深海鱼",   "一只橘猫",
    "山河远阔", "柠檬精",     "老王",     "Kevin",    "云淡风轻", "小太阳☀", "早睡早起", "吃货一枚",
    "程序猿小张", "宝妈琳琳", "健身达人", "流浪的蛙", "木子李",   "十一",     "糖糖",     "路人甲",
    "喵小姐",   "大熊",       "Sunny",    "浅笑安然", "一颗星",   "旧时光",   "向日葵",   "听风",
    "半夏",     "阿飞",       "小确幸",   "青柠",     "北方的狼", "Coco",     "豆豆妈",   "慢慢来",
    "南风知我意", "胖虎",     "星河",     "米粒",     "不吃香菜", "夏天的风", "Tony",     "阿May",
};
constexpr std::array kGivenNames = {"伟", "娜", "敏", "静", "磊", "洋", "婷", "杰", "涛", "琳",
                                    "晨", "欣", "浩", "雪", "鹏", "丽", "华", "倩", "宇", "芳"};
constexpr std::array kSurnames = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周",
                                  "徐", "孙", "马", "朱", "胡", "郭", "何", "林", "高", "罗"};
constexpr std::array kCities = {"北京", "上海", "广州", "深圳", "杭州", "成都", "武汉", "南京",
                                "西安", "重庆", "长沙", "苏州", "郑州", "青岛", "厦门", "合肥"};
constexpr std::array kTrades = {"销售", "设计", "运营", "宝妈", "学生", "财务", "IT", "教师", "自由职业", "医护"};
constexpr std::array kTitles = {"活跃分子", "摸鱼冠军", "技术大牛", "老群友", "元老", "夜猫子", "段子手"};
// The empty entry means some people get an empty long_nick.
constexpr std::array kSignatures = {"保持热爱，奔赴山海", "今天也要加油鸭", "佛系回复，有事私聊",
                                    "生活明朗，万物可爱", "", "认真生活", "不定期在线"};

// Indexes with h modulo the array size. Every pool here is non-empty, so the modulo never divides
// by zero.
template <class A>
auto pick(const A& arr, uint64_t h) {
  return arr[h % arr.size()];
}

// Retcode 1400 marks a missing or malformed parameter. failed below uses 100 for a well-formed
// request that the world refuses. Both leave data null.
Outcome badParam(std::string m) {
  Outcome o;
  o.ok = false;
  o.retcode = 1400;
  o.message = std::move(m);
  o.data = nullptr;
  return o;
}
Outcome failed(std::string m) {
  Outcome o;
  o.ok = false;
  o.retcode = 100;
  o.message = std::move(m);
  o.data = nullptr;
  return o;
}
// Sets only data, so ok, retcode and message stay at Outcome's defaults.
Outcome okData(OJson d) {
  Outcome o;
  o.data = std::move(d);
  return o;
}

// A non-object params value and an explicit JSON null both count as the key being absent.
const OJson* param(const OJson& p, std::string_view key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return nullptr;
  return &*it;
}

// Reads a number that may arrive as a JSON number or a quoted number, as NapCat accepts both.
std::optional<Outcome> readId(const OJson& p, std::string_view key, int64_t& out, bool required = true) {
  const OJson* v = param(p, key);
  if (!v) {
    if (required) return badParam(fmt::format("参数错误：缺少 {}", key));
    return std::nullopt;
  }
  ID id;
  // An empty string is rejected by its own check, whatever the decoder makes of it.
  if (!vt::json::decodeOver(*v, id) || (v->is_string() && v->get_ref<const std::string&>().empty()))
    return badParam(fmt::format("参数错误：{} 不是有效的数字", key));
  out = id.value;
  return std::nullopt;
}

std::optional<Outcome> readBool(const OJson& p, std::string_view key, bool& out) {
  const OJson* v = param(p, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) {
    out = v->get<bool>();
  } else if (v->is_number()) {
    // Any non-zero number counts as true, so 0.5 gives true and 0 gives false.
    out = v->get<double>() != 0;
  } else if (v->is_string() && (*v == "true" || *v == "false")) {
    out = *v == "true";
  } else {
    return badParam(fmt::format("参数错误：{} 应为布尔值", key));
  }
  return std::nullopt;
}

std::optional<Outcome> readText(const OJson& p, std::string_view key, std::string& out, bool required) {
  const OJson* v = param(p, key);
  if (!v) {
    if (required) return badParam(fmt::format("参数错误：缺少 {}", key));
    return std::nullopt;
  }
  // An empty string passes here. Callers that need content, such as _send_group_notice, check for
  // it themselves.
  if (!v->is_string()) return badParam(fmt::format("参数错误：{} 应为字符串", key));
  out = v->get<std::string>();
  return std::nullopt;
}

// A message parameter is CQ text or a segment array; either must carry something.
std::optional<Outcome> readMessage(const OJson& p) {
  const OJson* v = param(p, "message");
  if (!v) return badParam("参数错误：缺少 message");
  if (v->is_string() && !v->get_ref<const std::string&>().empty()) return std::nullopt;
  if (v->is_array() && !v->empty()) return std::nullopt;
  if (v->is_object() && v->contains("type")) return std::nullopt;
  return badParam("消息为空或格式无法识别");
}

bool manages(const std::string& role) { return role == "owner" || role == "admin"; }

// member_count is derived from the vector. Every change to members must be followed by this call,
// or by encodeGroup, before the count is reported.
void syncCount(Group& g) { g.member_count = static_cast<int64_t>(g.members.size()); }

// Refreshes the count first, so a group is never encoded with a stale member_count.
OJson encodeGroup(Group& g) {
  syncCount(g);
  return vt::json::encode(g);
}

// The acting account's own entry in a group, or the failure to report.
std::variant<Member*, Outcome> botIn(Sim& s, Account& a, int64_t group, Group** gOut = nullptr) {
  Group* g = s.group(group);
  Member* me = g ? g->member(a.selfId) : nullptr;
  if (!me) return failed(fmt::format("账号不在群 {} 中", group));
  if (gOut) *gOut = g;
  return me;
}

// Can the account act on target in g (mute, kick, change card)?
std::optional<Outcome> mayActOn(const Member& me, const Member& target) {
  if (!manages(me.role)) return failed("权限不足：账号不是群主或管理员");
  if (target.role == "owner") return failed("权限不足：不能对群主操作");
  if (target.role == "admin" && me.role != "owner") return failed("权限不足：只有群主能对管理员操作");
  return std::nullopt;
}

// One 64-bit draw, printed as 16 zero-padded hex digits.
std::string hexId(std::mt19937_64& rng) { return fmt::format("{:016x}", rng()); }

}  // namespace

// Ids that are zero or negative get level 0. Other ids give 0 to 63; for example, 200005 % 64 is
// 5.
int64_t levelOf(int64_t user) { return user > 0 ? user % 64 : 0; }

// Linear scan. The returned pointer points into the vector, so it must not be kept across a
// push_back or erase on members.
Member* Group::member(int64_t user) {
  for (auto& m : members)
    if (m.user_id.value == user) return &m;
  return nullptr;
}

// Builds a profile on first use and caches it. Each field reads a different shift of one hash of
// the user id mixed with the seed, so the same id and seed always give the same person, apart from
// reg_time, which is relative to the current time.
Person& Sim::person(int64_t user) {
  auto it = people.find(user);
  if (it != people.end()) return it->second;
  const uint64_t h = mix(static_cast<uint64_t>(user) ^ (opt.seed * 0x100000001b3ULL));
  Person p;
  p.user_id = user;
  p.nickname = pick(kNicknames, h);
  // About one person in five, when (h >> 8) % 5 is 0, gets a number from 0 to 99 appended to the
  // nickname.
  if ((h >> 8) % 5 == 0) p.nickname += std::to_string((h >> 16) % 100);
  p.sex = (h >> 24) % 2 ? "female" : "male";
  // Ages fall between 16 and 55.
  p.age = static_cast<int64_t>(16 + (h >> 28) % 40);
  p.area = pick(kCities, h >> 34);
  p.qqLevel = levelOf(user);
  p.long_nick = pick(kSignatures, h >> 40);
  // Registration lies 400 to 4399 days before now.
  p.reg_time = unixNow() - static_cast<int64_t>(400 + (h >> 44) % 4000) * kDay;
  p.login_days = static_cast<int64_t>((h >> 50) % 3000);
  // Simulated accounts keep their configured nickname, so a profile matches what get_login_info
  // reports.
  for (const auto& acc : accounts)
    if (acc->selfId == user) p.nickname = acc->nickname;
  return people.emplace(user, std::move(p)).first->second;
}

// Hashes the user together with the group, so one person's card, group level and title differ from
// group to group. Nickname, sex, age and area come from the shared profile.
Member makeMember(Sim& s, int64_t group, int64_t user, std::string role, int64_t joinTime) {
  const Person& p = s.person(user);
  const uint64_t h = mix(static_cast<uint64_t>(user) * 31 + static_cast<uint64_t>(group));
  Member m;
  m.group_id = group;
  m.user_id = user;
  m.nickname = p.nickname;
  // Four card styles are chosen by h % 4: empty, city-surname-given-name, nickname|trade, or the
  // plain nickname.
  switch (h % 4) {
    case 0: m.card = ""; break;
    case 1: m.card = fmt::format("{}-{}{}", pick(kCities, h >> 8), pick(kSurnames, h >> 12), pick(kGivenNames, h >> 16)); break;
    case 2: m.card = fmt::format("{}|{}", p.nickname, pick(kTrades, h >> 20)); break;
    default: m.card = p.nickname; break;
  }
  m.sex = p.sex;
  m.age = p.age;
  m.area = p.area;
  // The group level is a string from "1" to "60".
  m.level = std::to_string(1 + (h >> 24) % 60);
  m.qq_level = p.qqLevel;
  m.join_time = joinTime;
  // Places last_sent_time between joinTime and now. The max with 1 keeps the modulus non-zero when
  // joinTime is now or later.
  m.last_sent_time = joinTime + static_cast<int64_t>((h >> 30) % (std::max<int64_t>(1, unixNow() - joinTime)));
  m.role = std::move(role);
  // Roughly one member in seven gets a title.
  if ((h >> 40) % 7 == 0) m.title = pick(kTitles, h >> 44);
  return m;
}

// A bot already in the group only has its role replaced. A new bot entry is dated 200 days back
// and has its card and title cleared.
void addBotToGroup(Sim& s, Group& g, Account& a, std::string role) {
  if (Member* m = g.member(a.selfId)) {
    m->role = std::move(role);
    return;
  }
  Member m = makeMember(s, g.group_id, a.selfId, std::move(role), unixNow() - 200 * kDay);
  m.card = "";
  m.title = "";
  g.members.push_back(std::move(m));
  syncCount(g);
}

// The pointers point into s.groups and are only valid until that vector grows.
std::vector<Group*> groupsOf(Sim& s, const Account& a) {
  std::vector<Group*> out;
  for (auto& g : s.groups)
    if (g.member(a.selfId)) out.push_back(&g);
  return out;
}

// Used to fan notices out to every simulated account in the group, including the one that acted.
std::vector<Account*> accountsIn(Sim& s, int64_t group) {
  std::vector<Account*> out;
  Group* g = s.group(group);
  if (!g) return out;
  for (auto& a : s.accounts)
    if (g->member(a->selfId)) out.push_back(a.get());
  return out;
}

// The plain world that tests rely on: groups 100001 to 100003 with people
// 200001 to 200030; the first account owns every group, the others are admins.
void buildWorld(Sim& s) {
  if (s.opt.demo) return buildDemoWorld(s);
  const int64_t now = unixNow();
  struct Def {
    int64_t id;
    const char* name;
    int first, last;
  };
  // The ranges overlap: users 8 to 12 are in the first two groups, and 15 to 20 are in the last
  // two.
  const Def defs[] = {{100001, "测试一群", 1, 12}, {100002, "测试二群", 8, 20}, {100003, "测试三群", 15, 30}};
  for (const auto& d : defs) {
    Group g;
    g.group_id = d.id;
    g.group_name = d.name;
    // Accounts are added before people, so they head each member list. Only the first account is
    // owner.
    for (size_t i = 0; i < s.accounts.size(); ++i) addBotToGroup(s, g, *s.accounts[i], i == 0 ? "owner" : "admin");
    for (int k = d.first; k <= d.last; ++k) {
      const int64_t user = 200000 + k;
      // The first two users of each range are admins; for 100002 these are 200008 and 200009. The
      // join age grows with k, so k = 12 joined 30 + 84 = 114 days ago.
      g.members.push_back(makeMember(s, d.id, user, k < d.first + 2 ? "admin" : "member",
                                     now - static_cast<int64_t>(30 + k * 7) * kDay));
    }
    syncCount(g);
    s.groups.push_back(std::move(g));
  }
  // Every account gets the same five friends, 200001 to 200005. Odd k get a "客户-" remark. For k =
  // 2 the birthday is 1986-3-10.
  for (auto& a : s.accounts) {
    for (int k = 1; k <= 5; ++k) {
      const Person& p = s.person(200000 + k);
      Friend f;
      f.user_id = p.user_id;
      f.nickname = p.nickname;
      f.remark = k % 2 ? fmt::format("客户-{}", p.nickname) : "";
      f.sex = p.sex;
      f.age = p.age;
      f.level = p.qqLevel;
      f.birthday_year = 1980 + k * 3;
      f.birthday_month = k + 1;
      f.birthday_day = k * 5;
      a->friends.push_back(std::move(f));
    }
  }
}

// ---- CQ codes ----

namespace {
// Decodes only these four entities and copies any other '&' through as-is. It is a single pass, so
// "&amp;#91;" becomes "&#91;", not "[".
std::string unescapeCQ(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      static constexpr std::pair<std::string_view, char> kEsc[] = {
          {"&amp;", '&'}, {"&#91;", '['}, {"&#93;", ']'}, {"&#44;", ','}};
      bool done = false;
      for (const auto& [seq, ch] : kEsc) {
        if (s.substr(i, seq.size()) == seq) {
          out += ch;
          i += seq.size();
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += s[i++];
  }
  return out;
}
}  // namespace

// Splits text into text segments and CQ segments. A "[CQ:" with no closing "]" stops parsing, and
// the rest is kept as text. The type runs up to the first comma. Parameters split on commas, so a
// comma must arrive as &#44;. A pair without '=' is dropped, and for a repeated key the last value
// wins. For example, "hi[CQ:at,qq=1]" gives a text segment "hi" then
// {"type":"at","data":{"qq":"1"}}. All values are strings.
OJson cqToSegments(std::string_view text) {
  OJson segs = OJson::array();
  auto addText = [&](std::string_view t) {
    // Adjacent codes leave empty stretches between them, and these produce no segment.
    if (t.empty()) return;
    segs.push_back({{"type", "text"}, {"data", {{"text", unescapeCQ(t)}}}});
  };
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = text.find("[CQ:", i);
    if (start == std::string_view::npos) break;
    const size_t end = text.find(']', start);
    if (end == std::string_view::npos) break;
    addText(text.substr(i, start - i));
    std::string_view body = text.substr(start + 4, end - start - 4);
    const size_t comma = body.find(',');
    OJson seg;
    seg["type"] = std::string(body.substr(0, comma));
    OJson data = OJson::object();
    std::string_view rest = comma == std::string_view::npos ? std::string_view() : body.substr(comma + 1);
    while (!rest.empty()) {
      const size_t next = rest.find(',');
      const std::string_view kv = rest.substr(0, next);
      const size_t eq = kv.find('=');
      if (eq != std::string_view::npos) data[std::string(kv.substr(0, eq))] = unescapeCQ(kv.substr(eq + 1));
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
    seg["data"] = std::move(data);
    segs.push_back(std::move(seg));
    i = end + 1;
  }
  // Takes the text after the last code, or the whole text when no complete code was found.
  addText(text.substr(i));
  return segs;
}

// ---- events ----

OJson groupMessageEvent(Sim& s, const Account& a, const GroupMessageSpec& m, int64_t messageId) {
  Group* g = s.group(m.group_id);
  Member* mem = g ? g->member(m.user_id) : nullptr;
  const Person& p = s.person(m.user_id);
  OJson sender = {{"user_id", m.user_id.value},
                  {"nickname", m.nickname.value_or(mem ? mem->nickname : p.nickname)},
                  {"card", m.card.value_or(mem ? mem->card : "")},
                  {"role", m.role.value_or(mem ? mem->role : "member")},
                  {"title", m.title.value_or(mem ? mem->title : "")}};
  OJson e;
  e["self_id"] = a.selfId;
  e["user_id"] = m.user_id.value;
  e["time"] = unixNow();
  e["message_id"] = messageId;
  e["message_seq"] = messageId;
  e["real_id"] = messageId;
  e["message_type"] = "group";
  e["sender"] = std::move(sender);
  e["raw_message"] = m.message;
  e["font"] = 14;
  e["sub_type"] = m.sub_type;
  // Only "string" keeps the CQ text as is. Any other format sends segments and reports "array".
  if (m.format == "string") {
    e["message"] = m.message;
  } else {
    e["message"] = cqToSegments(m.message);
  }
  e["message_format"] = m.format == "string" ? "string" : "array";
  e["post_type"] = "message";
  e["group_id"] = m.group_id.value;
  return e;
}

// An empty nickname falls back to the generated profile. sub_type is always "friend".
OJson privateMessageEvent(Sim& s, const Account& a, int64_t user, const std::string& message,
                          const std::string& nickname, int64_t messageId, const std::string& format) {
  OJson e;
  e["self_id"] = a.selfId;
  e["user_id"] = user;
  e["time"] = unixNow();
  e["message_id"] = messageId;
  e["message_seq"] = messageId;
  e["real_id"] = messageId;
  e["message_type"] = "private";
  e["sender"] = {{"user_id", user}, {"nickname", nickname.empty() ? s.person(user).nickname : nickname}, {"card", ""}};
  e["raw_message"] = message;
  e["font"] = 14;
  e["sub_type"] = "friend";
  e["message"] = format == "string" ? OJson(message) : cqToSegments(message);
  e["message_format"] = format == "string" ? "string" : "array";
  e["post_type"] = "message";
  e["target_id"] = user;
  return e;
}

OJson noticeEvent(const Account& a, std::string_view type, std::string_view sub, int64_t group, int64_t user,
                  int64_t operatorId) {
  OJson e;
  e["time"] = unixNow();
  e["self_id"] = a.selfId;
  e["post_type"] = "notice";
  e["group_id"] = group;
  e["user_id"] = user;
  e["notice_type"] = type;
  e["operator_id"] = operatorId;
  e["sub_type"] = sub;
  return e;
}

OJson joinRequestEvent(const Account& a, int64_t group, int64_t user, const std::string& comment,
                       const std::string& flag) {
  OJson e;
  e["time"] = unixNow();
  e["self_id"] = a.selfId;
  e["post_type"] = "request";
  e["group_id"] = group;
  e["user_id"] = user;
  e["request_type"] = "group";
  e["comment"] = comment;
  e["flag"] = flag;
  e["sub_type"] = "add";
  return e;
}

// Heartbeats carry status and interval and ignore sub. Every other type carries sub_type.
OJson metaEvent(const Account& a, std::string_view type, std::string_view sub, int heartbeatMs) {
  OJson e;
  e["time"] = unixNow();
  e["self_id"] = a.selfId;
  e["post_type"] = "meta_event";
  e["meta_event_type"] = type;
  if (type == "heartbeat") {
    e["status"] = {{"online", true}, {"good", true}};
    e["interval"] = heartbeatMs;
  } else {
    e["sub_type"] = sub;
  }
  return e;
}

// ---- learning from pushed events ----

namespace {
// These caps bound how far pushed events can grow the world.
constexpr size_t kMaxLearnedGroups = 2000;
constexpr size_t kMaxLearnedMembers = 20000;

// A missing or undecodable field gives 0, which observe treats as absent.
int64_t idField(const OJson& e, std::string_view key) {
  auto it = e.find(key);
  if (it == e.end()) return 0;
  ID v;
  if (!vt::json::decodeOver(*it, v)) return 0;
  return v.value;
}
std::string textField(const OJson& e, std::string_view key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Creates a group named "群<id>" when it is unknown and below the cap, and returns null at the cap.
// It also makes sure the account is in the group, as admin. Appending can move the other groups,
// so earlier Group pointers go stale.
Group* ensureGroup(Sim& s, Account& a, int64_t id) {
  Group* g = s.group(id);
  if (!g) {
    if (s.groups.size() >= kMaxLearnedGroups) return nullptr;
    Group ng;
    ng.group_id = id;
    ng.group_name = fmt::format("群{}", id);
    s.groups.push_back(std::move(ng));
    g = &s.groups.back();
  }
  if (!g->member(a.selfId)) addBotToGroup(s, *g, a, "admin");
  return g;
}

// joinTime applies only to a newly created member. A member already present is returned unchanged.
Member* ensureMember(Sim& s, Group& g, int64_t user, int64_t joinTime) {
  if (Member* m = g.member(user)) return m;
  if (g.members.size() >= kMaxLearnedMembers) return nullptr;
  g.members.push_back(makeMember(s, g.group_id, user, "member", joinTime));
  syncCount(g);
  return &g.members.back();
}
}  // namespace

// Folds a pushed event into the world. A message_id is remembered for any event. Events lacking
// group_id or user_id stop right after that.
void observe(Sim& s, Account& a, const OJson& e) {
  if (!e.is_object()) return;
  const std::string post = textField(e, "post_type");
  const int64_t group = idField(e, "group_id");
  const int64_t user = idField(e, "user_id");
  if (auto mid = e.find("message_id"); mid != e.end() && mid->is_number_integer())
    s.rememberMessage(mid->get<int64_t>());
  if (group == 0 || user == 0) return;
  if (post == "message" && textField(e, "message_type") == "group") {
    Group* g = ensureGroup(s, a, group);
    Member* m = g ? ensureMember(s, *g, user, unixNow() - 30 * kDay) : nullptr;
    if (!m) return;
    // Uses the event's own time when it has a non-zero one.
    m->last_sent_time = idField(e, "time") ? idField(e, "time") : unixNow();
    if (auto it = e.find("sender"); it != e.end() && it->is_object()) {
      // An empty role or nickname keeps the old value. card and title are overwritten whenever the
      // key is present, even with a non-string value, which reads as "".
      if (auto r = textField(*it, "role"); !r.empty()) m->role = r;
      if (it->contains("card")) m->card = textField(*it, "card");
      if (auto n = textField(*it, "nickname"); !n.empty()) m->nickname = n;
      if (it->contains("title")) m->title = textField(*it, "title");
    }
  } else if (post == "notice" && textField(e, "notice_type") == "group_increase") {
    Group* g = ensureGroup(s, a, group);
    // join_time is reset to now even for a member already known.
    if (Member* m = g ? ensureMember(s, *g, user, unixNow()) : nullptr) m->join_time = unixNow();
  } else if (post == "notice" && textField(e, "notice_type") == "group_decrease") {
    // A leave for an unknown group changes nothing, and no group is created for it.
    if (Group* g = s.group(group)) {
      std::erase_if(g->members, [&](const Member& m) { return m.user_id.value == user; });
      syncCount(*g);
    }
  } else if (post == "request" && textField(e, "request_type") == "group") {
    ensureGroup(s, a, group);
    const std::string flag = textField(e, "flag");
    // A repeated flag is ignored, so the first request stays and requestOrder holds no duplicate.
    if (flag.empty() || s.requests.contains(flag)) return;
    s.requests[flag] = JoinRequest{flag, group, user, textField(e, "comment"), unixNow()};
    s.requestOrder.push_back(flag);
    // Evicts the oldest requests first until at most kMaxRequests remain.
    while (s.requestOrder.size() > kMaxRequests) {
      s.requests.erase(s.requestOrder.front());
      s.requestOrder.pop_front();
    }
  }
}

// ---- actions ----

Outcome runAction(Sim& s, Account& a, const std::string& action, const OJson& params) {
  // Dispatches on the action name. Anything unmatched falls through to retcode 1404 at the end.
  const OJson& p = params;
  const int64_t now = unixNow();

  if (action == "get_login_info") return okData({{"user_id", a.selfId}, {"nickname", a.nickname}});
  if (action == "get_status") return okData({{"online", true}, {"good", true}, {"stat", OJson::object()}});
  if (action == "get_version_info")
    return okData({{"app_name", "onebot-sim"}, {"app_version", "1.0.0"}, {"protocol_version", "v11"}});

  if (action == "send_group_msg") {
    int64_t gid = 0;
    if (auto e = readId(p, "group_id", gid)) return *e;
    if (auto e = readMessage(p)) return *e;
    Group* g = nullptr;
    auto me = botIn(s, a, gid, &g);
    if (auto* o = std::get_if<Outcome>(&me)) return *o;
    const Member* m = std::get<Member*>(me);
    // A shut_up_timestamp of 0, or any time already past, means the account may speak.
    if (m->shut_up_timestamp > now) return failed(fmt::format("账号在群 {} 中被禁言", gid));
    // During a whole-group mute, the owner and admins may still send.
    if (g->group_all_shut && !manages(m->role)) return failed(fmt::format("群 {} 正在全员禁言", gid));
    // Only a new id is returned. No message event is produced for a send.
    const int64_t id = s.newMessageId();
    return okData({{"message_id", id}});
  }

  // Only the parameters are checked. Friendship with the user is not required.
  if (action == "send_private_msg") {
    int64_t uid = 0;
    if (auto e = readId(p, "user_id", uid)) return *e;
    if (auto e = readMessage(p)) return *e;
    return okData({{"message_id", s.newMessageId()}});
  }

  if (action == "delete_msg") {
    int64_t mid = 0;
    if (auto e = readId(p, "message_id", mid)) return *e;
    // Each remembered id can be deleted once. A second delete of the same id fails.
    if (!s.messages.erase(mid)) return failed(fmt::format("消息 {} 不存在或已撤回", mid));
    return okData(nullptr);
  }

  // The three actions share a prelude: both ids, the account in the group, and the target in the
  // group, checked in that order.
  if (action == "set_group_ban" || action == "set_group_kick" || action == "set_group_card") {
    int64_t gid = 0, uid = 0;
    if (auto e = readId(p, "group_id", gid)) return *e;
    if (auto e = readId(p, "user_id", uid)) return *e;
    Group* g = nullptr;
    auto meV = botIn(s, a, gid, &g);
    if (auto* o = std::get_if<Outcome>(&meV)) return *o;
    // A copy, so it stays readable after g->members is changed below.
    const Member me = *std::get<Member*>(meV);
    Member* target = g->member(uid);
    if (!target) return failed(fmt::format("{} 不在群 {} 中", uid, gid));

    if (action == "set_group_card") {
      std::string card;
      if (auto e = readText(p, "card", card, false)) return *e;
      // Changing its own card needs no rights. A missing card parameter sets an empty card.
      if (uid != a.selfId)
        if (auto e = mayActOn(me, *target)) return *e;
      target->card = card;
      return okData(nullptr);
    }
    // Ban and kick both refuse to target the account itself.
    if (uid == a.selfId) return failed("不能对自己操作");
    if (auto e = mayActOn(me, *target)) return *e;

    if (action == "set_group_ban") {
      // Defaults to 1800 seconds. A duration of 0 lifts the mute. For example, 600 sets the mute
      // to end at now + 600.
      int64_t duration = 30 * 60;
      if (auto e = readId(p, "duration", duration, false)) return *e;
      if (duration < 0) return badParam("参数错误：duration 不能为负");
      if (duration > 30 * kDay) return failed("禁言时长不能超过 30 天");
      target->shut_up_timestamp = duration ? now + duration : 0;
      return okData(nullptr);
    }
    bool reject = false;
    // A malformed value fails the call before anyone is removed.
    if (auto e = readBool(p, "reject_add_request", reject)) return *e;
    std::erase_if(g->members, [&](const Member& m) { return m.user_id.value == uid; });
    syncCount(*g);
    Outcome o = okData(nullptr);
    // Runs after the removal, so a kicked simulated account gets no notice. operator_id is the
    // acting account.
    for (Account* other : accountsIn(s, gid))
      o.events.emplace_back(other, noticeEvent(*other, "group_decrease", "kick", gid, uid, a.selfId));
    return o;
  }

  if (action == "set_group_whole_ban") {
    int64_t gid = 0;
    // Defaults to true, so false must be given explicitly to lift the mute.
    bool enable = true;
    if (auto e = readId(p, "group_id", gid)) return *e;
    if (auto e = readBool(p, "enable", enable)) return *e;
    Group* g = nullptr;
    auto me = botIn(s, a, gid, &g);
    if (auto* o = std::get_if<Outcome>(&me)) return *o;
    if (!manages(std::get<Member*>(me)->role)) return failed("权限不足：账号不是群主或管理员");
    g->group_all_shut = enable ? 1 : 0;
    return okData(nullptr);
  }

  if (action == "set_group_add_request") {
    std::string flag;
    bool approve = true;
    std::string reason;
    if (auto e = readText(p, "flag", flag, true)) return *e;
    if (auto e = readBool(p, "approve", approve)) return *e;
    if (auto e = readText(p, "reason", reason, false)) return *e;
    auto it = s.requests.find(flag);
    if (it == s.requests.end()) return failed("加群请求不存在或已处理");
    // A copy, because the map entry is erased below and the request is still needed after that.
    const JoinRequest req = it->second;
    auto me = botIn(s, a, req.group);
    if (auto* o = std::get_if<Outcome>(&me)) return *o;
    if (!manages(std::get<Member*>(me)->role)) return failed("权限不足：账号不是群主或管理员");
    // The request is consumed whether it is approved or rejected, so a second call with the same
    // flag fails.
    s.requests.erase(it);
    std::erase(s.requestOrder, flag);
    Outcome o = okData(nullptr);
    if (approve) {
      Group* g = s.group(req.group);
      // Approving someone already in the group adds no duplicate entry, but the increase notice is
      // still sent.
      if (g && !g->member(req.user)) {
        g->members.push_back(makeMember(s, req.group, req.user, "member", now));
        syncCount(*g);
      }
      for (Account* other : accountsIn(s, req.group))
        o.events.emplace_back(other, noticeEvent(*other, "group_increase", "approve", req.group, req.user, a.selfId));
    }
    return o;
  }

  if (action == "get_stranger_info") {
    int64_t uid = 0;
    if (auto e = readId(p, "user_id", uid)) return *e;
    const Person& per = s.person(uid);
    OJson d;
    d["user_id"] = uid;
    // Derived from the id alone: "u_" followed by 16 hex digits and then 6 more, the same for
    // every seed.
    d["uid"] = fmt::format("u_{:016x}{:06x}", mix(static_cast<uint64_t>(uid)), mix(static_cast<uint64_t>(uid) + 1) & 0xffffff);
    d["uin"] = std::to_string(uid);
    d["nickname"] = per.nickname;
    d["age"] = per.age;
    d["qid"] = "";
    d["qqLevel"] = per.qqLevel;
    d["sex"] = per.sex;
    d["long_nick"] = per.long_nick;
    d["reg_time"] = per.reg_time;
    d["is_vip"] = false;
    d["is_years_vip"] = false;
    d["vip_level"] = 0;
    d["remark"] = "";
    d["status"] = 10;
    d["login_days"] = per.login_days;
    return okData(std::move(d));
  }

  if (action == "get_group_info") {
    int64_t gid = 0;
    if (auto e = readId(p, "group_id", gid)) return *e;
    Group* g = nullptr;
    auto me = botIn(s, a, gid, &g);
    if (auto* o = std::get_if<Outcome>(&me)) return *o;
    // Works only for groups the account is in. encodeGroup refreshes member_count first.
    return okData(encodeGroup(*g));
  }

  if (action == "get_group_member_info") {
    int64_t gid = 0, uid = 0;
    if (auto e = readId(p, "group_id", gid)) return *e;
    if (auto e = readId(p, "user_id", uid)) return *e;
    Group* g = nullptr;
    auto me = botIn(s, a, gid, &g);
    if (auto* o = std::get_if<Outcome>(&me)) return *o;
    const Member* m = g->member(uid);
    if (!m) return failed(fmt::format("{} 不在群 {} 中", uid, gid));
    return okData(vt::json::encode(*m));
  }

  if (action == "get_group_list") {
    OJson list = OJson::array();
    for (Group* g : groupsOf(s, a)) list.push_back(encodeGroup(*g));
    return okData(std::move(list));
  }

  if (action == "get_group_member_list") {
    int64_t gid = 0;
    if (auto e = readId(p, "group_id", gid)) return *e;
    Group* g = nullptr;
    auto me = botIn(s, a, gid, &g);
    if (auto* o = std::get_if<Outcome>(&me)) return *o;
    return okData(vt::json::encode(g->members));
  }

  if (action == "get_friend_list") return okData(vt::json::encode(a.friends));

  if (action == "upload_group_file") {
    int64_t gid = 0;
    std::string file, name;
    if (auto e = readId(p, "group_id", gid)) return *e;
    if (auto e = readText(p, "file", file, true)) return *e;
    if (auto e = readText(p, "name", name, true)) return *e;
    auto me = botIn(s, a, gid);
    if (auto* o = std::get_if<Outcome>(&me)) return *o;
    // Like NapCat, local sources are read from this machine's disk.
    const bool remote = vt::text::hasPrefix(file, "base64://") || vt::text::hasPrefix(file, "http://") ||
                        vt::text::hasPrefix(file, "https://");
    if (!remote) {
      std::string path = file;
      if (vt::text::hasPrefix(path, "file://")) path = path.substr(7);
      std::error_code ec;
      if (path.empty() || !std::filesystem::is_regular_file(path, ec))
        return failed(fmt::format("文件不存在：{}", file));
    } else if (file == "base64://") {
      return badParam("参数错误：file 为空");
    }
    // Each upload gets a fresh random id, so two uploads of the same file get different ids.
    return okData({{"file_id", "/" + hexId(s.rng)}});
  }

  if (action == "_send_group_notice") {
    int64_t gid = 0;
    std::string content;
    if (auto e = readId(p, "group_id", gid)) return *e;
    if (auto e = readText(p, "content", content, true)) return *e;
    // An empty content is a parameter error, checked before membership and rights.
    if (content.empty()) return badParam("参数错误：content 为空");
    auto me = botIn(s, a, gid);
    if (auto* o = std::get_if<Outcome>(&me)) return *o;
    if (!manages(std::get<Member*>(me)->role)) return failed("权限不足：账号不是群主或管理员");
    // Nothing is stored, so a sent notice cannot be read back.
    return okData(nullptr);
  }

  Outcome o;
  o.ok = false;
  o.retcode = 1404;
  o.message = fmt::format("不支持的动作：{}", action);
  o.data = nullptr;
  return o;
}

}  // namespace sim
