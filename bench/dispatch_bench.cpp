// Group messages per second through onEvent, in-process on one thread, with a
// heavy settings document: 500 keyword rules (contains, exact, regex), the
// anti-spam, advertisement and card rules, and lead capture with 100 keywords.
// OneBot actions are answered at once by a fake peer. Prints the figure beside
// its budget.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "automation/dispatch.hpp"
#include "core/log.hpp"
#include "core/token.hpp"
#include "guard/state.hpp"
#include "heavy_settings.hpp"
#include "onebot/account.hpp"
#include "settings/global.hpp"
#include "settings/settings.hpp"

namespace vt::bench::dispatch_bench {

using namespace vt;
using onebot::Account;
using onebot::Frame;
namespace asio = boost::asio;

namespace {

constexpr double kBudget = 50000;  // messages per second, at least

std::vector<Frame> messages(std::size_t n) {
  const std::vector<std::string> texts = {
      "大家早上好，今天天气不错",
      "[CQ:image,file=abc.jpg]",
      "这个活动什么时候开始？[CQ:face,id=14]",
      "[CQ:at,qq=123456] 收到，谢谢",
      "看看这个 https://example.com/item/123",
      "有没有人一起拼单，满减很划算",
      "关键词18 是什么意思",  // these three hit a rule in the middle of the list
      "报价 20号 多少",
      "哈哈哈哈哈哈哈哈",
      "群主辛苦了，明天见",
      "今天的直播几点开始呀，我怕错过了，提前问一下大家",
      "问题4怎么办",
  };
  std::mt19937 rng(7);
  std::vector<Frame> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Frame f;
    f.post_type = "message";
    f.message_type = "group";
    f.group_id = 700000 + static_cast<int64_t>(rng() % 10);
    f.user_id = 300000 + static_cast<int64_t>(rng() % 5000);
    f.message_id = static_cast<int64_t>(i + 1);
    f.raw_message = texts[rng() % texts.size()];
    f.sender.role = rng() % 50 == 0 ? "admin" : "member";
    f.sender.nickname = "用户" + std::to_string(f.user_id.value);
    f.sender.card = rng() % 20 == 0 ? "" : "上海-" + f.sender.nickname;
    out.push_back(std::move(f));
  }
  return out;
}

double run(automation::accountAuto& feat, asio::io_context& io, const std::vector<Frame>& frames) {
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const auto& f : frames) co_await automation::onEvent(feat, f);
      },
      asio::detached);
  io.run();
  io.restart();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int benchMain(int, char**) {
  const auto dir = std::filesystem::temp_directory_path() / ("vt-dispatch-bench-" + randToken(6));
  std::filesystem::create_directories(dir);
  asio::io_context io;
  auto acc = onebot::newAccount({io.get_executor(), dir, nullptr}, "bench", "压测", "ws://127.0.0.1:9", "");
  {
    std::lock_guard lock(acc->mu);
    std::vector<int64_t> groups;
    for (int64_t g = 0; g < 10; ++g) groups.push_back(700000 + g);
    acc->settings = std::make_shared<const Settings>(bench::heavySettings(groups));
    acc->selfID = 10001;
  }
  // Every OneBot action is answered at once.
  acc->callHook = [](Account&, std::string, json::OJson, Duration) -> asio::awaitable<Result<json::OJson>> {
    co_return json::OJson();
  };
  globalStore global;
  global.path = dir / "global.json";
  automation::accountAuto feat;
  feat.guard = guard::newAccountState(acc, global, dir);
  const auto warm = messages(20000);
  run(feat, io, warm);
  const std::size_t n = 200000;
  const auto frames = messages(n);
  const double secs = run(feat, io, frames);
  const double rate = static_cast<double>(n) / secs;
  std::printf("dispatch_bench: %zu group messages through onEvent, one thread, 500 rules, guard, card rule and 100 lead keywords\n", n);
  std::printf("  %.0f messages/s (%.2f µs each)  budget >= %.0f messages/s  %s\n", rate, secs * 1e6 / static_cast<double>(n),
              kBudget, rate >= kBudget ? "OK" : "BELOW BUDGET");

  // A hostile 1 MiB message with the same document: bounded, linear work.
  std::string huge;
  while (huge.size() < (1u << 20)) huge += "[CQ:at,[CQ:face,id=1 https://example.com/a 哈哈";
  Frame big = frames.front();
  big.raw_message = huge;
  const double bigSecs = run(feat, io, {big});
  std::printf("  one 1 MiB message of unterminated codes and allowed links: %.1f ms (no budget; linear in its size)\n",
              bigSecs * 1e3);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace vt::bench::dispatch_bench
