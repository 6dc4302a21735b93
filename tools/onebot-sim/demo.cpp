// Demo world: a few groups that keep chatting at a modest pace, with members
// joining and leaving, join requests with comments, links and pictures now
// and then. Seeded, so the same seed tells the same story; group sizes and
// pending requests stay within bounds however long it runs.
#include <array>

#include <fmt/format.h>

#include "core/log.hpp"
#include "sim.hpp"

namespace sim {

namespace {

// join and leave keep group sizes between these bounds. A join into a group already at kMaxMembers
// turns into a leave, and a leave from a group at kMinMembers turns into a join, so neither ends
// up calling the other back.
constexpr size_t kMinMembers = 12;
constexpr size_t kMaxMembers = 45;
// Cap on the join requests of one group held in s.requests. joinRequest drops that group's
// earliest queued requests before it adds a new one.
constexpr size_t kMaxPendingPerGroup = 8;

// Per-group script: id is matched against a group's group_id to choose what it talks about.
// buildDemoWorld creates one group per entry, in this order.
struct Topic {
  int64_t id;
  const char* name;
  std::vector<const char*> lines;
};

// Built on first call and kept as a function-local static, so pointers into it taken in run stay
// valid.
const std::vector<Topic>& topics() {
  static const std::vector<Topic> t = {
      {712340001,
       "宝妈育儿交流群",
       {"宝宝晚上总是闹觉怎么办，求支招", "推荐一款不红屁屁的纸尿裤", "辅食一般几个月开始加比较好？",
        "我家娃今天第一次叫妈妈了😭", "有没有靠谱的早教班推荐", "幼儿园报名要准备哪些材料呀",
        "疫苗本丢了可以补办吗", "孩子挑食，青菜一口不吃，愁死了", "周末带娃去科技馆，人超多"}},
      {712340002,
       "瑜伽打卡·每日一练",
       {"今日打卡✅ 拜日式 5 组", "打卡第 21 天，坚持就是胜利！", "肩颈好僵硬，有推荐的体式吗",
        "晚上练完睡得特别香", "新手可以直接练流瑜伽吗？", "今天下犬式终于脚跟着地了🎉",
        "老师说呼吸比动作更重要", "膝盖有点不舒服，先休息两天"}},
      {712340003,
       "数码发烧友交流",
       {"新出的那款手机值得换吗", "降噪耳机大家都用哪款？", "笔记本散热有什么好办法",
        "这个充电头支持 65W 快充吗", "攒的机器到了，晚点晒图", "NAS 组了 4 块盘，真香",
        "机械键盘换了茶轴，打字舒服多了", "路由器放客厅，卧室信号差怎么办"}},
      {712340004,
       "本地美食探店团",
       {"周末去吃了那家新开的火锅，味道绝了", "有人知道哪家烤鱼好吃吗", "求推荐适合十个人聚餐的地方",
        "这家奶茶排队排了一小时😂", "老城区那家面馆还开着吗", "今天的探店视频发出来了，大家看看",
        "人均五十吃到撑，推荐！", "夜市新开了个烧烤摊，老板很实在"}},
  };
  return t;
}

// Phrase pools for chatLine, followup and joinRequest, each drawn from uniformly by pick.
constexpr std::array kChat = {
    "大家早上好☀",     "今天天气真不错",   "有人在吗？",       "哈哈哈哈笑死我了", "收到，谢谢群主",
    "+1",              "同问",             "这个我也想知道",   "晚上好呀各位",     "刚下班，累死了",
    "周末有什么安排吗", "群里好热闹啊",     "感谢分享！",       "mark 一下，回头看", "我来冒个泡",
    "明天见～",         "路过，看看大家在聊啥", "有道理👍",      "学到了",           "确实是这样",
    "刚看到消息，我也觉得可以", "下雨了，大家出门记得带伞", "午饭吃什么好纠结", "已经转发给朋友了",
};
constexpr std::array kQuestions = {
    "请问这个课程多少钱？", "怎么报名呀？",       "有优惠吗，想给家里人也报一个", "可以私聊一下价格吗",
    "在哪里可以买到？",     "团购价是多少啊",     "这个怎么购买，求链接",         "还有名额吗？想报名",
};
constexpr std::array kLinks = {
    "分享一个教程，讲得挺清楚 https://www.bilibili.com/video/BV1GJ411x7h7",
    "官网在这里 https://example.com/products/2024",
    "这篇文章不错 https://mp.weixin.qq.com/s/AbCdEf123456",
    "活动详情看这个 https://example.org/event?id=8848",
};
constexpr std::array kAds = {
    "【限时福利】加微信 abc12345 免费领取资料，名额有限 https://t.cn/A6xYz9",
    "兼职日结，手机就能做，有意者私聊我",
    "低价出售会员账号，需要的加 V：vip_8888",
    "[CQ:share,url=https://example.com/promo,title=免费领取大礼包,content=点击领取]",
};
// The empty entry makes some pictures go out with no caption.
constexpr std::array kImageTexts = {"", "看看我今天的成果", "给大家看个好东西", "刚拍的", "晒一下"};
constexpr std::array kReplies = {"你说得对", "我也是这么想的", "哈哈哈同感", "谢谢回复", "收到～", "好的，我试试"};
// The empty entry yields a request with no comment at all.
constexpr std::array kComments = {
    "朋友推荐来的", "想学习一下，求通过", "我是宝妈，想进群交流", "从小红书看到的", "", "加群学习，谢谢管理员",
    "真心想进群，不发广告", "同事拉我来的", "答案：看了群介绍",
};
constexpr std::array kFaces = {14, 76, 178, 179, 182, 201, 277, 305};

// Returns a uniformly drawn element; arr must not be empty, since size() is the divisor.
template <class A>
auto pick(std::mt19937_64& r, const A& arr) {
  return arr[r() % arr.size()];
}

// State of the running demo: the Sim by reference, its own generator seeded in startDemo, and the
// newcomers who still owe a first message.
struct Demo {
  Sim& s;
  std::mt19937_64 r;
  struct Followup {
    int64_t group;
    int64_t user;
  };
  // Filled by join and drained by followup, which checks each entry when it is popped.
  std::deque<Followup> followups;

  // A fraction in [0, 0.999999] with a step of one millionth.
  double unit() { return static_cast<double>(r() % 1000000) / 1000000.0; }

  // A user counts as a bot when it is one of the simulated accounts; speaker never picks one.
  static bool isBot(Sim& s, int64_t user) { return s.account(user) != nullptr; }

  // Draws a random member allowed to talk now: not a bot, not muted past the current time, and,
  // while the whole group is muted, not a plain member. Returns nullptr when nobody qualifies,
  // which every caller checks.
  Member* speaker(Group& g) {
    std::vector<Member*> can;
    const int64_t now = unixNow();
    for (auto& m : g.members) {
      if (isBot(s, m.user_id) || m.shut_up_timestamp > now) continue;
      if (g.group_all_shut && m.role == "member") continue;
      can.push_back(&m);
    }
    return can.empty() ? nullptr : can[r() % can.size()];
  }

  // The file name is 32 hex digits from two 64-bit draws, and the claimed size lies between 20000
  // and 919999 bytes.
  std::string image() {
    const std::string hex = fmt::format("{:016X}{:016X}", r(), r());
    return fmt::format("[CQ:image,file={}.jpg,sub_type=0,url=https://example.com/img/{}.jpg,file_size={}]", hex, hex,
                       20000 + r() % 900000);
  }

  // A roll of 0–99 chooses the kind of line: below 42 generic chatter, 42–67 a topic line, 68–75 a
  // question, 76–82 a picture, 83–87 a link, 88–91 a face, 92–96 an @-reply and 97–99 an advert.
  // For example, roll 70 gives a question.
  std::string chatLine(Group& g, const Member& who, const Topic& t) {
    const int roll = static_cast<int>(r() % 100);
    if (roll < 42) return pick(r, kChat);
    if (roll < 68) return t.lines[r() % t.lines.size()];
    if (roll < 76) return pick(r, kQuestions);
    if (roll < 83) return std::string(pick(r, kImageTexts)) + image();
    if (roll < 88) return pick(r, kLinks);
    if (roll < 92) return fmt::format("[CQ:face,id={}]", pick(r, kFaces)) + (r() % 2 ? "哈哈" : "");
    if (roll < 97) {
      // If no other speaker is drawn, or the draw is the same person, the line falls back to
      // generic chatter.
      const Member* other = speaker(g);
      if (other && other->user_id.value != who.user_id.value)
        return fmt::format("[CQ:at,qq={}] {}", other->user_id.value, pick(r, kReplies));
      return pick(r, kChat);
    }
    return pick(r, kAds);
  }

  // Sends one message from user to every simulated account in the group, with all copies sharing
  // one message id. Does nothing when no account is in the group.
  void say(Group& g, int64_t user, const std::string& text) {
    GroupMessageSpec spec;
    spec.group_id = g.group_id;
    spec.user_id = user;
    spec.message = text;
    const int64_t mid = s.newMessageId();
    auto accs = accountsIn(s, g.group_id);
    if (accs.empty()) return;
    // The world is updated once, through the first account, before any copy goes out. Each account
    // then gets an event built for itself.
    observe(s, *accs.front(), groupMessageEvent(s, *accs.front(), spec, mid));
    for (Account* a : accs) deliver(s, *a, groupMessageEvent(s, *a, spec, mid));
    const Member* m = g.member(user);
    // The console shows the group card when it is set, else the person's nickname.
    vt::say("", "[{}] {}：{}", g.group_name, m && !m->card.empty() ? m->card : s.person(user).nickname, text);
  }

  // Follows the same pattern as say: observe once via the first account, then deliver to all. Per
  // the header, observe is what applies the event to the world.
  void notice(Group& g, std::string_view type, std::string_view sub, int64_t user, int64_t op) {
    auto accs = accountsIn(s, g.group_id);
    if (accs.empty()) return;
    observe(s, *accs.front(), noticeEvent(*accs.front(), type, sub, g.group_id, user, op));
    for (Account* a : accs) deliver(s, *a, noticeEvent(*a, type, sub, g.group_id, user, op));
  }

  // Draws ids in [1000000000, 2999999999] until one is neither in the group nor an account.
  int64_t newcomer(Group& g) {
    for (;;) {
      const int64_t id = 1000000000 + static_cast<int64_t>(r() % 2000000000);
      if (!g.member(id) && !isBot(s, id)) return id;
    }
  }

  // Scans every pending request and counts those for this group.
  int64_t pendingIn(int64_t group) {
    int64_t n = 0;
    for (const auto& [f, req] : s.requests) n += req.group == group;
    return n;
  }

  // Sends the request only to accounts that are owner or admin of the group. When there are none,
  // nothing is sent, though the eviction below has already run.
  void joinRequest(Group& g) {
    const int64_t user = newcomer(g);
    // Old requests of this group lapse, as they do in QQ.
    while (pendingIn(g.group_id) >= static_cast<int64_t>(kMaxPendingPerGroup)) {
      // Removes the first entry in requestOrder that belongs to this group, then the count is
      // checked again.
      for (auto it = s.requestOrder.begin(); it != s.requestOrder.end(); ++it) {
        if (s.requests.at(*it).group == g.group_id) {
          s.requests.erase(*it);
          s.requestOrder.erase(it);
          break;
        }
      }
    }
    // The flag is the current milliseconds followed by a four-digit counter; for example, nextFlag
    // 12345 appends "2345".
    const std::string flag = fmt::format("{}{:04}", unixMillis(), s.nextFlag++ % 10000);
    const std::string answer = pick(r, kComments);
    // The question-and-answer text is used only when there is an answer; an empty pick leaves the
    // comment empty.
    const std::string comment = answer.empty() ? "" : fmt::format("问题：你是怎么知道本群的？\n答案：{}", answer);
    std::vector<Account*> to;
    for (Account* a : accountsIn(s, g.group_id)) {
      const Member* m = g.member(a->selfId);
      if (m->role == "owner" || m->role == "admin") to.push_back(a);
    }
    if (to.empty()) return;
    observe(s, *to.front(), joinRequestEvent(*to.front(), g.group_id, user, comment, flag));
    for (Account* a : to) deliver(s, *a, joinRequestEvent(*a, g.group_id, user, comment, flag));
    vt::say("", "[{}] {}（{}）申请入群：{}", g.group_name, s.person(user).nickname, user, answer.empty() ? "（无验证信息）" : answer);
  }

  void join(Group& g) {
    // Without an invite, the join is announced as approved by a random non-bot admin or owner, or
    // by operator 0 when there is none.
    if (g.members.size() >= kMaxMembers) return leave(g);
    const int64_t user = newcomer(g);
    std::vector<const Member*> admins;
    for (const auto& m : g.members)
      if (m.role != "member" && !isBot(s, m.user_id)) admins.push_back(&m);
    // One time in three, when the group has members, the join is an invite by any member, bots
    // included.
    const bool invited = r() % 3 == 0 && !g.members.empty();
    const int64_t op = invited ? g.members[r() % g.members.size()].user_id.value
                               : (admins.empty() ? 0 : admins[r() % admins.size()]->user_id.value);
    notice(g, "group_increase", invited ? "invite" : "approve", user, op);
    vt::say("", "[{}] {}（{}）入群", g.group_name, s.person(user).nickname, user);
    // Four newcomers in ten are queued for a first message.
    if (r() % 10 < 4) followups.push_back({g.group_id, user});
  }

  void leave(Group& g) {
    // Only plain members who are not bots can leave; if there are none, nothing happens.
    if (g.members.size() <= kMinMembers) return join(g);
    std::vector<const Member*> plain;
    for (const auto& m : g.members)
      if (m.role == "member" && !isBot(s, m.user_id)) plain.push_back(&m);
    if (plain.empty()) return;
    const int64_t user = plain[r() % plain.size()]->user_id;
    vt::say("", "[{}] {} 退群", g.group_name, s.person(user).nickname);
    // A voluntary leave names the leaver as its own operator.
    notice(g, "group_decrease", "leave", user, user);
  }

  // A newcomer's first words: half the time a link or an advertisement.
  bool followup() {
    // Stale entries, whose group is gone or whose user has since left, are dropped and the next is
    // tried. Returns false only once the queue is empty.
    while (!followups.empty()) {
      const Followup f = followups.front();
      followups.pop_front();
      Group* g = s.group(f.group);
      if (!g || !g->member(f.user)) continue;
      // Roll 0 sends an advert, 1 a link, and 2 or 3 the greeting.
      const int roll = static_cast<int>(r() % 4);
      say(*g, f.user, roll == 0 ? std::string(pick(r, kAds)) : roll == 1 ? pick(r, kLinks) : "大家好，新人报到🙋");
      return true;
    }
    return false;
  }

  // Sleeps ms milliseconds, truncated. as_tuple keeps a cancelled or failed wait from throwing.
  asio::awaitable<void> pause(double ms) {
    asio::steady_timer t(s.io, std::chrono::milliseconds(static_cast<int64_t>(ms)));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> run() {
    // The mean is never under 200 ms, and each wait is drawn from 40% to 160% of it; for example,
    // 3000 gives 1200 to 4800 ms.
    const double mean = std::max(200, s.opt.demoIntervalMs);
    for (;;) {
      co_await pause(mean * (0.4 + unit() * 1.2));
      // Only groups that someone is watching move, so nothing happens unseen.
      std::vector<Group*> live;
      for (auto& g : s.groups)
        for (Account* a : accountsIn(s, g.group_id))
          if (s.openConns(*a) > 0) {
            live.push_back(&g);
            break;
          }
      if (live.empty()) continue;
      Group& g = *live[r() % live.size()];
      // A group whose id has no topic entry falls back to the first topic.
      const Topic* topic = &topics().front();
      for (const auto& t : topics())
        if (t.id == g.group_id.value) topic = &t;

      // With newcomers queued, half the ticks try a followup first. If only stale entries were
      // found, the tick goes on to a normal event.
      if (!followups.empty() && r() % 2 == 0 && followup()) continue;
      // Roll 0–67 chat, 68–75 join request, 76–83 join, 84–89 leave, 90–99 a three-line exchange.
      const int roll = static_cast<int>(r() % 100);
      if (roll < 68) {
        if (Member* m = speaker(g)) say(g, m->user_id, chatLine(g, *m, *topic));
      } else if (roll < 76) {
        joinRequest(g);
      } else if (roll < 84) {
        join(g);
      } else if (roll < 90) {
        leave(g);
      } else {
        // A short exchange.
        Member* a = speaker(g);
        // a and b are drawn independently and may be the same member.
        Member* b = speaker(g);
        if (!a || !b) continue;
        // Ids are copied because member pointers need not stay valid across the pauses. Each later
        // line is sent only if its speaker is still in the group.
        const int64_t ua = a->user_id, ub = b->user_id;
        say(g, ua, pick(r, kQuestions));
        co_await pause(600 + unit() * 900);
        if (g.member(ub)) say(g, ub, fmt::format("[CQ:at,qq={}] {}", ua, "私聊你了，看一下"));
        co_await pause(600 + unit() * 900);
        if (g.member(ua)) say(g, ua, "好的，谢谢🙏");
      }
    }
  }
};

}  // namespace

void buildDemoWorld(Sim& s) {
  // Seeded differently from startDemo's generator, so building the world and running the demo draw
  // from separate streams.
  std::mt19937_64 r(s.opt.seed * 7919 + 17);
  const int64_t now = unixNow();
  const size_t n = s.accounts.size();
  // Who is in which group: account 0 owns the first two, account 1 the last two;
  // the first and the last group have every account in them.
  for (size_t gi = 0; gi < topics().size(); ++gi) {
    const Topic& t = topics()[gi];
    Group g;
    g.group_id = t.id;
    g.group_name = t.name;
    // Even-indexed groups allow 500 members, odd ones 200.
    g.max_member_count = gi % 2 ? 200 : 500;
    const size_t owner = n > 1 && gi >= 2 ? 1 : 0;
    for (size_t ai = 0; ai < n; ++ai) {
      // Accounts from index 2 on also sit, as admins, in groups where ai + gi is even. For
      // example, account 2 is in groups 0, 2 and 3, and account 3 in 0, 1 and 3.
      const bool inGroup = gi == 0 || gi == 3 || ai == owner || (ai >= 2 && (ai + gi) % 2 == 0);
      if (inGroup) addBotToGroup(s, g, *s.accounts[ai], ai == owner ? "owner" : "admin");
    }
    // Each group gets 18 to 29 ordinary members; the first two drawn are admins.
    const size_t people = 18 + r() % 12;
    for (size_t k = 0; k < people; ++k) {
      int64_t id = 0;
      do {
        // Ids come from [100000000, 3099999999] and are redrawn until unused in the group.
        id = 100000000 + static_cast<int64_t>(r() % 3000000000ULL);
      } while (g.member(id));
      // Join times lie 1 to 900 days in the past.
      const int64_t joined = now - static_cast<int64_t>(1 + r() % 900) * kDay;
      g.members.push_back(makeMember(s, t.id, id, k < 2 ? "admin" : "member", joined));
    }
    // Set once bots and members are all in.
    g.member_count = static_cast<int64_t>(g.members.size());
    s.groups.push_back(std::move(g));
  }
  for (auto& a : s.accounts) {
    for (Group* g : groupsOf(s, *a)) {
      for (const auto& m : g->members) {
        // For each account, non-bot members of its groups become friends with a chance of one in
        // four, until the account has 8 friends.
        if (s.account(m.user_id) || a->friends.size() >= 8 || r() % 4) continue;
        const Person& p = s.person(m.user_id);
        Friend f;
        f.user_id = p.user_id;
        f.nickname = p.nickname;
        // Half of the friends get a remark built from their nickname.
        f.remark = r() % 2 ? fmt::format("客户-{}", p.nickname) : "";
        f.sex = p.sex;
        f.age = p.age;
        f.level = p.qqLevel;
        f.birthday_year = 1975 + static_cast<int64_t>(r() % 30);
        f.birthday_month = 1 + static_cast<int64_t>(r() % 12);
        // Days stop at 28, so every month gets a valid date.
        f.birthday_day = 1 + static_cast<int64_t>(r() % 28);
        a->friends.push_back(std::move(f));
      }
    }
  }
}

namespace {
// Holds the Demo by shared_ptr, so it lives as long as the coroutine after startDemo has returned.
asio::awaitable<void> runDemo(std::shared_ptr<Demo> d) { co_await d->run(); }
}  // namespace

void startDemo(Sim& s) {
  // The demo generator uses the plain seed, so which events are drawn depends only on the seed and
  // on which groups are being watched.
  asio::co_spawn(s.io, runDemo(std::make_shared<Demo>(Demo{s, std::mt19937_64(s.opt.seed), {}})), asio::detached);
}

}  // namespace sim
