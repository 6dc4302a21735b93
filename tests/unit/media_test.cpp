/*
 * Tests for media attachments. mediaPath validates references into the media and library folders,
 * and saveMedia and piecewise uploads write files under generated names. mediaSource, mediaCQ and
 * broadcastParts turn a reference into a path, a file URL or a base64 payload, depending on
 * whether the peer counts as local. fileName builds a download name, and cleanMedia and
 * runMediaCleaner delete expired uploads. Each fixture test gets its own temporary data folder.
 * ManualClock fixes now(), so generated names, stamps and the ages set through setAge are
 * predictable.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/clock.hpp"
#include "core/token.hpp"
#include "messaging/media.hpp"
#include "platform/platform.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::messaging;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Expected messages: kExpired for a well-formed reference with no file, kBadRef for a malformed
// one, and kTooBig for a remote payload over the limit.
constexpr std::string_view kExpired = "附件不存在或已过期，请重新截屏 / 录屏";
constexpr std::string_view kBadRef = "附件编号无效";
constexpr std::string_view kTooBig = "NapCat 不在本机时，附件不能超过 30MB";

// The default one-byte body keeps files non-empty; parent folders are created first.
void put(const fs::path& p, std::string_view bytes = "x") {
  fs::create_directories(p.parent_path());
  vt::test::writeText(p, bytes);
}

// The age is measured from now(), so it follows the test's ManualClock and not the real time.
void setAge(const fs::path& p, Duration age) {
  std::error_code ec;
  fs::last_write_time(p, std::chrono::file_clock::from_sys(now() - age), ec);
  // The C++ library of the Windows build cannot date a folder; the cleaner keeps folders whatever their age.
  if (ec && !fs::is_directory(p)) throw fs::filesystem_error("setAge", p, ec);
}

// An absolute path with forward slashes and no leading one: tmp/x.png, C:/x.png.
std::string urlPath(const fs::path& p) {
  std::string s = fs::absolute(p).generic_string();
  return s.starts_with('/') ? s.substr(1) : s;
}

// The local minute as fileName and upload names write it.
std::string stamp(bool seconds) {
  // For 2024-01-05 09:07:03 local this gives 20240105-0907, or 20240105-090703 with seconds.
  const std::tm t = platform::localTime(WallClock::to_time_t(now()));
  auto s = fmt::format("{:04}{:02}{:02}-{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
  if (seconds) s += fmt::format("{:02}", t.tm_sec);
  return s;
}

struct Media : ::testing::Test {
  vt::test::TempDir tmp;
  fs::path data = tmp.path / "data";
  void SetUp() override { fs::create_directories(data); }
};

}  // namespace

// Only lowercase png, jpg, mp4 or webm names of 8 to 40 characters are valid. The only folder part
// allowed is lib/, which maps to the library folder. A valid name with no file reads as expired,
// and .PNG is refused even though such a file exists.
TEST_F(Media, OnlyValidReferencesBecomePaths) {
  put(data / "media" / "abcdefgh.png");
  put(data / "library" / "abcdefgh.mp4");
  put(data / "config.json");
  // config.json sits outside both folders, so the ../ case shows references cannot climb out.
  put(data / "media" / "abcdefgh.PNG");
  struct Case {
    std::string ref;
    std::string want;  // a path below data, or the error
    bool found = false;
  };
  const std::vector<Case> cases{
      {"abcdefgh.png", "media/abcdefgh.png", true},
      {"lib/abcdefgh.mp4", "library/abcdefgh.mp4", true},
      {"../config.json", std::string(kBadRef)},
      {"lib/a.png", std::string(kBadRef)},  // name shorter than 8
      {"abcdefgh.PNG", std::string(kBadRef)},
      {"abcdefgh.gif", std::string(kBadRef)},
      {"media/abcdefgh.png", std::string(kBadRef)},
      {"lib/../media/abcdefgh.png", std::string(kBadRef)},
      {"/abcdefgh.png", std::string(kBadRef)},
      {"abcdefgh.png\n", std::string(kBadRef)},
      {std::string(41, 'a') + ".png", std::string(kBadRef)},
      {"", std::string(kBadRef)},
      {"zzzzzzzz.png", std::string(kExpired)},
      {"lib/abcdefgh.png", std::string(kExpired)},  // lib/ looks only in the library
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto p = mediaPath(data, c.ref);
    if (c.found) {
      ASSERT_TRUE(p) << p.error().msg;
      EXPECT_EQ(*p, data / c.want);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().msg, c.want);
    }
  }
  // A removed upload reads as expired.
  fs::remove(data / "media" / "abcdefgh.png");
  // Expiry is judged by the file's presence at call time, not by the name alone.
  EXPECT_EQ(mediaPath(data, "abcdefgh.png").error().msg, kExpired);
}

// The content type is trimmed and its parameters after ; are ignored. The type is matched
// case-sensitively, so IMAGE/PNG is refused, and an empty body is refused.
TEST_F(Media, SaveStoresTheFourTypesUnderFreshNames) {
  ManualClock clock;
  struct Case {
    std::string contentType;
    std::string bytes;
    std::string want;  // extension, or the error
  };
  const std::vector<Case> cases{
      {"image/png; charset=binary", "PNG", "png"},
      {"image/jpeg", "JPG", "jpg"},
      {" video/mp4 ", "MP4", "mp4"},
      {"video/webm;codecs=vp9", "WEBM", "webm"},
      {"image/gif", "GIF", "只支持 PNG、JPG 图片和 MP4、WebM 视频"},
      {"IMAGE/PNG", "PNG", "只支持 PNG、JPG 图片和 MP4、WebM 视频"},
      {"", "PNG", "只支持 PNG、JPG 图片和 MP4、WebM 视频"},
      {"image/png", "", "文件是空的"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    auto r = saveMedia(data, c.contentType, c.bytes);
    // Extensions are at most 4 characters, so a longer want is an error message.
    if (c.want.size() > 4) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_TRUE(r->starts_with(stamp(true) + "-")) << *r;
    // The stamp with seconds plus a dash is 16 characters, so index 24 leaves an 8-character part
    // before the extension.
    EXPECT_EQ(r->find('.'), 24u) << *r;
    EXPECT_TRUE(r->ends_with("." + c.want)) << *r;
    auto p = mediaPath(data, *r);
    // Each saved name must round-trip through mediaPath to the stored bytes.
    ASSERT_TRUE(p) << "an upload name is always a valid reference: " << *r;
    EXPECT_EQ(vt::test::readText(*p), c.bytes);
  }
  // Same second, same type: still two files.
  auto a = saveMedia(data, "image/png", "1");
  auto b = saveMedia(data, "image/png", "2");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// A refused type creates no folder. Destroying an unfinished upload, or finishing an empty one,
// removes its partial file. Finishing renames the file to its final name before the handle is
// destroyed.
TEST_F(Media, AnUploadInPiecesIsNamedOnlyWhenFinishedAndLeavesNothingOtherwise) {
  const auto files = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload makes a missing folder give an empty list instead of throwing.
    for (const auto& e : fs::directory_iterator(data / "media", ec)) names.push_back(e.path().filename().string());
    return names;
  };
  // A refused type takes nothing and creates nothing.
  auto refused = beginUpload(data, "image/gif");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "只支持 PNG、JPG 图片和 MP4、WebM 视频");
  EXPECT_FALSE(fs::exists(data / "media"));

  // While it arrives the file's name is no reference: nothing can send or serve it half-written.
  auto up = beginUpload(data, "video/webm;codecs=vp9");
  ASSERT_TRUE(up) << up.error().msg;
  ASSERT_TRUE(writeUpload(**up, "first "));
  ASSERT_TRUE(writeUpload(**up, "second"));
  ASSERT_EQ(files().size(), 1u);
  EXPECT_FALSE(mediaPath(data, files()[0])) << files()[0];
  auto name = finishUpload(**up);
  ASSERT_TRUE(name) << name.error().msg;
  // size counts every byte written: 6 for "first " plus 6 for "second".
  EXPECT_EQ((*up)->size, 12u);
  EXPECT_TRUE(name->ends_with(".webm"));
  up->reset();
  EXPECT_EQ(files(), std::vector<std::string>{*name});
  EXPECT_EQ(vt::test::readText(*mediaPath(data, *name)), "first second");

  // Given up half-way, or empty: no file stays behind.
  auto abandoned = beginUpload(data, "image/png");
  ASSERT_TRUE(abandoned && writeUpload(**abandoned, "part"));
  abandoned->reset();
  auto empty = beginUpload(data, "image/png");
  ASSERT_TRUE(empty);
  auto none = finishUpload(**empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "文件是空的");
  empty->reset();
  EXPECT_EQ(files(), std::vector<std::string>{*name});

  // What a crash cut off goes at the next start; nothing else does.
  put(data / "media" / "upload-cutoff.part");
  put(data / "media" / "notes.part");
  // Only a .part file with the upload- prefix is treated as a crash leftover.
  removeUploadLeftovers(data);
  auto left = files();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{*name, "notes.part"}));
}

TEST(MediaNapcat, LocalOnlyForLoopback) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"ws://127.0.0.1:3001", true},
      {"ws://localhost:3001", true},
      {"ws://[::1]:3001", true},
      {"ws://127.5.6.7:3001/path?x=1", true},
      {"wss://localhost", true},
      {"ws://192.168.1.5:3001", false},
      {"ws://LOCALHOST:3001", false},
      {"ws://localhost.example.com:3001", false},
      {"ws://napcat.lan:3001", false},
      {"ws://[::2]:3001", false},
      {"ws://128.0.0.1:3001", false},
      {"not a url", false},
      {"", false},
      {"ws://[::1:3001", false},
  };
  for (const auto& [url, local] : cases) EXPECT_EQ(napcatLocal(url), local) << url;
}

TEST_F(Media, RemoteSourceHoldsAtMost30MiB) {
  const auto exact = data / "media" / "exactly30.mp4";
  const auto over = data / "media" / "overlimit.mp4";
  put(exact, "");
  put(over, "");
  // resize_file fills with zero bytes, which encode as AAAA per 3 bytes. The limit itself is
  // accepted and one byte more is refused.
  fs::resize_file(exact, kRemoteMediaLimit);
  fs::resize_file(over, kRemoteMediaLimit + 1);

  auto ok = mediaSource(data, false, "exactly30.mp4", false);
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(ok->size(), 9 + kRemoteMediaLimit / 3 * 4);
  EXPECT_TRUE(ok->starts_with("base64://AAAA"));
  EXPECT_TRUE(ok->ends_with("AAAA"));
  ok = {};

  auto big = mediaSource(data, false, "overlimit.mp4", false);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().msg, kTooBig);
  EXPECT_TRUE(big.error().is(ErrKind::tooLarge));
  // The CQ form and the parts pass the refusal on.
  EXPECT_EQ(mediaCQ(data, false, "overlimit.mp4").error().msg, kTooBig);
  EXPECT_EQ(broadcastParts(data, false, "hi", "overlimit.mp4", true, "").error().msg, kTooBig);
}

// The file is encoded piece by piece; the pieces must join into the encoding
// of the whole, across a piece boundary and with a short last piece.
TEST_F(Media, RemoteSourceEncodesTheWholeFile) {
  // 1 and 5 bytes leave remainders of 1 and 2 modulo 3, so both padding lengths are checked; the
  // third size is 3 MiB plus 2 bytes.
  for (const std::size_t size : {std::size_t(1), std::size_t(5), (std::size_t(3) << 20) + 2}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // A varied deterministic pattern makes a misplaced or repeated piece change the decoded bytes,
    // which zero bytes would hide.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    put(data / "media" / "pattern1.png", bytes);
    auto src = mediaSource(data, false, "pattern1.png", true);
    ASSERT_TRUE(src) << src.error().msg;
    ASSERT_TRUE(src->starts_with("base64://"));
    EXPECT_TRUE(base64Decode(std::string_view(*src).substr(9)) == bytes);
  }
}

// Locally the path comes back as a plain absolute path or as a file URL. Inside a CQ code, comma,
// ampersand and square brackets become &#44;, &amp;, &#91; and &#93;. Pictures use CQ:image and
// videos CQ:video.
TEST_F(Media, LocalSourceAndCQEscaping) {
  // A data folder whose path needs every CQ escape.
  const fs::path odd = tmp.path / "a,b&c[1]";
  put(odd / "media" / "abcdefgh.png");
  put(odd / "library" / "abcdefgh.webm");
  const std::string abs = fs::absolute(odd / "media" / "abcdefgh.png").string();

  EXPECT_EQ(mediaSource(odd, true, "abcdefgh.png", false).value(), abs);
  EXPECT_EQ(mediaSource(odd, true, "abcdefgh.png", true).value(), "file:///" + urlPath(odd / "media" / "abcdefgh.png"));

  // Only the last folder name holds special characters, so only that tail is swapped for its
  // escaped form.
  const std::string escapedDir = [&] {
    std::string s = urlPath(odd);
    const std::string tail = "a,b&c[1]";
    return s.substr(0, s.size() - tail.size()) + "a&#44;b&amp;c&#91;1&#93;";
  }();
  EXPECT_EQ(mediaCQ(odd, true, "abcdefgh.png").value(), "[CQ:image,file=file:///" + escapedDir + "/media/abcdefgh.png]");
  EXPECT_EQ(mediaCQ(odd, true, "lib/abcdefgh.webm").value(),
            "[CQ:video,file=file:///" + escapedDir + "/library/abcdefgh.webm]");
  EXPECT_EQ(mediaCQ(odd, true, "zzzzzzzz.png").error().msg, kExpired);

  // Remote: Base64 never needs escaping, "+" and "/" included.
  put(odd / "media" / "abcdefgh.jpg", "\xfb\xff\xfe");
  EXPECT_EQ(mediaCQ(odd, false, "abcdefgh.jpg").value(), "[CQ:image,file=base64://+//+]");
}

// Text is trimmed. A picture joins the text on a new line in one message, while a video becomes a
// separate second message. Sending as file gives a file part named by fileName from the title,
// holding the local path or, for a remote peer, base64 data.
TEST_F(Media, BroadcastPartShapes) {
  ManualClock clock;
  put(data / "media" / "picture1.png", "\x01\x02\x03");
  put(data / "media" / "video123.mp4", "\x04\x05\x06");
  const std::string png = fs::absolute(data / "media" / "picture1.png").string();
  const std::string mp4 = fs::absolute(data / "media" / "video123.mp4").string();
  const std::string pngCQ = "[CQ:image,file=file:///" + urlPath(png) + "]";
  const std::string mp4CQ = "[CQ:video,file=file:///" + urlPath(mp4) + "]";

  struct Case {
    std::string name;
    bool local;
    std::string text, ref;
    bool asFile;
    std::string title;
    bcParts want;
  };
  const std::vector<Case> cases{
      {"text only, trimmed", true, "  你好 \n", "", false, "", {{.Msg = "你好"}}},
      {"text and picture", true, " 看图 ", "picture1.png", false, "", {{.Msg = "看图\n" + pngCQ}}},
      {"text and video", true, "看视频", "video123.mp4", false, "", {{.Msg = "看视频"}, {.Msg = mp4CQ}}},
      {"picture alone", true, "   ", "picture1.png", false, "", {{.Msg = pngCQ}}},
      {"video alone", true, "", "video123.mp4", false, "", {{.Msg = mp4CQ}}},
      {"file with text", true, "附件", "video123.mp4", true, "周报",
       {{.Msg = "附件"}, {.File = mp4, .Name = "周报.mp4"}}},
      {"file alone", true, "", "picture1.png", true, "", {{.File = png, .Name = "截图-" + stamp(false) + ".png"}}},
      {"remote picture", false, "看图", "picture1.png", false, "", {{.Msg = "看图\n[CQ:image,file=base64://AQID]"}}},
      {"remote file", false, "", "video123.mp4", true, "v", {{.File = "base64://BAUG", .Name = "v.mp4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = broadcastParts(data, c.local, c.text, c.ref, c.asFile, c.title);
    ASSERT_TRUE(parts) << parts.error().msg;
    ASSERT_EQ(parts->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*parts)[i].Msg, c.want[i].Msg) << i;
      EXPECT_EQ((*parts)[i].File, c.want[i].File) << i;
      EXPECT_EQ((*parts)[i].Name, c.want[i].Name) << i;
    }
  }

  // Blank text with no reference is refused; a bad or missing reference passes its mediaPath error
  // on.
  EXPECT_EQ(broadcastParts(data, true, " \t ", "", false, "").error().msg, "消息不能为空");
  EXPECT_EQ(broadcastParts(data, true, "hi", "../x.png", false, "").error().msg, kBadRef);
  EXPECT_EQ(broadcastParts(data, true, "hi", "missing1.png", true, "").error().msg, kExpired);
}

// Characters that Windows forbids in file names and control characters are removed, and the result
// is trimmed. The title is cut to 60 characters, not bytes, so sixty three-byte characters stay
// whole. The reference's extension is appended. If nothing is left, a dated default is used, with
// one prefix for videos and another for pictures.
TEST(MediaFileName, CleanTitleOrDatedDefault) {
  ManualClock clock;
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "题";
  const std::string sixtyOne = sixty + "尾";

  struct Case {
    std::string ref, title, want;
  };
  const std::vector<Case> cases{
      {"20240101-120000-abcdefgh.mp4", "周报:第3期?", "周报第3期.mp4"},
      {"lib/abcdefgh.png", R"( a\b/c:d*e?f"g<h>i|j )", "abcdefghij.png"},
      {"abcdefgh.png", "tab\there\x01\x1f", "tabhere.png"},
      {"abcdefgh.mp4", "", "录屏-" + stamp(false) + ".mp4"},
      {"lib/abcdefgh.webm", "  ?? ", "录屏-" + stamp(false) + ".webm"},
      {"abcdefgh.jpg", "///", "截图-" + stamp(false) + ".jpg"},
      {"abcdefgh.png", sixtyOne, sixty + ".png"},
      {"noextension", "标题", "标题"},
      {"dir.v2/noext", "标题", "标题"},
      {R"(dir.v2\noext)", "标题", "标题"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileName(c.ref, c.title), c.want) << c.ref << " / " << c.title;
}

// Only files in media with a valid upload name and an age over 7 days go. Invalid names, an
// uppercase extension, a folder and library files stay even at 30 days.
TEST_F(Media, CleanerRemovesOnlyExpiredUploads) {
  ManualClock clock;
  const auto media = data / "media";
  put(media / "young000.png");
  put(media / "expired0.mp4");
  put(media / "notes-old.txt");
  put(media / "short.png");
  put(media / "expired1.PNG");
  fs::create_directories(media / "folder00.png");
  put(data / "library" / "libfile0.png");
  setAge(media / "young000.png", 6 * 24h + 23h);
  setAge(media / "expired0.mp4", 7 * 24h + 1min);
  for (const char* name : {"notes-old.txt", "short.png", "expired1.PNG", "folder00.png"}) setAge(media / name, 30 * 24h);
  setAge(data / "library" / "libfile0.png", 30 * 24h);

  cleanMedia(data);
  EXPECT_TRUE(fs::exists(media / "young000.png"));
  EXPECT_FALSE(fs::exists(media / "expired0.mp4"));
  for (const char* name : {"notes-old.txt", "short.png", "expired1.PNG", "folder00.png"})
    EXPECT_TRUE(fs::exists(media / name)) << name;
  EXPECT_TRUE(fs::exists(data / "library" / "libfile0.png"));

  // The young one expires as time passes.
  clock.advance(2h);
  cleanMedia(data);
  EXPECT_FALSE(fs::exists(media / "young000.png"));

  // No media folder: nothing to do.
  cleanMedia(tmp.path / "nothing");
}

TEST_F(Media, CleanerRunsAtStartThenEverySixHours) {
  ManualClock clock;
  namespace asio = boost::asio;
  asio::io_context io;
  const auto media = data / "media";
  put(media / "expired0.png");
  setAge(media / "expired0.png", 8 * 24h);

  asio::cancellation_signal stop;
  bool ended = false;
  // The cancellation slot ties the stop signal to the cleaner, and the handler records that it
  // ended without an exception.
  asio::co_spawn(io, runMediaCleaner(data, io.get_executor()),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr ep) {
                   EXPECT_FALSE(ep) << "ends quietly";
                   ended = true;
                 }));
  while (clock.waiting() < 1) io.run_one();
  EXPECT_FALSE(fs::exists(media / "expired0.png")) << "cleaned at start";
  ASSERT_EQ(clock.pauses(), std::vector<Duration>{Duration(6h)});

  put(media / "expired1.png");
  setAge(media / "expired1.png", 8 * 24h);
  clock.advance(6h);
  while (clock.pauses().size() < 2 || clock.waiting() < 1) io.run_one();
  EXPECT_FALSE(fs::exists(media / "expired1.png")) << "cleaned again after 6 hours";

  stop.emit(asio::cancellation_type::terminal);
  // After terminal cancellation, run drains the remaining work so the completion handler runs.
  io.run();
  EXPECT_TRUE(ended);
}
