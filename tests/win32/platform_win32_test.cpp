// The Win32 layer against the system itself (run under Wine in CI).
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "platform/install.hpp"
#include "platform/platform.hpp"
#include "platform/u8path.hpp"
#include "platform/win32/process.hpp"
#include "platform/win32/tray_window.hpp"
#include "platform/win32/wide.hpp"

namespace fs = std::filesystem;
using namespace vt;
using namespace std::chrono_literals;

namespace {

// Two random_device draws are joined so that folder and key names do not collide between runs.
std::string randomName() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

fs::path tempFolder() {
  const auto dir = fs::temp_directory_path() / ("vt-" + randomName());
  fs::create_directories(dir);
  return dir;
}

fs::path systemFile(const wchar_t* name) {
  wchar_t dir[MAX_PATH] = {};
  // The system folder is asked of Windows, so cmd.exe is found without relying on the search path.
  GetSystemDirectoryW(dir, MAX_PATH);
  return fs::path(dir) / name;
}

}  // namespace

TEST(Win32Text, ArgumentsComeBackWhole) {
  // These arguments are the cases where Windows quoting is hard: spaces, tabs, inner quotes,
  // trailing backslashes, backslashes before a quote, the empty string, non-ASCII text, and a
  // share path ending in a backslash.
  const std::vector<std::string> args = {"plain", "with space", "tab\there", "quote\"inside", "trailing\\",
                                         "back\\\\\"slash", "", "中文 路径", "\\\\server\\share\\"};
  std::wstring line = L"prog";
  for (const auto& a : args) line += L" " + platform::win32::quoteArgument(platform::win32::wide(a));
  int n = 0;
  // The system's own parser must give back "prog" plus exactly one entry per argument. Its array
  // is released with LocalFree.
  wchar_t** parsed = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(n, static_cast<int>(args.size()) + 1);
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(platform::win32::utf8(parsed[i + 1]), args[i]);
  LocalFree(parsed);

  // An embedded NUL cannot pass into a wide string, so the conversion is refused.
  EXPECT_FALSE(platform::win32::utf16(std::string("a\0b", 3)));
  const auto dir = tempFolder();
  const auto named = dir / platform::u8path("群发素材.txt");
  std::ofstream(named) << "x";
  ASSERT_TRUE(fs::exists(named));
  // A non-ASCII file name must round-trip through u8path and come back as the same UTF-8.
  EXPECT_EQ(fs::directory_iterator(dir)->path().filename().string(), "群发素材.txt");
  fs::remove_all(dir);
}

TEST(Win32Process, ExitCodeEnvironmentAndOutput) {
  const auto dir = tempFolder();
  // The variable exists only in the child's environment, so "seen" in the output proves it was
  // passed. exit 7 must come back from wait.
  auto p = platform::startProcess({.exe = systemFile(L"cmd.exe"),
                                   .args = {"/c", "echo %VT_TEST_VALUE%& exit 7"},
                                   .env = {{"VT_TEST_VALUE", "seen"}},
                                   .stdoutFile = dir / "out.txt"});
  ASSERT_TRUE(p) << p.error().msg;
  EXPECT_EQ(p->wait(30s), 7);
  EXPECT_FALSE(p->running());
  std::string line;
  {
    std::ifstream in(dir / "out.txt");
    std::getline(in, line);
  }
  // Only the first four characters are compared, so the line's trailing bytes do not matter.
  EXPECT_EQ(line.substr(0, 4), "seen");

  // A missing executable yields an error rather than a process.
  auto missing = platform::startProcess({.exe = dir / "missing.exe"});
  EXPECT_FALSE(missing);
  fs::remove_all(dir);
}

TEST(Win32Files, NewFilesAndRenames) {
  const auto dir = tempFolder();
  ASSERT_TRUE(platform::writeNewFile(dir / "a", "one", true));
  // writeNewFile refuses to overwrite an existing file. renameNew refuses an existing target,
  // while replaceFile overwrites it, so "a" ends up holding "two".
  EXPECT_FALSE(platform::writeNewFile(dir / "a", "again", false));  // never over an existing file
  ASSERT_TRUE(platform::writeNewFile(dir / "b", "two", false));
  EXPECT_FALSE(platform::renameNew(dir / "b", dir / "a"));
  ASSERT_TRUE(platform::replaceFile(dir / "b", dir / "a"));
  std::string text;
  {
    std::ifstream in(dir / "a");
    std::getline(in, text);
  }
  EXPECT_EQ(text, "two");
  ASSERT_TRUE(platform::renameNew(dir / "a", dir / "c"));
  EXPECT_TRUE(fs::exists(dir / "c"));
  fs::remove_all(dir);
}

TEST(Win32Registry, ValuesRoundTrip) {
  // The key sits under a random subkey. Cleanup deletes the values, then the key, then its parent.
  const std::string key = "Software\\VantorelTest\\" + randomName();
  ASSERT_TRUE(platform::RegSetString(key, "Name", "群管理 1.0"));
  ASSERT_TRUE(platform::RegSetDword(key, "NoModify", 1));
  EXPECT_EQ(platform::RegGetString(key, "name"), "群管理 1.0");  // names match without regard to case
  EXPECT_EQ(platform::RegGetString(key, "NoModify"), std::nullopt);  // a number is not a string
  platform::RegDeleteValue(key, "Name");
  EXPECT_EQ(platform::RegGetString(key, "Name"), std::nullopt);
  platform::RegDeleteValue(key, "NoModify");
  platform::RegDeleteKey(key);
  platform::RegDeleteKey("Software\\VantorelTest");
  EXPECT_EQ(platform::RegGetString(key, "Name"), std::nullopt);

  const auto exe = fs::path(L"C:\\Program Files\\Vantorel\\Vantorel.exe");
  // The autostart value holds the quoted executable path followed by the arguments. The quotes are
  // needed because the path contains a space.
  ASSERT_TRUE(platform::writeAutostart(exe, "/background"));
  EXPECT_TRUE(platform::autostartPresent());
  EXPECT_EQ(platform::RegGetString("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "ZEVK"),
            "\"C:\\Program Files\\Vantorel\\Vantorel.exe\" /background");
  platform::deleteAutostart();
  EXPECT_FALSE(platform::autostartPresent());
}

TEST(Win32Instance, OneInstanceAndItsRequests) {
  // While this process holds the lock, a second acquire fails.
  ASSERT_TRUE(platform::acquireInstanceLock());
  EXPECT_TRUE(platform::instanceRunning());
  EXPECT_FALSE(platform::acquireInstanceLock());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  {
    // The listener lives only inside this block. Requests must arrive in the order they were sent.
    auto l = platform::listenRequests([&](int r) {
      std::lock_guard lock(mu);
      seen.push_back(r);
      cv.notify_all();
    });
    ASSERT_TRUE(l) << l.error().msg;
    EXPECT_TRUE(platform::sendRequest(platform::kShowRequest));
    EXPECT_TRUE(platform::sendRequest(platform::kQuitRequest));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<int>{platform::kShowRequest, platform::kQuitRequest}));
  }
  // The window went with the listener: nobody is told anything now.
  EXPECT_FALSE(platform::sendRequest(platform::kShowRequest));
}

// Log-off or shutdown: the quit request runs the orderly stop, and WM_ENDSESSION
// returns only once the program has let go of its window, since Windows may end
// the process as soon as it returns.
TEST(Win32Instance, SessionEndWaitsForTheOrderlyStop) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  };
  auto l = platform::listenRequests([&](int r) {
    if (r == platform::kQuitRequest) note("quit");
  });
  ASSERT_TRUE(l) << l.error().msg;
  // The listener creates the tray window, so the window can be found by its class.
  const HWND w = FindWindowW(platform::win32::kTrayClass, nullptr);
  ASSERT_NE(w, nullptr);
  std::thread session([&] {
    // SendMessageW blocks the session thread until the window's handler returns, and that only
    // happens after the listener is released.
    SendMessageW(w, WM_ENDSESSION, TRUE, 0);
    note("session ended");
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return !events.empty(); }));
  }
  // Sent while the window waits, as the tray's teardown sends it the icon's removal: answered.
  DWORD_PTR answer = 0;
  // Even while it waits, the window must still answer sent messages; otherwise the teardown would
  // deadlock.
  EXPECT_NE(SendMessageTimeoutW(w, WM_NULL, 0, 0, SMTO_BLOCK, 30000, &answer), 0u);
  note("letting go");
  // Releasing the listener lets WM_ENDSESSION return, which the event order confirms.
  l->reset();
  session.join();
  EXPECT_EQ(events, (std::vector<std::string>{"quit", "letting go", "session ended"}));
}

TEST(Win32Protect, OnlyTheSealOpens) {
  auto sealed = platform::protectData("sk-秘密");
  ASSERT_TRUE(sealed) << sealed.error().msg;
  // The sealed bytes must not contain the plain prefix.
  EXPECT_EQ(sealed->find("sk-"), std::string::npos);
  EXPECT_EQ(platform::unprotectData(*sealed), "sk-秘密");
  // A changed byte never opens to another text; most are refused (Wine leaves some header fields unchecked).
  int refused = 0;
  // The low bit of each byte is flipped in turn. The result must be either refused or the original
  // text, and more than half must be refused.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string broken = *sealed;
    broken[i] ^= 1;
    auto opened = platform::unprotectData(broken);
    if (!opened) ++refused;
    else EXPECT_EQ(*opened, "sk-秘密") << "byte " << i;
  }
  EXPECT_GT(refused, static_cast<int>(sealed->size()) / 2);
}

TEST(Win32Folders, InstallPlaces) {
  EXPECT_FALSE(platform::SpecialFolder(platform::kFolderDesktop).empty());
  EXPECT_FALSE(platform::SpecialFolder(platform::kFolderPrograms).empty());
  // A folder id that is not one of the known constants gives an empty path.
  EXPECT_TRUE(platform::SpecialFolder(5).empty());
  EXPECT_EQ(platform::userProgramsFolder().filename(), "Programs");

  const auto dir = tempFolder();
  const auto link = dir / platform::u8path("卸载 Vantorel.lnk");
  // The shortcut, which has a non-ASCII name, must exist and be non-empty.
  ASSERT_TRUE(platform::CreateShortcut(link, systemFile(L"cmd.exe"), "", dir, "Vantorel", {}));
  EXPECT_GT(fs::file_size(link), 0u);
  fs::remove_all(dir);
}
