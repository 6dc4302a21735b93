// onebot-sim: serves OneBot 11 forward WebSockets for simulated QQ accounts,
// with a loopback control API. See README.md beside this file.
#include <csignal>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "core/log.hpp"
#include "sim.hpp"

namespace {

// Printed to stdout for --help and to stderr after any usage error.
constexpr const char* kUsage = R"(用法：onebot-sim [选项]
  --account QQ[:昵称[:端口[:令牌]]]  模拟一个 QQ 账号（可重复；缺省为一个账号 10001，演示模式两个）
  --host 地址           WebSocket 监听地址（默认 127.0.0.1）
  --port 端口           第一个账号的 WebSocket 端口，其余账号依次加一；0 为系统分配（默认）
  --token 令牌          未单独指定令牌的账号使用的 access token（默认无）
  --control 端口        控制接口端口，只监听 127.0.0.1；0 为系统分配（默认）
  --demo                演示模式：几个热闹的群，定时产生聊天、入群、退群和加群申请
  --demo-interval 毫秒  演示模式两次事件之间的平均间隔（默认 3000）
  --seed 数字           随机种子（默认 1）；同一种子得到同样的世界和演示过程
  --heartbeat 毫秒      心跳元事件的间隔（默认 30000，0 为不发送）
  --verbose             记录收到的每个动作
就绪后打印一行：onebot-sim 就绪 {JSON}，其中有控制接口端口和每个账号的端口。
)";

// port -1 means none was given, and hasToken tells an explicitly empty token apart from no token
// at all.
struct AccountArg {
  int64_t selfId = 0;
  std::string nickname;
  int port = -1;
  std::string token;
  bool hasToken = false;
};

// Prints the message and the usage text, then exits with status 2.
[[noreturn]] void usageError(const std::string& msg) {
  std::cerr << "onebot-sim：" << msg << "\n\n" << kUsage;
  std::exit(2);
}

// Accepts text only when stoll consumes all of it and the value lies in [lo, hi]. For example,
// "80x" fails because only two characters are used, and conversion exceptions fall through to the
// same usage error.
int64_t number(const std::string& text, const std::string& what, int64_t lo, int64_t hi) {
  try {
    size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used == text.size() && v >= lo && v <= hi) return v;
  } catch (const std::exception&) {
  }
  usageError(fmt::format("{} 无效：{}", what, text));
}

// Splits on at most three colons, so the token keeps any further ones: "10001:Bob:6700:a:b" gives
// token "a:b". An empty port field leaves port at -1.
AccountArg parseAccount(const std::string& spec) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t colon = spec.find(':', start);
    if (colon == std::string::npos) break;
    parts.push_back(spec.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(spec.substr(start));
  AccountArg a;
  // QQ numbers must lie between 10000 and 99999999999.
  a.selfId = number(parts[0], "QQ 号", 10000, 99999999999);
  if (parts.size() > 1) a.nickname = parts[1];
  if (parts.size() > 2 && !parts[2].empty()) a.port = static_cast<int>(number(parts[2], "端口", 0, 65535));
  if (parts.size() > 3) {
    a.token = parts[3];
    a.hasToken = true;
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  sim::Options opt;
  std::vector<AccountArg> accs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument as this option's value, or fails when none is left.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(arg + " 缺少参数");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--account") {
      accs.push_back(parseAccount(value()));
    } else if (arg == "--host") {
      opt.host = value();
    } else if (arg == "--port") {
      opt.basePort = static_cast<int>(number(value(), "端口", 0, 65535));
    } else if (arg == "--token") {
      opt.token = value();
    } else if (arg == "--control") {
      opt.controlPort = static_cast<int>(number(value(), "控制端口", 0, 65535));
    } else if (arg == "--demo") {
      opt.demo = true;
    } else if (arg == "--demo-interval") {
      opt.demoIntervalMs = static_cast<int>(number(value(), "演示间隔", 200, 3600000));
    } else if (arg == "--seed") {
      opt.seed = static_cast<uint64_t>(number(value(), "随机种子", 0, INT64_MAX));
    } else if (arg == "--heartbeat") {
      opt.heartbeatMs = static_cast<int>(number(value(), "心跳间隔", 0, 3600000));
    } else if (arg == "--verbose") {
      opt.verbose = true;
    } else {
      usageError("未知选项 " + arg);
    }
  }
  // With no --account given, demo mode gets two accounts and otherwise there is one.
  if (accs.empty()) {
    if (opt.demo) {
      accs.push_back({2854001001, "运营小助手", -1, {}, false});
      accs.push_back({2854001002, "客服小美", -1, {}, false});
    } else {
      accs.push_back({10001, "测试账号", -1, {}, false});
    }
  }

  sim::asio::io_context io;
  sim::Sim s(io, opt);
  for (size_t i = 0; i < accs.size(); ++i) {
    const auto& def = accs[i];
    // Checked before the account is added, so each id is compared with every earlier one.
    if (s.account(def.selfId)) usageError(fmt::format("账号 {} 重复", def.selfId));
    auto a = std::make_unique<sim::Account>();
    a->selfId = def.selfId;
    a->nickname = def.nickname.empty() ? fmt::format("账号{}", def.selfId) : def.nickname;
    a->token = def.hasToken ? def.token : opt.token;
    a->host = opt.host;
    // An account's own port wins; otherwise it is the base port plus its index, e.g. base 6700
    // gives 6700, 6701. A base of 0 gives port 0, which lets the system choose, and the real port
    // is read back from the acceptor.
    const int port = def.port >= 0 ? def.port : (opt.basePort ? opt.basePort + static_cast<int>(i) : 0);
    try {
      auto addr = sim::asio::ip::make_address(opt.host);
      a->acceptor = std::make_unique<sim::tcp::acceptor>(io, sim::tcp::endpoint(addr, static_cast<uint16_t>(port)));
      a->port = a->acceptor->local_endpoint().port();
    } catch (const std::exception& e) {
      // Failing to bind any account exits with status 1 before anything is served.
      std::cerr << fmt::format("onebot-sim：账号 {} 无法监听 {}:{}：{}\n", def.selfId, opt.host, port, e.what());
      return 1;
    }
    s.accounts.push_back(std::move(a));
  }

  // The control API binds to loopback only; port 0 lets the system choose.
  sim::tcp::acceptor control(io);
  try {
    control = sim::tcp::acceptor(
        io, sim::tcp::endpoint(sim::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(opt.controlPort)));
  } catch (const std::exception& e) {
    std::cerr << fmt::format("onebot-sim：控制接口无法监听 127.0.0.1:{}：{}\n", opt.controlPort, e.what());
    return 1;
  }
  const int controlPort = control.local_endpoint().port();

  // The world is built after every account exists and before any listener or the demo starts.
  sim::buildWorld(s);
  for (auto& a : s.accounts) sim::startListener(s, *a);
  sim::startControl(s, std::move(control));
  if (opt.demo) sim::startDemo(s);

  sim::asio::signal_set signals(io, SIGINT, SIGTERM);
  // On SIGINT or SIGTERM, closes each listener, drops its connections without a graceful close and
  // stops the loop. An error code, as on cancellation, does nothing.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    for (auto& a : s.accounts) {
      boost::system::error_code ignored;
      a->acceptor->close(ignored);
      sim::dropConnections(s, *a, false);
    }
    io.stop();
  });

  sim::OJson ready;
  ready["control"] = controlPort;
  ready["accounts"] = sim::OJson::array();
  for (auto& a : s.accounts) {
    const std::string host = opt.host == "0.0.0.0" || opt.host == "::" ? "127.0.0.1" : opt.host;
    ready["accounts"].push_back({{"self_id", a->selfId},
                                 {"nickname", a->nickname},
                                 {"port", a->port},
                                 {"url", fmt::format("ws://{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, a->port)}});
  }
  std::fputs(("onebot-sim 就绪 " + sim::dumpJSON(ready) + "\n").c_str(), stdout);
  // Flushed at once because stdout can be block-buffered when piped, and a reader would otherwise
  // wait for the ready line.
  std::fflush(stdout);

  // Runs until the signal handler stops the loop.
  io.run();
  return 0;
}
