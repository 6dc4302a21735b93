// The start at log-on: the XDG autostart entry written, read back and removed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "scoped_env.hpp"
#include "shell/shell.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::test;

namespace {

std::string execLine(const fs::path& entry) {
  const std::string text = readText(entry);
  const auto at = text.find("\nExec=");
  if (at == std::string::npos) return {};
  return text.substr(at + 6, text.find('\n', at + 1) - at - 6);
}

}  // namespace

// The XDG autostart entry of the POSIX layer; tests/win32 covers the Windows one.
#ifndef _WIN32
TEST(ShellAutostart, OnWritesTheEntryAndOffRemovesIt) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path.string());
  const auto entry = dir.path / "autostart" / "ZEVK.desktop";
  EXPECT_FALSE(shell::autostartOn());

  ASSERT_TRUE(shell::autostartSet(true));
  const auto exe = platform::executablePath();
  ASSERT_TRUE(exe);
  ASSERT_EQ(exe->string().find_first_of(" \"\\$`%"), std::string::npos) << "the plain case below needs a plain path";
  EXPECT_EQ(execLine(entry), "\"" + exe->string() + "\" /background") << readText(entry);
  EXPECT_NE(readText(entry).find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_TRUE(shell::autostartOn());
  ASSERT_TRUE(shell::autostartSet(true)) << "written again over the old entry";

  ASSERT_TRUE(shell::autostartSet(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(shell::autostartOn());
  EXPECT_TRUE(shell::autostartSet(false)) << "nothing to remove is no error";

  // An empty entry starts nothing.
  writeText(entry, "");
  EXPECT_FALSE(shell::autostartOn());
}

TEST(ShellAutostart, WithoutXdgConfigHomeTheEntryGoesUnderHome) {
  TempDir dir;
  for (std::optional<std::string> config : {std::optional<std::string>(), std::optional<std::string>("relative/cfg")}) {
    ScopedEnv unset("XDG_CONFIG_HOME", config);
    ScopedEnv home("HOME", dir.path.string());
    ASSERT_TRUE(shell::autostartSet(true));
    EXPECT_TRUE(fs::exists(dir.path / ".config" / "autostart" / "ZEVK.desktop"));
    ASSERT_TRUE(shell::autostartSet(false));
    EXPECT_FALSE(fs::exists(dir.path / ".config" / "autostart" / "ZEVK.desktop"));
  }
}

// The program's path as a desktop entry's Exec must carry it: quoted, the
// reserved characters escaped inside the quotes, each backslash then escaped
// again as the entry's string values require, "%" doubled.
TEST(ShellAutostart, ExecQuotesThePath) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path.string());
  const struct {
    std::string path, exec;
  } cases[] = {
      {"/opt/my apps/vantorel", R"("/opt/my apps/vantorel" /background)"},
      {R"(/opt/a"b$c`d/vantorel)", R"("/opt/a\\"b\\$c\\`d/vantorel" /background)"},
      {R"(/opt/back\slash/vantorel)", R"("/opt/back\\\\slash/vantorel" /background)"},
      {"/opt/100%/vantorel", R"("/opt/100%%/vantorel" /background)"},
      {"/opt/中文目录/vantorel", R"("/opt/中文目录/vantorel" /background)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(platform::writeAutostart(c.path, "/background"));
    EXPECT_EQ(execLine(dir.path / "autostart" / "ZEVK.desktop"), c.exec);
  }
}
#endif
