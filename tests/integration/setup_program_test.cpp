// The installer run as the user runs it, in a home of the test's own: install,
// update, silent runs, a chosen folder, uninstall, a damaged load, and a running
// program asked to quit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/install.hpp"
#include "platform/platform.hpp"
#include "scoped_env.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kInstallTitle = "Vantorel 安装程序";
constexpr std::string_view kUninstallTitle = "Vantorel 卸载";
constexpr std::string_view kAutostartQuestion =
    "要让它开机自动启动吗？\n\n开机后会在后台运行（只显示右下角托盘图标），定时通知和自动回复就不会漏掉。\n"
    "以后可以在软件的“系统”页修改。";
constexpr std::string_view kDone = "Vantorel 已安装完成。\n\n桌面和开始菜单里都有快捷方式。现在打开吗？";
constexpr std::string_view kKeepData = "要保留你的数据吗？";

fs::path setupExe() { return binaryDir() / "vantorel-setup"; }

// How a message appears without a display: title and text on standard error.
std::string shown(std::string_view title, std::string_view text) { return fmt::format("{}: {}\n", title, text); }

std::string installQuestion(const fs::path& dir, bool update) {
  return shown(kInstallTitle, fmt::format("即将{} Vantorel 1.0.0 到：\n\n{}\n\n不需要管理员权限。{}\n\n继续吗？",
                                          update ? "更新" : "安装", dir.string(),
                                          update ? "你的账号设置和数据会保留。" : ""));
}

struct Outcome {
  std::optional<int> code;
  std::string err;
};

// A user of its own: home, runtime folder (the instance lock and request
// socket), the XDG defaults below the home, no display.
struct SetupUser {
  TempDir dir;
  fs::path home = dir.path / "home";
  fs::path runtime = dir.path / "run";
  SetupUser() {
    fs::create_directories(home / "Desktop");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  }
  Env env() const {
    return {{"HOME", home.string()},       {"XDG_RUNTIME_DIR", runtime.string()},
            {"XDG_CONFIG_HOME", ""},       {"XDG_DATA_HOME", ""},
            {"XDG_DESKTOP_DIR", ""},       {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }
  fs::path installDir() const { return home / ".local" / "share" / "vantorel"; }
  fs::path store() const { return home / ".config" / "vantorel" / "registry.reg"; }
  fs::path autostart() const { return home / ".config" / "autostart" / "ZEVK.desktop"; }
  fs::path desktopLink() const { return home / "Desktop" / "Vantorel.desktop"; }
  fs::path menu() const { return home / ".local" / "share" / "applications" / "Vantorel"; }

  // Runs an installer. With answers, standard input is a terminal that types
  // them, one line each, then ends; without, it is not a terminal, so every
  // question takes No.
  Outcome run(const fs::path& exe, std::vector<std::string> args,
              std::optional<std::vector<std::string>> answers = std::nullopt) const {
    static int n = 0;
    const auto errFile = dir.path / ("setup-" + std::to_string(++n) + ".err");
    int in = -1, typist = -1;
    if (answers) {
      typist = ::posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(typist, 0);
      EXPECT_EQ(::grantpt(typist), 0);
      EXPECT_EQ(::unlockpt(typist), 0);
      in = ::open(::ptsname(typist), O_RDWR | O_NOCTTY);
      termios t{};
      ::tcgetattr(in, &t);
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(in, TCSANOW, &t);
      std::string typed;
      for (const auto& a : *answers) typed += a + "\n";
      typed += '\x04';  // end of input: a question beyond the answers takes No
      EXPECT_EQ(::write(typist, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    } else {
      in = ::open("/dev/null", O_RDONLY);
    }
    // The child takes this process's standard input for the moment it starts.
    const int saved = ::dup(0);
    ::dup2(in, 0);
    auto p = platform::startProcess({.exe = exe,
                                     .args = std::move(args),
                                     .env = env(),
                                     .stdoutFile = dir.path / "setup.out",
                                     .stderrFile = errFile});
    ::dup2(saved, 0);
    ::close(saved);
    ::close(in);
    Outcome out;
    if (p) out.code = p->wait(120s);
    if (p && !out.code) p->stop();
    if (typist >= 0) ::close(typist);
    out.err = readText(errFile);
    return out;
  }
  Outcome setup(std::vector<std::string> args, std::optional<std::vector<std::string>> answers = std::nullopt) const {
    return run(setupExe(), std::move(args), std::move(answers));
  }

  // Every path below the user's folders, with the size of each file.
  std::string tree() const {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path)) {
      if (e.path().filename().string().starts_with("setup")) continue;  // this test's own logs
      out += fs::relative(e.path(), dir.path).string();
      if (e.is_regular_file()) out += " " + std::to_string(e.file_size());
      out += "\n";
    }
    return out;
  }
};

std::size_t at(const std::string& text, std::string_view what) { return text.find(what); }

ino_t inode(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string entryLine(const fs::path& file, std::string_view key) {
  const std::string text = readText(file), k = "\n" + std::string(key) + "=";
  const auto found = text.find(k);
  if (found == std::string::npos) return "<missing>";
  const auto start = found + k.size();
  return text.substr(start, text.find('\n', start) - start);
}

void expectInstalled(const SetupUser& u, const fs::path& dir) {
  // The build's program without its debug information.
  EXPECT_EQ(readText(dir / "vantorel"), readText(binaryDir() / "generated" / "vantorel.carried"));
  EXPECT_EQ(fs::status(dir / "vantorel").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(readText(dir / "app.png"), readText(sourceDir() / "public" / "favicon.png"));
  EXPECT_EQ(readText(dir / "uninstall"), readText(setupExe()));
  EXPECT_FALSE(fs::exists(dir / "vantorel.new"));
  const std::string exec = "\"" + (dir / "vantorel").string() + "\"";
  EXPECT_EQ(entryLine(u.desktopLink(), "Exec"), exec);
  EXPECT_EQ(entryLine(u.menu() / "Vantorel.desktop", "Exec"), exec);
  EXPECT_EQ(entryLine(u.menu() / "卸载 Vantorel.desktop", "Exec"), "\"" + (dir / "uninstall").string() + "\"");
  EXPECT_EQ(entryLine(u.desktopLink(), "Path"), dir.string());
  EXPECT_EQ(entryLine(u.desktopLink(), "Icon"), (dir / "app.png").string());
  const std::string store = readText(u.store());
  for (const std::string& line :
       {std::string("[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZEVK]\n"),
        std::string("\"DisplayName\"=\"Vantorel\"\n"), std::string("\"DisplayVersion\"=\"1.0.0\"\n"),
        std::string("\"Publisher\"=\"Vantorel\"\n"), "\"InstallLocation\"=\"" + dir.string() + "\"\n",
        "\"DisplayIcon\"=\"" + (dir / "app.png").string() + "\"\n",
        "\"UninstallString\"=\"\\\"" + (dir / "uninstall").string() + "\\\"\"\n",
        std::string("\"NoModify\"=dword:00000001\n"), std::string("\"NoRepair\"=dword:00000001\n")})
    EXPECT_NE(store.find(line), std::string::npos) << line << "in\n" << store;
}

void expectUninstalled(const SetupUser& u, const fs::path& dir) {
  for (const char* f : {"vantorel", "app.png", "uninstall"}) EXPECT_FALSE(fs::exists(dir / f)) << f;
  EXPECT_FALSE(fs::exists(u.desktopLink()));
  EXPECT_FALSE(fs::exists(u.menu()));
  EXPECT_FALSE(fs::exists(u.autostart()));
  EXPECT_FALSE(fs::exists(u.store())) << readText(u.store());
}

// Stands in for a program that keeps running: holds the instance lock and
// counts the quit requests it is sent, without quitting.
struct StubbornInstance {
  ScopedEnv runtime;
  int lockFd = -1;
  std::atomic<int> quits{0};
  platform::RequestListenerPtr listener;
  explicit StubbornInstance(const SetupUser& u) : runtime("XDG_RUNTIME_DIR", u.runtime.string()) {
    lockFd = ::open((u.runtime / "ZEVK-Panel-Instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
    auto l = platform::listenRequests([this](int r) {
      if (r == platform::kQuitRequest) ++quits;
    });
    EXPECT_TRUE(l) << l.error().msg;
    if (l) listener = std::move(*l);
  }
  ~StubbornInstance() {
    listener.reset();
    ::close(lockFd);
  }
};

}  // namespace

TEST(SetupInstall, NewInstallAsksThreeQuestionsAndAnUpdateTwo) {
  SetupUser u;
  const auto dir = u.installDir();
  // Yes to install, yes to the start at log-on, no to starting it now.
  auto first = u.setup({}, std::vector<std::string>{"y", "y", "n"});
  ASSERT_EQ(first.code, 0) << first.err;
  const auto q1 = at(first.err, installQuestion(dir, false));
  const auto q2 = at(first.err, shown(kInstallTitle, kAutostartQuestion));
  const auto q3 = at(first.err, shown(kInstallTitle, kDone));
  ASSERT_NE(q1, std::string::npos) << first.err;
  ASSERT_NE(q2, std::string::npos) << first.err;
  ASSERT_NE(q3, std::string::npos) << first.err;
  EXPECT_LT(q1, q2);
  EXPECT_LT(q2, q3);
  expectInstalled(u, dir);
  EXPECT_EQ(entryLine(u.autostart(), "Exec"), "\"" + (dir / "vantorel").string() + "\" /background");
  EXPECT_FALSE(fs::exists(u.runtime / "ZEVK-Panel-Instance.lock")) << "the program was not started";

  // The program's own files stay through an update.
  writeText(dir / "config.json", R"({"panel":{"password":"pw"}})");
  fs::create_directories(dir / "data");
  writeText(dir / "data" / "global.json", "{}");
  fs::remove(u.autostart());  // switched off in the program meanwhile: an update leaves it so
  writeText(dir / "vantorel", "an older program");

  auto second = u.setup({}, std::vector<std::string>{"y", "n"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(at(second.err, installQuestion(dir, true)), std::string::npos) << second.err;
  EXPECT_EQ(at(second.err, kAutostartQuestion), std::string::npos) << second.err;
  EXPECT_NE(at(second.err, shown(kInstallTitle, kDone)), std::string::npos) << second.err;
  expectInstalled(u, dir);
  EXPECT_FALSE(fs::exists(u.autostart()));
  EXPECT_EQ(readText(dir / "config.json"), R"({"panel":{"password":"pw"}})");
  EXPECT_EQ(readText(dir / "data" / "global.json"), "{}");
}

TEST(SetupInstall, SilentInstallAsksNothing) {
  SetupUser u;
  auto r = u.setup({"/S"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expectInstalled(u, u.installDir());
  EXPECT_FALSE(fs::exists(u.autostart()));
}

// Without a terminal to answer on, the first question takes No: nothing is written.
TEST(SetupInstall, DeclinedWritesNothing) {
  SetupUser u;
  const auto before = u.tree();
  auto r = u.setup({});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(at(r.err, installQuestion(u.installDir(), false)), std::string::npos) << r.err;
  EXPECT_EQ(u.tree(), before);
}

// The desktop folder is missing: the final question says the launchers failed.
TEST(SetupInstall, MissingDesktopIsToldInTheFinalQuestion) {
  SetupUser u;
  fs::remove(u.home / "Desktop");
  auto r = u.setup({}, std::vector<std::string>{"y", "n", "n"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(at(r.err, shown(kInstallTitle,
                            "Vantorel 已安装完成（快捷方式创建失败，请到安装目录里直接运行）。\n\n现在打开吗？")),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(u.menu() / "Vantorel.desktop"));
  EXPECT_FALSE(fs::exists(u.home / "Desktop")) << "no desktop is made up";
}

TEST(SetupInstall, QuotedFolderIsUsedAndFoundByTheUninstaller) {
  SetupUser u;
  const auto dir = u.dir.path / "my apps" / "万通";
  auto r = u.setup({"/S", "/D=\"" + dir.string() + "\""});
  ASSERT_EQ(r.code, 0) << r.err;
  expectInstalled(u, dir);
  EXPECT_FALSE(fs::exists(u.installDir()));

  // The installer started elsewhere uninstalls the folder it recorded.
  r = u.setup({"/uninstall", "/S"});
  ASSERT_EQ(r.code, 0) << r.err;
  expectUninstalled(u, dir);
  EXPECT_FALSE(fs::exists(dir)) << "nothing of the program's own stayed";
  EXPECT_TRUE(fs::exists(binaryDir() / "vantorel")) << "the installer's own folder is no install";
}

// Nothing installed: an installer in a download folder does not take that folder for the install.
TEST(SetupUninstall, WithoutARecordTheDownloadFolderStays) {
  SetupUser u;
  const auto downloads = u.home / "Downloads";
  fs::create_directories(downloads / "data");
  fs::copy_file(setupExe(), downloads / "vantorel-setup");
  for (const char* f : {"vantorel", "app.png", "config.json", "data/notes.txt"}) writeText(downloads / f, f);
  auto r = u.run(downloads / "vantorel-setup", {"/uninstall", "/S"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* f : {"vantorel", "app.png", "config.json", "data/notes.txt"})
    EXPECT_EQ(readText(downloads / f), f) << f;
}

TEST(SetupUninstall, KeepsOrDeletesTheData) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> answers;
    bool asked, kept;
  } cases[] = {
      {"yes, keep", {}, std::vector<std::string>{"y", "y"}, true, true},
      {"no, delete", {}, std::vector<std::string>{"y", "n"}, true, false},
      {"silent", {"/S"}, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupUser u;
    const auto dir = u.installDir();
    ASSERT_EQ(u.setup({"/S"}).code, 0);
    writeText(dir / "config.json", "{}");
    fs::create_directories(dir / "data" / "library");
    writeText(dir / "data" / "library" / "a.png", "a");
    fs::create_directories(u.autostart().parent_path());
    writeText(u.autostart(), "[Desktop Entry]\n");

    // The copy in the install folder uninstalls by its name.
    auto r = u.run(dir / "uninstall", c.args, c.answers);
    ASSERT_EQ(r.code, 0) << r.err;
    if (c.asked) {
      const auto q1 = at(r.err, shown(kUninstallTitle, "确定要卸载 Vantorel 吗？")),
                 q2 = at(r.err, std::string(kUninstallTitle) + ": " + std::string(kKeepData)),
                 q3 = at(r.err, shown(kUninstallTitle, "已卸载。"));
      EXPECT_NE(q1, std::string::npos) << r.err;
      EXPECT_NE(q2, std::string::npos) << r.err;
      EXPECT_NE(q3, std::string::npos) << r.err;
      EXPECT_LT(q1, q2);
      EXPECT_LT(q2, q3);
    } else {
      EXPECT_EQ(r.err, "");
    }
    expectUninstalled(u, dir);
    EXPECT_EQ(fs::exists(dir / "config.json"), c.kept);
    EXPECT_EQ(fs::exists(dir / "data" / "library" / "a.png"), c.kept);
    EXPECT_EQ(fs::exists(dir), c.kept) << "without the data nothing is left";
  }
}

TEST(SetupUninstall, DeclinedRemovesNothing) {
  SetupUser u;
  ASSERT_EQ(u.setup({"/S"}).code, 0);
  const auto before = u.tree();
  auto r = u.run(u.installDir() / "uninstall", {});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(at(r.err, shown(kUninstallTitle, "确定要卸载 Vantorel 吗？")), std::string::npos) << r.err;
  EXPECT_EQ(u.tree(), before);
}

// Yes to the last question starts the installed program, which runs on after the installer.
TEST(SetupInstall, YesToTheLastQuestionStartsTheProgram) {
  SetupUser u;
  const auto dir = u.installDir();
  auto r = u.setup({}, std::vector<std::string>{"y", "n", "y"});
  ASSERT_EQ(r.code, 0) << r.err;
  ScopedEnv runtime("XDG_RUNTIME_DIR", u.runtime.string());
  struct QuitAtEnd {
    ~QuitAtEnd() { platform::sendRequest(platform::kQuitRequest); }
  } quit;  // not this test's child: it is asked, as the installer asks it
  ASSERT_TRUE(waitUntil([&] { return platform::instanceRunning() && fs::exists(u.runtime / "ZEVKTrayWnd.sock"); }))
      << readText(u.dir.path / "setup.out");
  EXPECT_TRUE(waitUntil([&] { return fs::exists(dir / "config.json"); })) << "it keeps its files beside itself";
  ASSERT_TRUE(platform::sendRequest(platform::kQuitRequest));
  EXPECT_TRUE(waitUntil([] { return !platform::instanceRunning(); })) << readText(u.dir.path / "setup.out");
}

// A damaged carried program is found before the installer asks, stops or writes anything.
TEST(SetupInstall, DamagedCarriedStreamIsRefusedBeforeAnythingIsWritten) {
  const std::string gz = readText(binaryDir() / "generated" / "vantorel.gz");
  const std::string image = readText(setupExe());
  ASSERT_GT(gz.size(), 1000u);
  const auto start = image.find(gz);
  ASSERT_NE(start, std::string::npos) << "the installer carries the compressed program as built";
  const struct {
    std::string name;
    std::size_t offset;
    std::string detail;
  } cases[] = {
      {"header", 0, "文件头无效"},
      {"data", gz.size() / 2, ""},
      {"checksum", gz.size() - 8, "校验和不符"},
      {"length", gz.size() - 2, "长度不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupUser u;
    std::string damaged = image;
    damaged[start + c.offset] = static_cast<char>(damaged[start + c.offset] ^ 0x55);
    const auto exe = u.dir.path / "setup-damaged";
    writeText(exe, damaged);
    fs::permissions(exe, fs::perms::owner_all);
    StubbornInstance running(u);
    const auto before = u.tree();

    auto r = u.run(exe, {});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(at(r.err, std::string(kInstallTitle) + ": 安装包已损坏，请重新下载：" + c.detail), std::string::npos)
        << r.err;
    EXPECT_EQ(at(r.err, "即将安装"), std::string::npos) << "refused before the question";
    EXPECT_EQ(u.tree(), before);
    EXPECT_EQ(running.quits, 0) << "a running program is left alone";
  }
}

// The installed program runs: it is asked to quit and has ended before its file is replaced.
TEST(SetupRunning, RunningProgramQuitsBeforeItsFileIsReplaced) {
  SetupUser u;
  const auto dir = u.installDir();
  ASSERT_EQ(u.setup({"/S"}).code, 0);
  writeText(dir / "config.json", R"({"panel":{"port":)" + std::to_string(freePort()) + R"(,"password":"pw"}})");
  auto program = platform::startProcess({.exe = dir / "vantorel",
                                         .args = {"/background"},
                                         .cwd = dir,
                                         .env = u.env(),
                                         .stdoutFile = u.dir.path / "program.out"});
  ASSERT_TRUE(program) << program.error().msg;
  ASSERT_TRUE(waitUntil([&] { return readText(u.dir.path / "program.out").find("面板地址：") != std::string::npos; }))
      << readText(u.dir.path / "program.out");
  const auto before = inode(dir / "vantorel");

  auto r = u.setup({"/S"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Had the installer not waited for the program to end, it would have refused to replace its file.
  EXPECT_EQ(program->wait(10s), 0) << readText(u.dir.path / "program.out");
  EXPECT_NE(inode(dir / "vantorel"), before) << "replaced";
  expectInstalled(u, dir);
  if (program->running()) program->stop();
}

// A program that does not end when asked keeps its file: the install fails with the copy message.
TEST(SetupRunning, ProgramThatStaysKeepsItsFile) {
  SetupUser u;
  const auto dir = u.installDir();
  ASSERT_EQ(u.setup({"/S"}).code, 0);
  writeText(dir / "vantorel", "the running version");
  StubbornInstance running(u);

  // Yes to install; the failure is told as a message.
  auto r = u.setup({}, std::vector<std::string>{"y"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(at(r.err, shown(kInstallTitle, "复制程序文件失败（程序是否还在运行？）：程序仍在运行")), std::string::npos)
      << r.err;
  EXPECT_TRUE(waitUntil([&] { return running.quits == 2; })) << running.quits << ": asked twice";
  EXPECT_EQ(readText(dir / "vantorel"), "the running version");

  // The same without a word in silent mode.
  r = u.setup({"/S"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readText(dir / "vantorel"), "the running version");
  EXPECT_TRUE(waitUntil([&] { return running.quits == 4; })) << running.quits;

  // A silent uninstall asks it too, and removes the files all the same.
  r = u.run(dir / "uninstall", {"/S"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(waitUntil([&] { return running.quits == 6; })) << running.quits;
  expectUninstalled(u, dir);
}
