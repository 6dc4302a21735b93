#include "shell/shell.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/log.hpp"
#include "panel/public_files.hpp"

namespace vt::shell {

using namespace std::chrono_literals;

void platformInit(bool restarted) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    if (platform::acquireInstanceLock()) return;
    // The instance being replaced is still on its way out.
    if (!restarted || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(300ms);
  }
  // The running instance may still be starting up: it answers once it serves requests.
  for (int i = 0; i < 20; ++i) {
    if (i > 0) std::this_thread::sleep_for(150ms);
    if (platform::sendRequest(platform::kShowRequest)) break;
  }
  std::fflush(stdout);
  std::_Exit(0);  // nothing of this process has started yet that would need an orderly end
}

Shell::Shell(std::filesystem::path dataDir, std::string panelKey, std::function<void()> stop)
    : dataDir(std::move(dataDir)), panelKey(std::move(panelKey)), stop(std::move(stop)) {}

namespace {

std::string_view trayPicture() {
  for (const auto& f : panel::publicFiles())
    if (f.name == "favicon-32.png") return f.data;
  return {};
}

}  // namespace

void startUI(Shell& s, std::string url, bool background) {
  s.url = std::move(url);
  s.tray = platform::startTray(
      "Vantorel（运行中，点击打开）", trayPicture(),
      {{.kind = platform::TrayItem::action, .label = "打开面板", .activate = [&s] { openWindow(s); }},
       {.kind = platform::TrayItem::check,
        .label = "开机自动启动",
        .activate = [] { (void)autostartSet(!autostartOn()); },
        .checked = [] { return autostartOn(); }},
       {.kind = platform::TrayItem::separator},
       {.kind = platform::TrayItem::action, .label = "退出", .activate = [&s] { askQuit(s); }}});
  auto listener = platform::listenRequests([&s](int request) {
    if (request == platform::kShowRequest) openWindow(s);
    else if (request == platform::kQuitRequest) quitApp(s);
  });
  // Without it a second start finds no one to wake and just ends; the program itself runs on.
  if (!listener) say("", "无法接收其他进程的请求：{}", listener.error());
  else s.requests = std::move(*listener);
  if (!background) openWindow(s);
}

void stopUI(Shell& s) {
  s.requests.reset();
  s.tray.reset();
}

namespace {

// The panel's address without the key that opens a session.
std::string panelHome(const std::string& url) {
  const auto scheme = url.find("://");
  const auto path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return path == std::string::npos ? url + "/" : url.substr(0, path + 1);
}

// An app window of an installed browser with a profile of its own, else the default handler.
void browserWindow(const Shell& s) {
  const auto browser = platform::findBrowser();
  if (!browser.empty()) {
    auto p = platform::startProcess(
        {.exe = browser,
         .args = {"--app=" + s.url, "--user-data-dir=" + (s.dataDir / "window").string(), "--window-size=1360,880",
                  "--lang=zh-CN", "--no-first-run", "--no-default-browser-check", "--disable-sync",
                  "--disable-features=Translate,TranslateUI,msEdgeTranslate,msEdgeShoppingUI,msEdgeCollections"}});
    if (p) {
      platform::reapInBackground(*p);
      return;
    }
  }
  platform::Open(s.url);
}

}  // namespace

void openWindow(Shell& s) {
  if (!platform::hasDisplay()) {
    say("", "没有图形界面，无法打开窗口，请在浏览器中打开面板：{}", panelHome(s.url));
    return;
  }
  if (s.browserBusy.exchange(true)) return;
  // The page's title names the program; a window opened earlier (also by the instance this one
  // replaced) uses the same profile folder.
  if (!platform::focusAppWindow(s.dataDir / "window", "Vantorel")) browserWindow(s);
  s.browserBusy = false;
}

void quitApp(Shell& s) { s.stop(); }

void askQuit(Shell& s) {
  if (s.quitAsking.exchange(true)) return;
  const int answer = platform::MsgBox("Vantorel",
                                      "退出后，定时通知、自动回复、入群审核都会停止。\n\n确定退出吗？\n"
                                      "（只是想关掉窗口的话，直接点窗口右上角的 × 就行，程序会继续在后台运行）",
                                      platform::kBoxQuestion);
  s.quitAsking = false;
  if (answer == platform::kAnswerYes) quitApp(s);
}

Result<void> restartSelf(Shell& s) {
  auto exe = platform::executablePath();
  if (!exe) return fail("重启失败：找不到程序文件");
  // The new instance waits for this one's lock and port, and keeps the panel key.
  auto p = platform::startProcess({.exe = *exe, .args = {"/restarted", "/key=" + s.panelKey}});
  if (!p) return failf("重启失败：{}", p.error());
  platform::serviceMainPid(p->pid);
  s.stop();
  return {};
}

Result<void> autostartSet(bool on) {
  if (!on) {
    platform::deleteAutostart();
    return {};
  }
  auto exe = platform::executablePath();
  if (!exe) return fail("找不到程序文件");
  return platform::writeAutostart(*exe, "/background");
}

bool autostartOn() { return platform::autostartPresent(); }

}  // namespace vt::shell
