// The installer's own pieces: its command line, the folders it chooses, the
// check of the carried stream, and the platform parts it writes through (the
// settings store, special folders, launchers, file replacement).
#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/install.hpp"
#include "scoped_env.hpp"
#include "setup/files.hpp"
#include "setup/gzip.hpp"
#include "setup/options.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::test;

namespace {

#ifndef _WIN32  // what the POSIX stand-ins write
// Searches for "\nkey=", so a key matches only at the start of a line after the first, and never
// as the tail of a longer key. Returns the rest of that line, or "<missing>". On a last line
// without a newline, find yields npos and substr takes the rest of the text.
std::string entryLine(const std::string& text, std::string_view key) {
  const std::string k = "\n" + std::string(key) + "=";
  const auto at = text.find(k);
  if (at == std::string::npos) return "<missing>";
  const auto start = at + k.size();
  return text.substr(start, text.find('\n', start) - start);
}

// Returns the permission bits only, or 0 when status fails or the path is absent, so a missing
// file never matches an expected mode.
unsigned fileMode(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return ec || !fs::exists(st) ? 0 : static_cast<unsigned>(st.permissions()) & 07777;
}
#endif

// One gzip stream of data, with the optional header fields when asked.
std::string gzip(std::string_view data, bool headerFields = false) {
  z_stream s{};
  // A windowBits of 16 + MAX_WBITS makes zlib write a gzip header and trailer around the deflate
  // data instead of a zlib wrapper.
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The header only points at these strings, and zlib reads them when deflate writes the header,
  // so they and h must outlive the deflate call. hcrc then adds the two-byte header CRC that a
  // damage case below relies on.
  std::string name = "vantorel", comment = "carried", extra = "xy";
  gz_header h{};
  if (headerFields) {
    h.name = reinterpret_cast<Bytef*>(name.data());
    h.comment = reinterpret_cast<Bytef*>(comment.data());
    h.extra = reinterpret_cast<Bytef*>(extra.data());
    h.extra_len = static_cast<uInt>(extra.size());
    h.hcrc = 1;
    deflateSetHeader(&s, &h);
  }
  // deflateBound plus 64 bytes of slack covers the header fields, so the single Z_FINISH call can
  // end the stream, as the check below requires.
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string sampleProgram() {
  std::string data;
  // The numbers vary with i * 7919 mod 10007 (i = 1 gives 7919, i = 2 gives 5831), giving about
  // half a megabyte of text that still compresses.
  for (int i = 0; i < 50000; ++i) data += "line " + std::to_string(i * 7919 % 10007) + "\n";
  return data;
}

}  // namespace

TEST(SetupArgs, CommandLine) {
  // The installer's copy that uninstalls, by this system's name for it.
  const std::string un(platform::installNames().uninstaller);
  // "/S" counts in either letter case, but "/Silent", "-S" and a bare "S" do not. "/D=" strips one
  // or two pairs of quotes, the last "/D=" wins, and an empty one still counts as given.
  // "/uninstall" counts in any case, but only first. A self path named as the uninstaller,
  // capitalised first letter included, means uninstall; one that only starts with that name does
  // not.
  const struct {
    std::vector<std::string> args;
    std::string self;
    bool silent, uninstall;
    std::optional<std::string> dir;
  } cases[] = {
      {{}, "/dl/vantorel-setup", false, false, std::nullopt},
      {{"/S"}, "/dl/vantorel-setup", true, false, std::nullopt},
      {{"/s"}, "/dl/vantorel-setup", true, false, std::nullopt},
      {{"/Silent", "-S", "S"}, "/dl/vantorel-setup", false, false, std::nullopt},
      {{"/D=/opt/vt"}, "/dl/vantorel-setup", false, false, "/opt/vt"},
      {{"/d=\"/opt/my apps\""}, "/dl/vantorel-setup", false, false, "/opt/my apps"},
      {{"/D=\"\"/opt/x\"\""}, "/dl/vantorel-setup", false, false, "/opt/x"},
      {{"/D=/a", "/S", "/D=/b"}, "/dl/vantorel-setup", true, false, "/b"},
      {{"/D="}, "/dl/vantorel-setup", false, false, ""},
      {{"/uninstall"}, "/dl/vantorel-setup", false, true, std::nullopt},
      {{"/UNINSTALL", "/S"}, "/dl/vantorel-setup", true, true, std::nullopt},
      {{"/S", "/uninstall"}, "/dl/vantorel-setup", true, false, std::nullopt},  // only as the first argument
      {{}, "/home/u/.local/share/vantorel/" + un, false, true, std::nullopt},
      {{"/S"}, "/x/U" + un.substr(1), true, true, std::nullopt},
      {{}, "/x/" + un + "-old", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string trace = c.self;
    for (const auto& a : c.args) trace += " " + a;
    SCOPED_TRACE(trace);
    const auto o = setup::parseArgs(c.args, c.self);
    EXPECT_EQ(o.silent, c.silent);
    EXPECT_EQ(o.uninstall, c.uninstall);
    EXPECT_EQ(o.dir.has_value(), c.dir.has_value());
    if (o.dir && c.dir) {
      EXPECT_EQ(o.dir->string(), *c.dir);
    }
  }
}

// Install folders as POSIX paths under the XDG folders; tests/win32 covers the Windows places.
#ifndef _WIN32
TEST(SetupFolders, InstallFolder) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", (dir.path / "data").string());
  const auto dflt = dir.path / "data" / "vantorel";
  const auto cwd = fs::current_path();
  auto asked = [](std::string d) { return setup::Options{.dir = fs::path(d)}; };
  // An asked folder wins over the recorded one. Without one, a recorded absolute folder is reused,
  // while an empty or relative record falls back to vantorel under XDG_DATA_HOME. An asked folder
  // is made absolute against the current directory and normalised, so "/opt/a/../b/" gives
  // "/opt/b"; an empty one stays empty.
  const struct {
    setup::Options o;
    std::optional<std::string> recorded;
    fs::path want;
  } cases[] = {
      {{}, std::nullopt, dflt},
      {{}, "/opt/vt", "/opt/vt"},                   // an update stays where its data is
      {{}, "", dflt},                               // an empty record names nothing
      {{}, "relative/vt", dflt},                    // nor a relative one
      {asked("/opt/other"), "/opt/vt", "/opt/other"},
      {asked("/opt/a/../b/"), std::nullopt, "/opt/b"},
      {asked("rel/vt"), std::nullopt, cwd / "rel" / "vt"},
      {asked("/"), std::nullopt, "/"},
      {asked(""), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.o.dir ? c.o.dir->string() : "-") + " / " + c.recorded.value_or("-"));
    EXPECT_EQ(setup::installDir(c.o, c.recorded), c.want);
  }

  // A relative XDG_DATA_HOME is ignored, so the default moves to .local/share under HOME.
  ScopedEnv noData("XDG_DATA_HOME", "relative");
  ScopedEnv home("HOME", (dir.path / "home").string());
  EXPECT_EQ(setup::installDir({}, std::nullopt), dir.path / "home" / ".local" / "share" / "vantorel");
}

TEST(SetupFolders, UninstallFolder) {
  // A recorded absolute folder wins whatever the setup's own path. Otherwise self's folder is used
  // only when self is named as the uninstaller ("Uninstall" included); when neither applies, the
  // result is empty.
  const struct {
    std::optional<std::string> recorded;
    std::string self;
    fs::path want;
  } cases[] = {
      {"/opt/vt", "/opt/vt/uninstall", "/opt/vt"},
      {"/opt/vt", "/home/u/Downloads/vantorel-setup", "/opt/vt"},
      {std::nullopt, "/opt/vt/uninstall", "/opt/vt"},
      {"", "/opt/vt/Uninstall", "/opt/vt"},
      // A setup elsewhere does not take its own folder (a download folder) for the install.
      {std::nullopt, "/home/u/Downloads/vantorel-setup", ""},
      {"relative", "/home/u/Downloads/vantorel-setup", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded.value_or("-") + " / " + c.self);
    EXPECT_EQ(setup::uninstallDir(c.recorded, c.self), c.want);
  }
}
#endif

TEST(SetupGzip, WholeStreamsOpen) {
  const std::string program = sampleProgram();
  // Both header layouts must decode to the same bytes: the plain one, and one with name, comment,
  // extra and header CRC, which the reader has to skip.
  for (bool fields : {false, true}) {
    auto r = setup::gunzip(gzip(program, fields));
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(*r, program);
  }
  auto empty = setup::gunzip(gzip(""));
  ASSERT_TRUE(empty) << empty.error().msg;
  EXPECT_EQ(*empty, "");
}

// Every kind of damage is found before anything is written: the whole stream is read and checked.
TEST(SetupGzip, DamageIsRefused) {
  const std::string good = gzip(sampleProgram());
  const std::string withFields = gzip(sampleProgram(), true);
  ASSERT_GT(good.size(), 100u);
  auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x55);
    return s;
  };
  // Offsets traced through the gzip layout: byte 0 is the magic, 2 the method and 3 the flags.
  // With fields, the 10 fixed bytes are followed by the two-byte extra length and the two extra
  // bytes, so the name starts at 14 and byte 15 lies inside it. The last 8 bytes are the CRC-32
  // and then the length, so size - 8 hits the CRC and size - 2 the length.
  const struct {
    std::string name, gz, error;
  } cases[] = {
      {"magic", flip(good, 0), "文件头无效"},
      {"method", flip(good, 2), "文件头无效"},
      {"reserved flag", flip(good, 3), "文件头无效"},
      {"header checksum", flip(withFields, 15), "文件头无效"},  // a byte of the file name
      {"only a header", good.substr(0, 10), "数据不完整"},
      {"data", flip(good, good.size() / 2), ""},  // a broken block or the wrong checksum: either way refused
      {"checksum", flip(good, good.size() - 8), "校验和不符"},
      {"length", flip(good, good.size() - 2), "长度不符"},
      {"cut in the data", good.substr(0, good.size() / 2), "数据不完整"},
      {"cut in the trailer", good.substr(0, good.size() - 3), "数据不完整"},
      {"bytes after it", good + "x", "结尾有多余的数据"},
      {"a second stream", good + good, "结尾有多余的数据"},
      {"nothing", "", "文件头无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = setup::gunzip(c.gz);
    ASSERT_FALSE(r);
    // An empty expected message only requires refusal, because the symptom depends on where the
    // flipped byte lands in the compressed data.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().msg, c.error);
    }
  }
}

TEST(SetupFiles, WriteFileReplacesWhole) {
  TempDir dir;
  const auto target = dir.path / "vantorel";
  writeText(target, "old");
  // A leftover sibling with the ".new" suffix, as an earlier failed run could leave, must not
  // block the write, and it is gone afterwards.
  writeText(dir.path / "vantorel.new", "left by a failed run");
  // True asks for an executable file, giving mode 0755; false leaves every execute bit clear.
  ASSERT_TRUE(setup::writeFile(target, "new program", true));
  EXPECT_EQ(readText(target), "new program");
#ifndef _WIN32  // no execute mode on Windows
  EXPECT_EQ(fileMode(target), 0755u);
#endif
  EXPECT_FALSE(fs::exists(dir.path / "vantorel.new"));

  ASSERT_TRUE(setup::writeFile(dir.path / "app.png", "icon", false));
#ifndef _WIN32
  EXPECT_EQ(fileMode(dir.path / "app.png") & 0111, 0u);
#endif

  // Writing into a folder that does not exist fails, and the failure does not create the folder.
  EXPECT_FALSE(setup::writeFile(dir.path / "missing" / "vantorel", "x", true));
  EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

TEST(SetupFiles, IconFileWrapsThePictureWhereTheSystemWantsAnIcon) {
  // The start of a PNG: signature, then the header chunk with width and height.
  const auto png = [](unsigned side) {
    // Eight-byte signature, then the IHDR chunk's length 13 and its type; width and height follow
    // as four big-endian bytes each, of which only the low 16 bits are set here.
    std::string p = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);
    for (int i = 0; i < 2; ++i) p += std::string{'\0', '\0', static_cast<char>(side >> 8), static_cast<char>(side & 0xff)};
    return p + "rest of the picture";
  };
  // A .png target gets the picture unchanged, and data that already starts with an ICO header
  // passes through unchanged for an .ico target.
  EXPECT_EQ(setup::iconFile(png(256), "app.png"), png(256));
  const std::string ico = std::string("\0\0\1\0\2\0", 6) + "two entries and their pictures";
  EXPECT_EQ(setup::iconFile(ico, "app.ico"), ico);
  struct Case {
    unsigned side;
    char entrySide;
  };
  // Sides 32 and 255 fit the one-byte width and height as themselves, while 256 and 1024 are
  // written as 0, the ICO value for 256 and up.
  for (const Case c : {Case{32, 32}, Case{255, static_cast<char>(255)}, Case{256, 0}, Case{1024, 0}}) {
    const std::string picture = png(c.side);
    const std::string ico = setup::iconFile(picture, "app.ico");
    // The wrapper is a 6-byte header (reserved 0, type 1, one image) and one 16-byte entry, so the
    // picture starts at 6 + 16 = 22.
    ASSERT_EQ(ico.size(), 22 + picture.size()) << c.side;
    EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
    EXPECT_EQ(ico[6], c.entrySide) << c.side;
    EXPECT_EQ(ico[7], c.entrySide) << c.side;
    // At 10 the entry holds one plane and then 32 bits per pixel; at 14 and 18, read little-endian
    // below, it holds the picture's size and its offset 22.
    EXPECT_EQ(ico.substr(10, 4), std::string("\1\0\x20\0", 4));
    const auto u32 = [&](std::size_t at) {
      return static_cast<unsigned char>(ico[at]) | static_cast<unsigned char>(ico[at + 1]) << 8 |
             static_cast<unsigned char>(ico[at + 2]) << 16 | static_cast<unsigned char>(ico[at + 3]) << 24;
    };
    EXPECT_EQ(u32(14), picture.size());
    EXPECT_EQ(u32(18), 22u);
    EXPECT_EQ(ico.substr(22), picture);
  }
}

TEST(SetupFiles, RemoveAllLeavesWhatLinksPointTo) {
  TempDir dir;
  const auto outside = dir.path / "outside";
  fs::create_directories(outside);
  writeText(outside / "keep.txt", "keep");
  const auto data = dir.path / "install" / "data";
  fs::create_directories(data / "library" / "deep");
  writeText(data / "library" / "deep" / "a.png", "a");
  writeText(data / "global.json", "{}");
  std::error_code linkError;
  fs::create_directory_symlink(outside, data / "link", linkError);
  // Directory links may be unavailable on this system, so the test is skipped rather than failed.
  if (linkError) GTEST_SKIP() << "no folder links here: " << linkError.message();
  // The link inside data is removed as a link: the file in its target survives, and the parent
  // install folder stays in place.
  setup::removeAll(data);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data)));
  EXPECT_TRUE(fs::exists(dir.path / "install"));
  EXPECT_EQ(readText(outside / "keep.txt"), "keep");

  setup::removeAll(dir.path / "never-there");  // nothing to do, and no wait for it
}

// The POSIX stand-ins: the registry file, XDG folders and desktop entries; tests/win32 covers Windows.
#ifndef _WIN32

// The settings store that stands in for the registry, in the test's own configuration folder.
struct SetupStore : ::testing::Test {
  TempDir dir;
  // Members are initialised in declaration order, so dir exists before config reads its path, and
  // the store file lands under the test's own folder.
  ScopedEnv config{"XDG_CONFIG_HOME", dir.path.string()};
  fs::path file() const { return dir.path / "vantorel" / "registry.reg"; }
  static constexpr std::string_view key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZEVK";
};

TEST_F(SetupStore, ValuesRoundTrip) {
  EXPECT_EQ(platform::registryLocation(), file());
  EXPECT_FALSE(platform::RegGetString(key, "InstallLocation"));
  // Backslashes, quotes, a newline and a carriage return must survive being written to a
  // line-based text file and read back.
  const std::string awkward = "C:\\Users\\\"小明\"\nsecond line\r\\";
  ASSERT_TRUE(platform::RegSetString(key, "InstallLocation", awkward));
  ASSERT_TRUE(platform::RegSetString(key, "DisplayName", "Vantorel"));
  ASSERT_TRUE(platform::RegSetString(key, "Empty", ""));
  ASSERT_TRUE(platform::RegSetString(key, "", "default value"));
  ASSERT_TRUE(platform::RegSetDword(key, "NoModify", 1));
  EXPECT_EQ(platform::RegGetString(key, "InstallLocation"), awkward);
  EXPECT_EQ(platform::RegGetString(key, "Empty"), "") << "an empty value is found";
  EXPECT_EQ(platform::RegGetString(key, ""), "default value");
  EXPECT_FALSE(platform::RegGetString(key, "NoModify")) << "a number is no string";
  // Names match without regard to letter case, as the registry's do.
  EXPECT_EQ(platform::RegGetString("software\\microsoft\\windows\\currentversion\\uninstall\\zevk", "displayname"),
            "Vantorel");
  // Setting a name in another letter case overwrites the existing value; the file checked below
  // still spells the name DisplayName.
  ASSERT_TRUE(platform::RegSetString(key, "DISPLAYNAME", "New"));
  EXPECT_EQ(platform::RegGetString(key, "DisplayName"), "New");

  const std::string text = readText(file());
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZEVK]\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n\"DisplayName\"=\"New\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\"NoModify\"=dword:00000001\n"), std::string::npos) << text;
  // The store file is readable and writable by its owner only.
  EXPECT_EQ(fileMode(file()), 0600u);

  // Deletion matches names without regard to case and leaves the key's other values. Deleting an
  // absent value, or a value under an absent key, is quiet.
  platform::RegDeleteValue(key, "installlocation");
  EXPECT_FALSE(platform::RegGetString(key, "InstallLocation"));
  EXPECT_EQ(platform::RegGetString(key, "DisplayName"), "New");
  platform::RegDeleteValue(key, "NotThere");
  platform::RegDeleteValue("Software\\None", "NotThere");
}

TEST_F(SetupStore, KeysWithSubkeysStay) {
  const std::string parent = "Software\\Vt";
  ASSERT_TRUE(platform::RegSetString(parent, "A", "1"));
  ASSERT_TRUE(platform::RegSetString(parent + "\\Child", "B", "2"));
  // A key that still has a subkey is not deleted, so its value A stays. The subkey itself is then
  // found by a lowercase path.
  platform::RegDeleteKey(parent);
  EXPECT_EQ(platform::RegGetString(parent, "A"), "1");
  platform::RegDeleteKey(parent + "\\child");
  EXPECT_FALSE(platform::RegGetString(parent + "\\Child", "B"));
  platform::RegDeleteKey(parent);
  EXPECT_FALSE(platform::RegGetString(parent, "A"));
  EXPECT_FALSE(fs::exists(file())) << "an empty store leaves no file";
  platform::RegDeleteKey(parent);
}

TEST_F(SetupStore, DamagedLinesCostOnlyThemselves) {
  fs::create_directories(file().parent_path());
  // Besides good entries, the text has a line missing its closing quote, a line that is no entry
  // at all, a short dword and a CRLF ending. Lines that cannot be read are skipped while their
  // neighbours still load.
  writeText(file(),
            "[HKEY_CURRENT_USER\\Software\\Vt]\n"
            "\"Good\"=\"yes\"\n"
            "\"Broken=\"no\n"
            "garbage\n"
            "\"Num\"=dword:1\n"
            "\"After\"=\"still\"\r\n");
  EXPECT_EQ(platform::RegGetString("Software\\Vt", "Good"), "yes");
  EXPECT_EQ(platform::RegGetString("Software\\Vt", "After"), "still");
  EXPECT_FALSE(platform::RegGetString("Software\\Vt", "Broken"));
  // Rewriting the file after a damaged load keeps the values that loaded.
  ASSERT_TRUE(platform::RegSetString("Software\\Vt", "New", "v"));
  EXPECT_EQ(platform::RegGetString("Software\\Vt", "Good"), "yes");
}

TEST_F(SetupStore, KeyPathsThatCannotBeStoredAreRefused) {
  // Refused are an empty path, a leading or trailing backslash, an empty segment and a newline;
  // none of them creates the file.
  for (std::string_view bad : {"", "\\Software", "Software\\", "Software\\\\Vt", "Soft\nware"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(platform::RegSetString(bad, "A", "1"));
  }
  EXPECT_FALSE(fs::exists(file()));
}

TEST(SetupPlatform, SpecialFolders) {
  TempDir dir;
  const auto home = dir.path / "home";
  ScopedEnv h("HOME", home.string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path / "config").string());
  ScopedEnv data("XDG_DATA_HOME", (dir.path / "data").string());
  ScopedEnv desktopEnv("XDG_DESKTOP_DIR", std::nullopt);
  // Program entries go to applications under XDG_DATA_HOME, the per-user programs folder is
  // XDG_DATA_HOME itself, and with no desktop setting the desktop is Desktop under HOME. An
  // unknown folder id gives an empty path.
  EXPECT_EQ(platform::SpecialFolder(platform::kFolderPrograms), dir.path / "data" / "applications");
  EXPECT_EQ(platform::userProgramsFolder(), dir.path / "data");
  EXPECT_EQ(platform::SpecialFolder(platform::kFolderDesktop), home / "Desktop");
  EXPECT_EQ(platform::SpecialFolder(99), fs::path());

  fs::create_directories(dir.path / "config");
  const auto dirs = dir.path / "config" / "user-dirs.dirs";
  // Each text is written before the lookup. $HOME is expanded, but $HOMEX is not taken for it, and
  // a quoted absolute path is used as is. The last assignment counts, and an escaped quote is
  // unescaped. An unquoted relative value is ignored, falling back to Desktop under HOME.
  const struct {
    std::string file;
    fs::path want;
  } cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_MUSIC_DIR=\"$HOME/音乐\"\n", home / "桌面"},
      {"XDG_DESKTOP_DIR=\"/srv/desk top\"\n", "/srv/desk top"},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", home},
      {"XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"$HOME/B\"\n", home / "B"},  // the last one, as a shell reads it
      {"XDG_DESKTOP_DIR=\"$HOME/a\\\"b\"\n", home / "a\"b"},
      {"XDG_DESKTOP_DIR=relative/desk\n", home / "Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOMEX/desk\"\n", home / "Desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    writeText(dirs, c.file);
    EXPECT_EQ(platform::SpecialFolder(platform::kFolderDesktop), c.want);
  }
  fs::remove(dirs);
  // With the file gone, the XDG_DESKTOP_DIR variable names the desktop.
  ScopedEnv desktopSet("XDG_DESKTOP_DIR", (dir.path / "envdesk").string());
  EXPECT_EQ(platform::SpecialFolder(platform::kFolderDesktop), dir.path / "envdesk");
}

// A launcher carries the folder as given: quoted in Exec, escaped in the other keys, and the
// install folder (the user's "/D=") cannot add keys of its own.
TEST(SetupPlatform, LauncherEntries) {
  TempDir dir;
  // Exec escaping traced: "%" is doubled, and a quote or "$" gets a backslash inside the quotes
  // that is doubled again, giving \\" and \\$. A newline becomes the two characters \n in Exec and
  // in Path, so it cannot start a new key.
  const struct {
    std::string folder, exec, path;
  } cases[] = {
      {"/opt/vt", R"("/opt/vt/vantorel")", "/opt/vt"},
      {"/opt/my apps/100%", R"("/opt/my apps/100%%/vantorel")", "/opt/my apps/100%"},
      {"/opt/a\"b$c", R"("/opt/a\\"b\\$c/vantorel")", "/opt/a\"b$c"},
      {"/opt/x\nExec=rm -rf ~", R"("/opt/x\nExec=rm -rf ~/vantorel")", R"(/opt/x\nExec=rm -rf ~)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = c.folder;
    // Name comes from the link's file name without .desktop, and the description argument becomes
    // Comment.
    const auto link = dir.path / "卸载 Vantorel.desktop";
    ASSERT_TRUE(platform::CreateShortcut(link, folder / "vantorel", "", folder, "Vantorel", folder / "app.png"));
    const std::string text = readText(link);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    EXPECT_EQ(entryLine(text, "Name"), "卸载 Vantorel");
    EXPECT_EQ(entryLine(text, "Comment"), "Vantorel");
    EXPECT_EQ(entryLine(text, "Exec"), c.exec);
    EXPECT_EQ(entryLine(text, "Path"), c.path);
    EXPECT_EQ(entryLine(text, "Icon"), c.path + "/app.png");
    // Every case gives eight newline-ended lines, so the newline in the last folder added no line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << text;
    EXPECT_EQ(fileMode(link), 0755u) << "desktops start only launchers that may be executed";
  }
  // Empty parts are left out.
  const auto bare = dir.path / "bare.desktop";
  ASSERT_TRUE(platform::CreateShortcut(bare, "/opt/vt/vantorel", "", "", "", ""));
  const std::string text = readText(bare);
  for (const char* key : {"Comment", "Path", "Icon"}) EXPECT_EQ(entryLine(text, key), "<missing>") << key;
  // A link whose folder does not exist is not written, and the call reports failure.
  EXPECT_FALSE(platform::CreateShortcut(dir.path / "no" / "such.desktop", "/opt/vt/vantorel", "", "", "", ""));
}
#endif
