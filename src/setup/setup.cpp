#include "setup/setup.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/args.hpp"
#include "platform/desktop.hpp"
#include "platform/install.hpp"
#include "platform/platform.hpp"
#include "platform/u8path.hpp"
#include "setup/files.hpp"
#include "setup/gzip.hpp"

namespace vt::setup {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kName = "Vantorel";
constexpr std::string_view kInstallTitle = "Vantorel 安装程序";
constexpr std::string_view kUninstallTitle = "Vantorel 卸载";

using platform::u8path;

bool yes(std::string_view title, std::string_view text, int style) {
  return platform::MsgBox(title, text, style) == platform::kAnswerYes;
}

// The installer's failure: its message unless silent, exit code 1.
int failure(const Options& o, const std::string& text) {
  if (!o.silent) platform::MsgBox(kInstallTitle, text, platform::kBoxError);
  return 1;
}

// A folder the system could not name (empty or relative) would put a launcher
// into the working folder, or remove from it; a network share ("\\server") is left alone.
bool usableFolder(const fs::path& folder) {
  return !folder.empty() && folder.is_absolute() && !folder.string().starts_with('\\');
}

fs::path launcher(const fs::path& folder, std::string_view name) {
  return folder / u8path(std::string(name) + std::string(platform::installNames().launcher));
}

void waitGone(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (platform::instanceRunning() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
}

}  // namespace

void stopRunning() {
  for (int i = 0; i < 2; ++i) {
    // A program that has stopped listening may still be saving on its way out.
    const bool asked = platform::sendRequest(platform::kQuitRequest);
    if (asked || platform::instanceRunning()) waitGone(1500ms);
  }
}

int install(const Options& o, const Carried& c, const fs::path& self) {
  const auto& names = platform::installNames();
  const auto recorded = platform::RegGetString(kUninstallKey, "InstallLocation");
  const bool update = recorded.has_value();
  const fs::path dir = installDir(o, recorded);
  if (dir.empty()) return failure(o, "无法创建安装目录：找不到用户的程序目录");

  // The whole stream is checked (checksum and length) before anything is asked, stopped or written.
  auto program = gunzip(c.programGz);
  if (!program) return failure(o, fmt::format("安装包已损坏，请重新下载：{}", program.error()));

  if (!o.silent &&
      !yes(kInstallTitle,
           fmt::format("即将{} {} {} 到：\n\n{}\n\n不需要管理员权限。{}\n\n继续吗？", update ? "更新" : "安装", kName,
                       kVersion, dir.string(), update ? "你的账号设置和数据会保留。" : ""),
           platform::kBoxQuestion))
    return 0;

  stopRunning();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failure(o, fmt::format("无法创建安装目录：{}", ec.message()));

  const fs::path exe = dir / names.program, icon = dir / names.icon, uninstaller = dir / names.uninstaller;
  const auto copyFailed = [&](const auto& why) {
    return failure(o, fmt::format("复制程序文件失败（程序是否还在运行？）：{}", why));
  };
  // Its file could be replaced under it here, but it would run on as the old
  // version and turn away the new one as a second instance.
  if (platform::instanceRunning()) return copyFailed("程序仍在运行");
  if (auto r = writeFile(exe, *program, true); !r) return copyFailed(r.error());
  std::string().swap(*program);

  // Without the icon the launchers show a standard one.
  (void)writeFile(icon, iconFile(c.icon, names.icon), false);
  // Without the copy the installer itself uninstalls ("/uninstall").
  if (auto own = readFile(self)) (void)writeFile(uninstaller, *own, true);

  const fs::path desktop = platform::SpecialFolder(platform::kFolderDesktop);
  const fs::path programs = platform::SpecialFolder(platform::kFolderPrograms);
  const fs::path menu = usableFolder(programs) ? programs / kName : fs::path();
  // A new user's menu folder may not exist yet; a failure shows when the launchers are written.
  if (!menu.empty()) fs::create_directories(menu, ec);
  const struct {
    fs::path folder;
    std::string_view name;
    fs::path target;
  } links[] = {{desktop, "Vantorel", exe}, {menu, "Vantorel", exe}, {menu, "卸载 Vantorel", uninstaller}};
  bool linkFailed = false;
  for (const auto& l : links) {
    // A launcher not made is one the final message must not promise.
    if (!usableFolder(l.folder) ||
        !platform::CreateShortcut(launcher(l.folder, l.name), l.target, "", dir, kName, icon))
      linkFailed = true;
  }

  // The record lists the install and marks the next run as an update; a value
  // that cannot be written costs only that.
  constexpr auto key = kUninstallKey;
  (void)platform::RegSetString(key, "DisplayName", kName);
  (void)platform::RegSetString(key, "DisplayVersion", kVersion);
  (void)platform::RegSetString(key, "Publisher", kName);
  (void)platform::RegSetString(key, "InstallLocation", dir.string());
  (void)platform::RegSetString(key, "DisplayIcon", icon.string());
  (void)platform::RegSetString(key, "UninstallString", "\"" + uninstaller.string() + "\"");
  (void)platform::RegSetDword(key, "NoModify", 1);
  (void)platform::RegSetDword(key, "NoRepair", 1);

  if (!update && !o.silent &&
      yes(kInstallTitle,
          "要让它开机自动启动吗？\n\n开机后会在后台运行（只显示右下角托盘图标），定时通知和自动回复就不会漏掉。\n"
          "以后可以在软件的“系统”页修改。",
          platform::kBoxQuestion))
    (void)platform::writeAutostart(exe, "/background");  // the program's 系统 page can switch it on as well

  if (o.silent) return 0;
  const std::string_view done =
      linkFailed ? "Vantorel 已安装完成（快捷方式创建失败，请到安装目录里直接运行）。\n\n现在打开吗？"
                 : "Vantorel 已安装完成。\n\n桌面和开始菜单里都有快捷方式。现在打开吗？";
  if (yes(kInstallTitle, done, platform::kBoxInfoQuestion)) {
    // Not waited for: it runs on after the installer has ended.
    (void)platform::startProcess({.exe = exe, .cwd = dir});
  }
  return 0;
}

int uninstall(const Options& o, const fs::path& self) {
  const auto& names = platform::installNames();
  const fs::path dir = uninstallDir(platform::RegGetString(kUninstallKey, "InstallLocation"), self);
  if (!o.silent && !yes(kUninstallTitle, "确定要卸载 Vantorel 吗？", platform::kBoxQuestion)) return 0;

  stopRunning();
  std::error_code ec;
  bool keepData = true;
  if (!o.silent && !dir.empty() && fs::is_directory(dir / "data", ec))
    keepData = yes(kUninstallTitle,
                   "要保留你的数据吗？\n\n数据包括账号设置、素材库和统计记录。\n\n"
                   "选“是”：只删程序，以后重新安装还能接着用。\n选“否”：全部删除，无法恢复。",
                   platform::kBoxQuestion);

  // Deletions that fail leave only that file behind.
  if (const auto desktop = platform::SpecialFolder(platform::kFolderDesktop); usableFolder(desktop))
    fs::remove(launcher(desktop, "Vantorel"), ec);
  if (const auto programs = platform::SpecialFolder(platform::kFolderPrograms); usableFolder(programs))
    removeAll(programs / kName);
  platform::deleteAutostart();
  platform::RegDeleteKey(kUninstallKey);
  if (!dir.empty()) {
    fs::remove(dir / names.program, ec);
    fs::remove(dir / names.icon, ec);
    if (!keepData) {
      removeAll(dir / "data");
      fs::remove(dir / "config.json", ec);
    }
    platform::removeWhenDone(dir / names.uninstaller, dir);
  }
  if (!o.silent) platform::MsgBox(kUninstallTitle, "已卸载。", platform::kBoxInfo);
  return 0;
}

int run(int argc, char** argv, const Carried& c) {
  const std::vector<std::string> args = platform::programArgs(argc, argv);
  std::error_code ec;
  fs::path self;
  if (auto exe = platform::executablePath()) self = *exe;
  else if (argc > 0) self = fs::absolute(argv[0], ec);
  const Options o = parseArgs(args, self);
  return o.uninstall ? uninstall(o, self) : install(o, c, self);
}

}  // namespace vt::setup
