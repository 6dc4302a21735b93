/*
 * Tests the media library. libraryStore keeps its items newest first, with each change saved to
 * library.json in the data folder. Attachments from media/ are copied into library/ and named with
 * a "lib/" prefix, and a file is shared by items that refer to it. Adds, updates and deletes that
 * fail to save leave the in-memory list unchanged. A delete is refused while a timed notice of a
 * given account names the attachment. The fixture captures log lines and drives time through
 * ManualClock. It builds accounts whose timed notices name chosen attachments.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "messaging/library.hpp"
#include "onebot/account.hpp"
#include "platform/platform.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::messaging;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Accounts = std::vector<std::shared_ptr<onebot::Account>>;

// "MM-DD HH:MM" of the current local time.
std::string minuteStamp() {
  const std::tm t = platform::localTime(WallClock::to_time_t(now()));
  // Formats month, day, hour and minute with zero padding, the form used after the kind word in an
  // automatic title.
  return fmt::format("{:02}-{:02} {:02}:{:02}", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
}

struct Library : ::testing::Test {
  vt::test::TempDir dir;
  ManualClock clock;
  boost::asio::io_context io;
  libraryStore lib;
  std::vector<std::string> lines;
  std::mutex linesMu;

  void SetUp() override {
    // The observer appends under linesMu. TearDown removes it because it captures this fixture.
    setLogObserver([this](const std::string& l) {
      std::lock_guard lock(linesMu);
      lines.push_back(l);
    });
    // Loading from the fresh temp folder starts the store with no items.
    lib.loadLibrary(dir.path);
  }
  void TearDown() override { setLogObserver(nullptr); }

  std::string upload(const std::string& name, std::string_view bytes) {
    fs::create_directories(dir.path / "media");
    // Returns the bare file name, the form addLibrary takes for a fresh upload.
    vt::test::writeText(dir.path / "media" / name, bytes);
    return name;
  }
  std::string listText() const {
    const auto p = dir.path / "library.json";
    // An absent file gives "", which tells "never saved" apart from a saved empty list "[]".
    return fs::exists(p) ? vt::test::readText(p) : std::string();
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& i : lib.listLibrary()) out.push_back(i.id);
    return out;
  }
  // An account whose timed notices name the given attachments at the given times.
  std::shared_ptr<onebot::Account> account(const std::string& name,
                                           const std::vector<std::pair<std::string, std::string>>& uses) {
    // Each (time, media) pair becomes a timed message schedule with id "s-" + time, and
    // setSettings must accept them.
    auto acc = onebot::newAccount({io.get_executor(), dir.path, nullptr}, "id-" + name, name, "ws://127.0.0.1:1", "");
    Settings s = defaultSettings();
    for (const auto& [time, media] : uses) {
      Schedule sch;
      sch.id = "s-" + time;
      sch.type = "message";
      sch.time = time;
      sch.media = media;
      s.schedules.push_back(sch);
    }
    EXPECT_TRUE(acc->setSettings(std::make_shared<const Settings>(std::move(s))));
    return acc;
  }
};

}  // namespace

// Whitespace, including U+3000, is trimmed before cutting. Titles are capped at 60 characters and
// text at 2000, counted as characters, not bytes. A padded 60-character title therefore survives
// whole.
TEST(LibraryText, CleanTrimsAndCuts) {
  std::string t61, t60, x2001, x2000;
  for (int i = 0; i < 61; ++i) t61 += "标";
  for (int i = 0; i < 60; ++i) t60 += "标";
  for (int i = 0; i < 2001; ++i) x2001 += "字";
  for (int i = 0; i < 2000; ++i) x2000 += "字";
  struct Case {
    std::string title, text, wantTitle, wantText;
  };
  const std::vector<Case> cases{
      {"  标题 ", "\n 正文 \t", "标题", "正文"},
      {"\u3000全角\u3000", "", "全角", ""},
      {t61, x2001, t60, x2000},
      {" " + t60 + " ", x2000, t60, x2000},
  };
  for (const auto& c : cases) {
    auto [title, text] = cleanLibText(c.title, c.text);
    EXPECT_EQ(title, c.wantTitle);
    EXPECT_EQ(text, c.wantText);
  }
}

// copyFile writes through "<dst>.tmp" and leaves no temp file whether it succeeds or fails. The 1
// MiB + 17 byte varying pattern makes a partial or shifted copy show up.
TEST(LibraryCopy, CopiesThroughATemporaryThatNeverStays) {
  vt::test::TempDir dir;
  const auto from = dir.path / "from.bin";
  std::string bytes((1u << 20) + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  vt::test::writeText(from, bytes);

  // Over an existing file.
  vt::test::writeText(dir.path / "to.bin", "old");
  ASSERT_TRUE(copyFile(from, dir.path / "to.bin"));
  EXPECT_TRUE(vt::test::readText(dir.path / "to.bin") == bytes);
  EXPECT_FALSE(fs::exists(dir.path / "to.bin.tmp"));

  // Failures: a missing source, a folder as source, a target that cannot be replaced.
  fs::create_directories(dir.path / "busy" / "inside");
  const std::vector<std::pair<fs::path, fs::path>> failing{
      {dir.path / "missing.bin", dir.path / "a.bin"},
      {dir.path / "busy", dir.path / "b.bin"},
      {from, dir.path / "busy"},
      {from, dir.path / "no-such-folder" / "c.bin"},
  };
  // The failing cases are a missing source, a folder as source, an existing non-empty folder as
  // target and a missing parent folder. The last check shows the folder target is left intact.
  for (const auto& [src, dst] : failing) {
    SCOPED_TRACE(dst.string());
    EXPECT_FALSE(copyFile(src, dst));
    EXPECT_FALSE(fs::exists(fs::path(dst.string() + ".tmp")));
  }
  EXPECT_TRUE(fs::is_directory(dir.path / "busy" / "inside"));
}

// A bare upload name is copied into library/ and referenced as "lib/" + name, with an 11-character
// id. The kind comes from the extension: png is image, webm is video, and no media is text. size
// is the file's byte count and createdAt is now() in milliseconds. A blank title becomes the kind
// word plus minuteStamp.
TEST_F(Library, AddCopiesAFreshUploadAndSharesALibraryFile) {
  const auto png = upload("20240101-120000-abcdefgh.png", "PNGDATA");
  auto first = lib.addLibrary("", "", png);
  ASSERT_TRUE(first) << first.error().msg;
  EXPECT_EQ(first->id.size(), 11u);
  EXPECT_EQ(first->media, "lib/" + png);
  EXPECT_EQ(first->kind, "image");
  EXPECT_EQ(first->size, 7);
  EXPECT_EQ(first->createdAt, unixMillis(now()));
  EXPECT_EQ(first->title, "图片 " + minuteStamp());
  EXPECT_EQ(vt::test::readText(dir.path / "library" / png), "PNGDATA");
  EXPECT_TRUE(fs::exists(dir.path / "media" / png)) << "copied, not moved";

  // A lib/ reference shares the library's file: the changed upload is not copied again.
  vt::test::writeText(dir.path / "media" / png, "CHANGED!");
  // A lib/ reference reuses the library copy. The size stays 7, the copy's size, rather than 8,
  // the changed upload's.
  auto second = lib.addLibrary("同图", "配文", "lib/" + png);
  ASSERT_TRUE(second) << second.error().msg;
  EXPECT_EQ(second->media, first->media);
  EXPECT_EQ(second->size, 7);
  EXPECT_EQ(vt::test::readText(dir.path / "library" / png), "PNGDATA");

  clock.advance(61s);
  const auto webm = upload("20240101-120001-abcdefgh.webm", "WEBM");
  auto video = lib.addLibrary(" ", "", webm);
  ASSERT_TRUE(video) << video.error().msg;
  EXPECT_EQ(video->kind, "video");
  EXPECT_EQ(video->title, "视频 " + minuteStamp());

  auto text = lib.addLibrary("", "纯文字", "");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->kind, "text");
  EXPECT_EQ(text->media, "");
  EXPECT_EQ(text->size, 0);

  EXPECT_EQ(ids(), (std::vector<std::string>{text->id, video->id, second->id, first->id})) << "newest first";

  // The file: an array of items, keys in their fixed order.
  auto saved = json::parse(listText());
  ASSERT_TRUE(saved && saved->is_array() && saved->size() == 4u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*saved)[3].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "text", "media", "kind", "size", "createdAt"}));
  libraryStore again;
  again.loadLibrary(dir.path);
  EXPECT_EQ(again.listLibrary().size(), 4u);
  EXPECT_EQ(again.listLibrary()[3].title, first->title);
}

TEST_F(Library, AddRefusalsChangeNothing) {
  struct Case {
    std::string title, text, media, want;
  };
  const std::vector<Case> cases{
      {"标题", "", "", "素材没有内容"},
      {"标题", " \n\t ", "", "素材没有内容"},
      {"", "文字", "../config.json", "附件编号无效"},
      {"", "文字", "lib/a.png", "附件编号无效"},
      {"", "文字", "gone0000.png", "附件不存在或已过期，请重新截屏 / 录屏"},
      {"", "文字", "lib/gone0000.png", "附件不存在或已过期，请重新截屏 / 录屏"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media + "|" + c.text);
    auto r = lib.addLibrary(c.title, c.text, c.media);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.want);
  }
  EXPECT_TRUE(lib.listLibrary().empty());
  EXPECT_EQ(listText(), "");
}

TEST_F(Library, AutoTitleFromTheText) {
  // 30 characters across three lines (CR LF counts as one break).
  const std::string text = "第一行内容abcd\r\n第二行内容efgh\n第三行内容ijklm";
  auto r = lib.addLibrary("", text, "");
  ASSERT_TRUE(r);
  // The title takes the first 20 characters, with each line break turned into one space and CR LF
  // counted once: 9 characters, a space, 9 more and a space make 20, trailing space kept. The text
  // is stored unchanged.
  EXPECT_EQ(r->title, "第一行内容abcd 第二行内容efgh ");
  EXPECT_EQ(r->text, text);
}

TEST_F(Library, FiveHundredItemsAtMost) {
  json::OJson full = json::OJson::array();
  for (int i = 0; i < 500; ++i)
    full.push_back({{"id", fmt::format("item{:07}", i)}, {"title", "t"}, {"text", "x"}, {"media", ""},
                    {"kind", "text"}, {"size", 0}, {"createdAt", 1}});
  vt::test::writeText(dir.path / "library.json", full.dump());
  lib.loadLibrary(dir.path);
  ASSERT_EQ(lib.listLibrary().size(), 500u);
  const auto before = listText();

  // At 500 items an add is refused before anything changes, and the file keeps its bytes. Deleting
  // one item frees a place.
  auto r = lib.addLibrary("第501条", "内容", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "素材库最多 500 条，请先删除一些");
  EXPECT_EQ(lib.listLibrary().size(), 500u);
  EXPECT_EQ(listText(), before);

  ASSERT_TRUE(lib.deleteLibrary("item0000499", {}));
  EXPECT_TRUE(lib.addLibrary("第500条", "内容", ""));
}

TEST_F(Library, FailedSavesLeaveTheListAsItWas) {
  auto a = lib.addLibrary("甲", "内容", "");
  ASSERT_TRUE(a);
  // The list file cannot be replaced.
  fs::remove(dir.path / "library.json");
  // A non-empty directory at the list path makes every save fail. Each call below must then leave
  // memory as it was.
  fs::create_directories(dir.path / "library.json" / "blocked");

  EXPECT_FALSE(lib.addLibrary("乙", "内容", ""));
  EXPECT_FALSE(lib.updateLibrary(a->id, "改", "改"));
  EXPECT_FALSE(lib.deleteLibrary(a->id, {}));
  const auto items = lib.listLibrary();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title, "甲");
  EXPECT_EQ(items[0].text, "内容");
}

TEST_F(Library, UpdateKeepsTitleAndAttachment) {
  const auto png = upload("20240101-120000-abcdefgh.png", "PNG");
  auto pic = lib.addLibrary("图", "说明", png);
  auto txt = lib.addLibrary("文", "正文", "");
  ASSERT_TRUE(pic && txt);

  // A blank title keeps the old one, and the text is trimmed. The media, kind, size and createdAt
  // stay as they were. An update does not move an item, so txt stays first.
  auto r = lib.updateLibrary(pic->id, "  ", " 新说明 ");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->title, "图");
  EXPECT_EQ(r->text, "新说明");
  EXPECT_EQ(r->media, pic->media);
  EXPECT_EQ(r->kind, "image");
  EXPECT_EQ(r->size, 3);
  EXPECT_EQ(r->createdAt, pic->createdAt);

  // An attachment alone is content enough; a text-only item needs its text.
  r = lib.updateLibrary(pic->id, "新图", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "新图");
  EXPECT_EQ(r->text, "");
  auto empty = lib.updateLibrary(txt->id, "新文", "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().msg, "素材没有内容");
  EXPECT_EQ(lib.updateLibrary("nosuchitem0", "x", "y").error().msg, "素材不存在");

  const auto items = lib.listLibrary();
  EXPECT_EQ(items[0].title, "文");
  EXPECT_EQ(items[1].title, "新图");
  libraryStore again;
  again.loadLibrary(dir.path);
  EXPECT_EQ(again.listLibrary()[1].title, "新图") << "saved";
}

TEST_F(Library, DeleteRefusedWhileATimedNoticeUsesTheAttachment) {
  const auto png = upload("20240101-120000-abcdefgh.png", "PNG");
  auto item = lib.addLibrary("图", "", png);
  ASSERT_TRUE(item);
  const Accounts accounts{account("A", {{"09:30", item->media}, {"10:00", "lib/otherfile.png"}}),
                          account("B", {}), account("C", {{"21:05", item->media}})};

  // Only the accounts passed in are checked, so the first message names A alone. With C included,
  // each use lists the account name and time, in account order.
  auto r = lib.deleteLibrary(item->id, {accounts[0], accounts[1]});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "这个素材还在被使用：A 的 09:30 定时通知，请先在定时任务里换掉");
  r = lib.deleteLibrary(item->id, accounts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "这个素材还在被使用：A 的 09:30 定时通知、C 的 21:05 定时通知，请先在定时任务里换掉");
  EXPECT_EQ(lib.listLibrary().size(), 1u);
  EXPECT_TRUE(fs::exists(dir.path / "library" / png));

  // Timed notices that name another attachment do not hold this one.
  ASSERT_TRUE(lib.deleteLibrary(item->id, {account("D", {{"10:00", "lib/otherfile.png"}}), accounts[1]}));
  EXPECT_TRUE(lib.listLibrary().empty());
  EXPECT_FALSE(fs::exists(dir.path / "library" / png));
  EXPECT_EQ(lib.deleteLibrary(item->id, accounts).error().msg, "素材不存在");
}

TEST_F(Library, SharedFileGoesWithTheLastItem) {
  const auto png = upload("20240101-120000-abcdefgh.png", "PNG");
  auto a = lib.addLibrary("一", "", png);
  auto b = lib.addLibrary("二", "", "lib/" + png);
  auto t = lib.addLibrary("文", "只有文字", "");
  ASSERT_TRUE(a && b && t);
  const auto file = dir.path / "library" / png;

  // A library file is removed only when the last item naming it is deleted. Deleting the text-only
  // item leaves it alone.
  ASSERT_TRUE(lib.deleteLibrary(a->id, {}));
  EXPECT_TRUE(fs::exists(file));
  ASSERT_TRUE(lib.deleteLibrary(t->id, {}));
  EXPECT_TRUE(fs::exists(file));
  ASSERT_TRUE(lib.deleteLibrary(b->id, {}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(listText(), "[]");
}

TEST_F(Library, DamagedFileIsIgnoredThenOverwritten) {
  // Missing: empty, silent.
  EXPECT_TRUE(lib.listLibrary().empty());
  EXPECT_TRUE(lines.empty());

  // The three damaged forms are a non-array, an id of the wrong type and truncated JSON. Each
  // loads as empty and logs one line. substr(8) skips the HH:MM:SS time.
  for (const std::string damaged : {R"({"id":"x"})", "[{\"id\":5}]", "[{\"id\":\"x\""}) {
    SCOPED_TRACE(damaged);
    lines.clear();
    vt::test::writeText(dir.path / "library.json", damaged);
    lib.loadLibrary(dir.path);
    EXPECT_TRUE(lib.listLibrary().empty());
    ASSERT_EQ(lines.size(), 1u);
    const std::string_view prefix = " library.json 损坏，已忽略：";  // after HH:MM:SS, no account name
    EXPECT_TRUE(lines[0].substr(8).starts_with(prefix)) << lines[0];
    EXPECT_GT(lines[0].size(), 8 + prefix.size()) << "the parse error follows";
  }

  // The next add replaces the damaged file with a valid array holding only the new item.
  auto r = lib.addLibrary("新", "内容", "");
  ASSERT_TRUE(r);
  auto saved = json::parse(listText());
  ASSERT_TRUE(saved && saved->is_array());
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0]["id"], r->id);
}

// Whatever a hand-edited list names, deleting its item removes no file outside the library.
TEST_F(Library, DeleteRemovesOnlyLibraryFiles) {
  vt::test::writeText(dir.path / "victim00.png", "keep");
  fs::create_directories(dir.path / "media");
  vt::test::writeText(dir.path / "media" / "upload00.png", "keep");
  vt::test::writeText(dir.path / "library.json",
                      R"([{"id":"a","media":"lib/../victim00.png","kind":"image"},)"
                      R"({"id":"b","media":"upload00.png","kind":"image"},{"id":"c","media":"x","kind":"image"}])");
  lib.loadLibrary(dir.path);
  ASSERT_EQ(lib.listLibrary().size(), 3u);
  // Each delete still succeeds and removes its item. Only the files are left alone.
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(lib.deleteLibrary(id, {})) << id;
  EXPECT_TRUE(fs::exists(dir.path / "victim00.png"));
  EXPECT_TRUE(fs::exists(dir.path / "media" / "upload00.png"));
}
