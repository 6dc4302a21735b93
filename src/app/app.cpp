#include "app/app.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/save_leftovers.hpp"
#include "core/text.hpp"
#include "core/timer.hpp"
#include "core/token.hpp"
#include "guard/activity.hpp"
#include "guard/offline_alert.hpp"
#include "guard/state.hpp"
#include "messaging/media.hpp"
#include "messaging/scheduler.hpp"
#include "onebot/account.hpp"
#include "panel/server.hpp"
#include "platform/args.hpp"
#include "platform/platform.hpp"
#include "platform/memory.hpp"
#include "shell/shell.hpp"

namespace vt {

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (const auto& a : args) {
    const std::string lower = text::toLower(a);
    if (lower == "/background" || lower == "-background" || lower == "--background") cl.background = true;
    else if (lower == "/restarted") cl.restarted = true;
    // An empty key would let "/go" without one open a session: a random key is made instead.
    else if (text::hasPrefix(a, "/key=") && a.size() > 5) cl.key = a.substr(5);
  }
  return cl;
}

bool isBuildTree(const std::filesystem::path& exeDir) {
  std::error_code ec;
  for (auto dir = exeDir; !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return true;
    if (dir == dir.parent_path()) break;
  }
  return false;
}

std::filesystem::path findRoot() {
  auto exe = platform::executablePath();
  if (exe && !isBuildTree(exe->parent_path())) return exe->parent_path();
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

std::string hostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string buildPanelURL(const std::string& host, int64_t port, const std::string& key) {
  std::string h = (host == "0.0.0.0" || host == "::") ? "127.0.0.1" : host;
  return "http://" + hostPort(h, port) + "/go?k=" + key;
}

namespace {

Result<asio::ip::tcp::acceptor> tryListen(asio::io_context& io, const std::string& host, int64_t port) {
  const std::string addr = hostPort(host, port);
  if (port < 0 || port > 65535) return failf("listen tcp {}：端口无效", addr);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    ep = {ip, static_cast<unsigned short>(port)};
  } else {
    asio::ip::tcp::resolver resolver(io);
    auto results = resolver.resolve(host, std::to_string(port), asio::ip::tcp::resolver::passive, ec);
    if (ec || results.empty()) return failf("listen tcp {}：无法解析地址：{}", addr, ec.message());
    ep = results.begin()->endpoint();
  }
  asio::ip::tcp::acceptor acc(io);
  if (acc.open(ep.protocol(), ec); ec) return failf("listen tcp {}：{}", addr, ec.message());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (acc.bind(ep, ec); ec) return failf("listen tcp {}：{}", addr, ec.message());
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec)
    return failf("listen tcp {}：{}", addr, ec.message());
  return acc;
}

}  // namespace

Result<asio::ip::tcp::acceptor> listenPanel(App& app, bool restarted, ListenOptions opt) {
  auto& panel = app.config.Panel;
  auto acc = tryListen(app.io, panel.Host, panel.Port);
  // The instance being replaced may still hold the port for a moment.
  for (int i = 0; !acc && restarted && i < opt.retries; ++i) {
    sleepFor(opt.retryDelay);  // before the io_context runs: nothing else to do meanwhile
    acc = tryListen(app.io, panel.Host, panel.Port);
  }
  if (acc) return acc;
  acc = tryListen(app.io, panel.Host, 0);
  if (!acc) return failf("面板启动失败：{}", acc.error());
  panel.Port = acc->local_endpoint().port();
  (void)saveConfig(app.rootDir, app.config);  // the next start tries the same port first
  return acc;
}

asio::awaitable<void> stopApp(App& app) {
  const auto started = monoNow();
  // The panel's accept loop, connections and event streams; the process's loops.
  app.program.tasks.cancel();
  app.tasks.cancel();
  // Each account: no reconnect, its tasks cancelled, a close frame to NapCat.
  TaskGroup closing("");
  for (const auto& acc : app.accountList) closing.spawn(app.io.get_executor(), "关闭连接", acc->shutdown());
  std::vector<const TaskGroup*> closers{&closing};
  (void)co_await drain(closers, std::chrono::seconds(2));  // late closers are cut off by io.stop below
  // Counting has stopped with the event tasks; what they counted goes to disk.
  for (const auto& a : app.autos)
    if (auto r = a->guard->activity->flush(); !r) say(a->guard->acc->name, "活跃统计保存失败：{}", r.error());
  std::vector<const TaskGroup*> groups{&app.program.tasks, &app.tasks};
  for (const auto& acc : app.accountList) groups.push_back(&acc->tasks);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kStopDeadline - std::chrono::seconds(1) -
                                                                          (monoNow() - started));
  const bool ended = co_await drain(groups, std::max(left, std::chrono::milliseconds(0)));
  if (!ended) {
    // A task that ignores its cancellation would be torn down with the io_context while the objects it
    // points at go; the statistics are on disk, so the process ends here instead.
    say("", "退出时仍有任务未结束，直接退出");
    std::fflush(stdout);
    std::_Exit(0);
  }
  app.io.stop();
}

void requestStop(App& app) {
  if (app.stopping.exchange(true)) return;
  // A stop that hangs (a stuck disk, a peer that never answers) still ends the process.
  std::thread([] {
    std::this_thread::sleep_for(kStopDeadline);
    std::_Exit(0);
  }).detach();
  app.stopTasks.spawn(app.io.get_executor(), "退出", stopApp(app));
}

int runApp(int argc, char** argv) {
  platform::tuneAllocator();
  App app;
  // 1. command line
  app.args = parseCommandLine(platform::programArgs(argc, argv));
  app.panelKey = app.args.key ? *app.args.key : randToken(18);
  // 2. folders
  app.rootDir = findRoot();
  app.dataDir = app.rootDir / "data";
  // 3. single instance
  shell::platformInit(app.args.restarted);
  // 4. configuration
  auto cfg = loadConfigFile(app.rootDir);
  if (!cfg) fatalText(cfg.error().msg);
  app.config = std::move(*cfg);
  // 5. data folder
  std::error_code ec;
  std::filesystem::create_directories(app.dataDir, ec);
  if (ec || !std::filesystem::is_directory(app.dataDir))
    fatal("无法创建 data 目录：{}", ec ? ec.message() : "不是目录");
  removeSaveLeftovers(app.rootDir);
  removeSaveLeftovers(app.dataDir);
  messaging::removeUploadLeftovers(app.dataDir);
  // 6. global settings and the material library
  app.global.load(app.dataDir / "global.json");
  app.library.loadLibrary(app.dataDir);
  // 7. accounts, each with its group features
  for (const auto& def : app.config.Accounts) {
    auto acc = onebot::newAccount({app.io.get_executor(), app.dataDir, &app.hub}, def.ID, def.Name, def.URL,
                                  def.AccessToken);
    app.accountList.push_back(acc);
    app.accountIndex[acc->id] = acc;
    auto a = std::make_unique<automation::accountAuto>();
    a->guard = guard::newAccountState(acc, app.global, app.dataDir);
    acc->onEvent = automation::eventHandler(*a);
    app.autos.push_back(std::move(a));
  }
  // 8. listening socket
  auto acceptor = listenPanel(app, app.args.restarted);
  if (!acceptor) fatalText(acceptor.error().msg);
  const int64_t port = acceptor->local_endpoint().port();
  // 9. connection tasks
  for (const auto& acc : app.accountList) onebot::startAccount(acc);
  // 10. background tasks: the offline alert, the media cleaner, each account's activity flush; the stop watcher.
  const auto ex = app.io.get_executor();
  app.tasks.spawn(ex, "掉线提醒任务", guard::alertLoop(app.accountList, app.global));
  app.tasks.spawn(ex, "附件清理", messaging::runMediaCleaner(app.dataDir, app.blocking.get_executor()));
  app.tasks.spawn(ex, "定时任务", messaging::scheduleLoop(app.accountList, {app.dataDir, &app.composer, &app.aiRecent,
                                                                       &app.remStatus}));
  for (const auto& a : app.autos) a->guard->acc->tasks.spawn(ex, "活跃统计保存", guard::activityFlushLoop(a->guard->activity));
  asio::signal_set signals(app.io, SIGINT, SIGTERM);
  signals.async_wait([&app](const boost::system::error_code& e, int) {
    if (!e) requestStop(app);
  });
  // 11. start URL
  app.panelURL = buildPanelURL(app.config.Panel.Host, port, app.panelKey);
  say("", "面板地址：{}", hostPort(app.config.Panel.Host, port));
  // 12. the desktop shell: requests from other processes, the window. Its requests arrive on a thread of
  // its own; the stop is started on the io_context like the signals'.
  shell::Shell desktop(app.dataDir, app.panelKey, [&app] { asio::post(app.io, [&app] { requestStop(app); }); });
  shell::startUI(desktop, app.panelURL, app.args.background);
  // 13. serve until the orderly stop
  auto& program = app.program;
  program.rootDir = app.rootDir;
  program.dataDir = app.dataDir;
  program.panelKey = app.panelKey;
  program.config = app.config;
  program.accountList = app.accountList;
  program.accountIndex = app.accountIndex;
  program.hub = &app.hub;
  program.global = &app.global;
  program.library = &app.library;
  program.composer = &app.composer;
  program.aiRecent = &app.aiRecent;
  program.remStatus = &app.remStatus;
  program.restart = [&desktop] { return shell::restartSelf(desktop); };
  program.autostartSet = shell::autostartSet;
  program.autostartOn = shell::autostartOn;
  for (const auto& a : app.autos) {
    program.leads[a->guard->acc->id] = a->guard->leads;
    program.activity[a->guard->acc->id] = a->guard->activity;
  }
  program.blocking = app.blocking.get_executor();
  program.tasks.spawn(ex, "面板", [](App& a, asio::ip::tcp::acceptor acc) -> asio::awaitable<void> {
    auto r = co_await panel::serve(a.program, std::move(acc));
    if (!r && !a.stopping && !r.error().is(ErrKind::cancelled)) fatal("面板运行出错：{}", r.error());
  }(app, std::move(*acceptor)));
  const unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::jthread> workers;
  for (unsigned i = 1; i < n; ++i) workers.emplace_back([&app] { app.io.run(); });
  app.io.run();
  shell::stopUI(desktop);
  workers.clear();
  // The stop task's own end (and the erases its group posts) are still queued: run them while the
  // io_context's services live, so no task group outlives them holding a strand.
  app.io.restart();
  app.io.poll();
  return 0;
}

}  // namespace vt
