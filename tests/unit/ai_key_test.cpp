/*
 * Tests the sealing of the AI API key: base64 round trips, the POSIX key file that
 * platform::protectData creates, and how globalStore seals the key on save and opens it on load.
 * The SealedKey fixture points XDG_CONFIG_HOME into a temporary folder, so each test gets a key
 * file of its own. It also gathers every log line through setLogObserver, which lets tests assert
 * that a case logs nothing or exactly one line. load() reads global.json through a fresh
 * globalStore, while storedKey() reads the raw apiKey text from the file, bypassing the store.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "core/log.hpp"
#include "core/token.hpp"
#include "platform/platform.hpp"
#include "scoped_env.hpp"
#include "settings/global.hpp"
#include "support.hpp"

using namespace vt;
namespace fs = std::filesystem;

namespace {

using EnvVar = vt::test::ScopedEnv;

// The user's key lives in a folder of the test's own.
struct SealedKey : ::testing::Test {
  vt::test::TempDir dir;
  // Declared after dir because its initializer reads dir.path, and members are initialized in
  // declaration order.
  EnvVar xdg{"XDG_CONFIG_HOME", (dir.path / "config").string()};
  std::vector<std::string> lines;
  // The observer takes this mutex before each append, so appends from loggers on different threads
  // cannot interleave.
  std::mutex linesMu;
  fs::path keyFile() const { return dir.path / "config" / "vantorel" / "protect.key"; }
  fs::path globalFile() const { return dir.path / "global.json"; }
  void SetUp() override {
    // The lambda captures this and writes into lines, so it must only be installed for the
    // fixture's lifetime.
    setLogObserver([this](const std::string& l) {
      std::lock_guard lock(linesMu);
      lines.push_back(l);
    });
  }
  // Cleared here because the installed lambda points at this fixture; a log line written after
  // destruction would otherwise touch freed members.
  void TearDown() override { setLogObserver(nullptr); }
  // A new store on every call, so the result reflects only what the file on disk holds, not the
  // in-memory state of a store a test is editing.
  std::shared_ptr<const Global> load() {
    globalStore s;
    s.load(globalFile());
    return s.getGlobal();
  }
  std::string storedKey() const {
    // Reads apiKey straight from the saved JSON, so tests can see whether the stored form is
    // sealed or plain.
    return json::OJson::parse(vt::test::readText(globalFile()))["ai"]["apiKey"].get<std::string>();
  }
};

// Replaces the whole ai block, so between calls only the key differs; key is captured by reference
// and must outlive the update call.
Result<std::shared_ptr<const Global>> setKey(globalStore& s, std::string key) {
  return s.updateGlobal([&](Global& g) -> Result<void> {
    g.ai = {"https://api.example.com/v1", key, "gpt-x", "", 300};
    return {};
  });
}

}  // namespace

// Encodes then decodes inputs of zero, one, two and three bytes, covering each padding length,
// plus binary and multibyte UTF-8; then checks that malformed inputs are refused.
TEST(Base64, DecodeReversesEncode) {
  using namespace std::string_view_literals;
  // string_view literals keep the embedded NUL byte; built from a plain char pointer, the string
  // would stop at it.
  for (std::string_view raw : {""sv, "a"sv, "ab"sv, "abc"sv, "\x00\xff\x10\x80 binary"sv, "密钥"sv})
    EXPECT_EQ(base64Decode(base64Encode(raw)), std::string(raw)) << raw;
  // Refused inputs include lengths that are not a multiple of four, padding inside or after data,
  // too much padding, the URL-safe alphabet and a trailing newline.
  for (std::string_view bad : {"a", "abc", "ab=c", "a===", "ab-_", "ab==ab==", "Zm9v\n"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

// The POSIX layer's key file; Windows seals with the user's own data protection (tests/win32).
#ifndef _WIN32
TEST_F(SealedKey, ProtectRoundTripAndTheKeyFile) {
  // No key file exists before the first sealing, so the call below must create it.
  ASSERT_FALSE(fs::exists(keyFile()));
  auto a = platform::protectData("sk-secret");
  auto b = platform::protectData("sk-secret");
  ASSERT_TRUE(a) << a.error().msg;
  ASSERT_TRUE(b) << b.error().msg;
  // The same plaintext sealed twice gives different bytes; equal output would mean the nonce is
  // reused.
  EXPECT_NE(*a, *b) << "each sealing takes a fresh nonce";
  EXPECT_EQ(a->find("sk-secret"), std::string::npos);
  EXPECT_EQ(platform::unprotectData(*a).value_or("?"), "sk-secret");
  EXPECT_EQ(platform::unprotectData(*b).value_or("?"), "sk-secret");
  // An empty plaintext must seal and open to an empty string; value_or("?") tells that apart from
  // a failed open.
  auto empty = platform::protectData("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(platform::unprotectData(*empty).value_or("?"), "");

  // One key, readable by the user alone, in a folder of the user's alone.
  EXPECT_EQ(fs::file_size(keyFile()), 32u);
  // Expected mode is owner read and write only, and the folder owner-only; any group or other bit
  // fails the test.
  EXPECT_EQ(fs::status(keyFile()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(keyFile().parent_path()).permissions(), fs::perms::owner_all);
  std::size_t files = 0;
  // Counts every entry in the key's folder; a leftover from writing the key would make the count
  // exceed one.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(keyFile().parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left beside the key";
}

// Each altered copy, the truncated text and the empty string must all fail to open; then a swapped
// or removed key file must fail too.
TEST_F(SealedKey, ProtectOpensOnlyWhatItSealed) {
  auto sealed = platform::protectData("sk-secret");
  ASSERT_TRUE(sealed);
  auto flipped = [&](std::size_t at) {
    std::string s = *sealed;
    // XOR with 1 flips the lowest bit, so the byte always changes, whatever its value.
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  const std::string cases[] = {
      flipped(0),                   // version
      flipped(3),                   // nonce
      flipped(14),                  // cipher text
      flipped(sealed->size() - 1),  // tag
      sealed->substr(0, sealed->size() - 1),
      "",
  };
  for (const auto& c : cases) EXPECT_FALSE(platform::unprotectData(c));

  // Under another user's key (another key file) it does not open.
  vt::test::writeText(keyFile(), std::string(32, 'k'));
  EXPECT_FALSE(platform::unprotectData(*sealed));
  // Without a key file it does not open, and no key is made for it.
  fs::remove(keyFile());
  EXPECT_FALSE(platform::unprotectData(*sealed));
  // Opening must not create a key file: a new key could never open text sealed under the old one.
  EXPECT_FALSE(fs::exists(keyFile()));
}

// XDG_CONFIG_HOME is used when absolute; a relative value is ignored in favour of HOME/.config;
// with neither variable set, sealing fails and no path is expected.
TEST_F(SealedKey, WhereTheKeyFileLives) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<fs::path> want;
  };
  const fs::path d = dir.path;
  const Case cases[] = {
      {(d / "x").string(), (d / "h").string(), d / "x" / "vantorel" / "protect.key"},
      {std::nullopt, (d / "h").string(), d / "h" / ".config" / "vantorel" / "protect.key"},
      {"relative/path", (d / "h2").string(), d / "h2" / ".config" / "vantorel" / "protect.key"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // HOME is set for this iteration only, so each case starts from its own HOME value.
    EnvVar home{"HOME", c.home};
    // An empty optional in the table stands for an unset variable.
    xdg.set(c.xdg);
    auto r = platform::protectData("k");
    if (c.want) {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_TRUE(fs::exists(*c.want)) << *c.want;
    } else {
      EXPECT_FALSE(r);
    }
  }
}
#endif

// Checks that the key is plain in memory but sealed in the file, that an empty key is stored as an
// empty string, and that neither save logs anything.
TEST_F(SealedKey, SavedSealedAndOpenedOnLoad) {
  globalStore s;
  s.load(globalFile());
  auto r = setKey(s, "sk-secret-1234");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ((*r)->ai.apiKey, "sk-secret-1234") << "in memory the key is plain";
  // Searches only for the key's prefix, so even a partly plain key in the file fails the test.
  EXPECT_EQ(vt::test::readText(globalFile()).find("sk-secret"), std::string::npos);
  EXPECT_TRUE(storedKey().starts_with(kSealedKeyMark)) << storedKey();

  // load() uses a fresh store, so a match proves the sealed text in the file opens again.
  EXPECT_EQ(load()->ai.apiKey, "sk-secret-1234");
  // A document without a key stores none.
  ASSERT_TRUE(setKey(s, ""));
  EXPECT_EQ(storedKey(), "");
  EXPECT_EQ(load()->ai.apiKey, "");
  EXPECT_TRUE(lines.empty());
}

// A file with a plain key padded by spaces loads as the trimmed key ("sk-old") and is left
// untouched; the next unrelated save writes the key sealed.
TEST_F(SealedKey, PlainKeyOfAnOlderFileIsSealedAtTheNextSave) {
  const std::string older =
      R"({"blacklist":[{"qq":5,"reason":"r","addedAt":1}],"ai":{"baseURL":"https://h","apiKey":" sk-old ","model":"m"}})";
  vt::test::writeText(globalFile(), older);
  globalStore s;
  s.load(globalFile());
  EXPECT_EQ(s.getGlobal()->ai.apiKey, "sk-old");
  EXPECT_EQ(vt::test::readText(globalFile()), older) << "loading writes nothing";

  ASSERT_TRUE(s.updateGlobal([](Global& g) -> Result<void> {
    // An edit that does not touch ai still rewrites the whole document, and that sealing of the
    // key is what the test checks.
    g.blacklist.push_back({6, "", 2});
    return {};
  }));
  EXPECT_TRUE(storedKey().starts_with(kSealedKeyMark)) << storedKey();
  EXPECT_EQ(load()->ai.apiKey, "sk-old");
}

// A foreign or damaged key file (POSIX).
#ifndef _WIN32
TEST_F(SealedKey, KeyThatCannotBeOpenedIsDroppedWithOneLine) {
  // Sealed under the fixture's own key file, so "good" is a valid stored key until that file is
  // replaced.
  auto sealed = platform::protectData("sk-secret");
  ASSERT_TRUE(sealed);
  // The stored form: the sealed mark followed by base64 of the sealed bytes.
  const std::string good = std::string(kSealedKeyMark) + base64Encode(*sealed);
  struct Case {
    std::string stored;
    bool otherKey;  // the key file was replaced (another user, another machine)
  };
  const Case cases[] = {
      {std::string(kSealedKeyMark) + "!!!", false},
      {std::string(kSealedKeyMark) + base64Encode("not sealed by us"), false},
      {good, true},
  };
  for (const auto& c : cases) {
    lines.clear();
    // Only the last case replaces the key file, so the two earlier cases still run with the
    // original key.
    if (c.otherKey) vt::test::writeText(keyFile(), std::string(32, 'o'));
    vt::test::writeText(globalFile(), R"({"blacklist":[{"qq":5}],"ai":{"baseURL":"https://h","model":"m","apiKey":")" +
                                          c.stored + R"("}})");
    const auto g = load();
    EXPECT_EQ(g->ai.apiKey, "") << c.stored;
    EXPECT_EQ(g->ai.baseURL, "https://h");
    ASSERT_EQ(g->blacklist.size(), 1u) << "the rest of the document is kept";
    // Exactly one log line per bad key, and the rest of the document still loads.
    ASSERT_EQ(lines.size(), 1u) << c.stored;
    EXPECT_NE(lines[0].find("AI 密钥无法解开"), std::string::npos) << lines[0];
  }
}

// With a damaged key file, saving a new key must fail, keep the same in-memory snapshot (same
// pointer), leave global.json unchanged and leave the key file as it was.
TEST_F(SealedKey, SaveFailsRatherThanWriteTheKeyPlain) {
  globalStore s;
  s.load(globalFile());
  ASSERT_TRUE(setKey(s, "sk-first"));
  const std::string text = vt::test::readText(globalFile());
  const auto before = s.getGlobal();

  // Five bytes instead of the 32 the key file holds, so sealing cannot use it.
  vt::test::writeText(keyFile(), "short");  // a damaged key file
  auto r = setKey(s, "sk-second");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("AI 密钥加密失败：")) << r.error().msg;
  EXPECT_EQ(s.getGlobal(), before);
  EXPECT_EQ(vt::test::readText(globalFile()), text);
  EXPECT_EQ(vt::test::readText(keyFile()), "short") << "an existing key file is never replaced";
}
#endif
