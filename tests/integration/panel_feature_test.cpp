// The broadcast, attachment, library, reminder and AI routes against the
// real program and the OneBot simulator: each route's success and failure
// answers, and the upload/download round trip.
#include <gtest/gtest.h>

#include <random>

#include "chat_peer.hpp"
#include "core/json.hpp"
#include "panel_client.hpp"
#include "sim.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;
using json::OJson;

namespace {

// The answer for a reference that is well formed but names no stored file, shared by the
// broadcast, library and file routes.
constexpr std::string_view kExpired = "附件不存在或已过期，请重新截屏 / 录屏";

// Deterministic for a given seed, so a failing upload repeats exactly; each byte is the low eight
// bits of one draw.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// One account on the simulator managing its first two groups.
struct PanelFeature : ::testing::Test {
  // Members are built in declaration order: the simulator must exist before the program, whose
  // config names sim.url(0), and data needs the program's run root.
  Sim sim{{.accounts = {{10001, "甲"}}}};
  PanelProgram p{R"([{"id":"a1","name":"账号甲","url":")" + sim.url(0) + R"("}])"};
  fs::path data = p.run.root.path / "data";

  // Waits until the account's login is known, then manages groups 100001 and 100002, which the
  // broadcast and schedule tests send to.
  void SetUp() override {
    ASSERT_TRUE(sim.waitConnections(1));
    ASSERT_TRUE(waitUntil([&] {
      return p.api("GET", "/api/accounts").body.find("\"nickname\":\"甲\"") != std::string::npos;
    }));
    ASSERT_EQ(p.api("PUT", "/api/a/a1/settings", R"({"managedGroups":[100001,100002]})").status, 200);
  }
  // Sends the raw bytes with the given content type and the API token, not through api(), which
  // would set a JSON type.
  HttpResponse upload(const std::string& type, const std::string& bytes) {
    return p.req("POST", "/api/media", bytes, {{"Authorization", "Bearer " + p.token}, {"Content-Type", type}});
  }
  HttpResponse file(const std::string& ref, const std::map<std::string, std::string>& headers = {},
                    const std::string& method = "GET") {
    // Copies the caller's headers and then sets Authorization, overriding any given; method allows
    // HEAD.
    auto h = headers;
    h["Authorization"] = "Bearer " + p.token;
    return p.req(method, "/api/file?ref=" + ref, {}, h);
  }
  // The first account's broadcastTask, null while no broadcast has started.
  OJson task() { return parsed(p.api("GET", "/api/accounts"))[0]["broadcastTask"]; }
  // True once a task exists and its status has left running; false when waitUntil's limit passes
  // first.
  bool waitTaskEnd() {
    return waitUntil([&] {
      const auto t = task();
      return t.is_object() && t["status"] != "running";
    });
  }
  // The upload folder holds only finished uploads, never a half-written file.
  std::vector<std::string> mediaFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    // The error code makes a missing folder an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(data / "media", ec)) names.push_back(e.path().filename().string());
    // Sorted so the comparison does not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace

// Every case is refused with 400 before any task starts or any message goes out.
TEST_F(PanelFeature, BroadcastRefusals) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"groups":[100001],"message":" \n\u3000 "})", "消息不能为空"},
      {R"({"groups":[100001],"message":")" + std::string(2001, 'a') + "\"}", "消息过长"},
      {R"({"groups":[0],"message":"hi"})", "请选择群"},
      {R"({"groups":[],"message":"hi"})", "请选择群"},
      // 0 and repeats leave, the order stays: 5 and 7 are not managed.
      {R"({"groups":[0,5,5,7],"message":"hi"})", "只能发送到已托管的群：5, 7"},
      {R"({"groups":[100001],"message":"hi","media":"../config.json"})", "附件编号无效"},
      {R"({"groups":[100001],"media":"zzzzzzzz.png"})", std::string(kExpired)},
      {R"({"groups":"100001","message":"hi"})", "JSON 格式错误"},
  };
  // The trace prints only 60 characters, keeping the 2001-character body out of the failure text.
  for (const auto& c : cases) {
    auto r = p.api("POST", "/api/a/a1/broadcast", c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 60);
    EXPECT_EQ(r.body, errorBody(c.error)) << c.body.substr(0, 60);
  }
  // An unknown account id has its own answer.
  EXPECT_EQ(p.api("POST", "/api/a/nobody/broadcast", R"({"groups":[1],"message":"x"})").body, errorBody("账号不存在"));
  EXPECT_TRUE(task().is_null());  // nothing started
  EXPECT_TRUE(sim.actions("send_group_msg").empty());
}

TEST_F(PanelFeature, BroadcastsReachTheGroupWithTextAndPicture) {
  // 2000 characters exactly, most of them spaces inside the text: accepted.
  const std::string longText = "头" + std::string(1998, ' ') + "尾";
  // Groups kG1, 0, kG1: the 0 and the repeat drop, leaving one group, so total is 1.
  auto started = p.api("POST", "/api/a/a1/broadcast",
                       OJson{{"groups", {kG1, 0, kG1}}, {"message", "  " + longText + "\n"}}.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const auto t = parsed(started)["task"];
  EXPECT_TRUE(started.body.starts_with("{\"task\":{\"id\":")) << started.body.substr(0, 40);
  EXPECT_EQ(t["status"], "running");
  EXPECT_EQ(t["total"], 1);
  ASSERT_TRUE(sim.waitAction("send_group_msg"));
  auto sent = sim.actions("send_group_msg");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params["group_id"], kG1);
  // Only the outer spaces and the newline are trimmed; the 1998 inner spaces stay.
  EXPECT_EQ(sent[0].params["message"], longText);
  ASSERT_TRUE(waitTaskEnd());
  EXPECT_EQ(task()["status"], "done");
  EXPECT_EQ(task()["sent"], 1);

  // A picture with text: one message, the text, a line break and the picture's CQ code (NapCat is local).
  auto up = upload("image/png", randomBytes(2048, 1));
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string ref = parsed(up)["id"];
  sim.clearActions();
  // The padded text is trimmed before the picture is joined to it.
  ASSERT_EQ(p.api("POST", "/api/a/a1/broadcast", OJson{{"groups", {kG2}}, {"message", " 看图 "}, {"media", ref}}.dump())
                .status,
            200);
  ASSERT_TRUE(sim.waitAction("send_group_msg"));
  sent = sim.actions("send_group_msg");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params["group_id"], kG2);
  const std::string msg = sent[0].params["message"];
  EXPECT_TRUE(msg.starts_with("看图\n[CQ:image,file=file:///")) << msg;
  // The picture is referenced by its path in the data folder's media directory, ending in the
  // upload's id.
  EXPECT_TRUE(msg.ends_with("/data/media/" + ref + "]")) << msg;
  ASSERT_TRUE(waitTaskEnd());

  // Only the attachment, as a group file with the title as its name.
  sim.clearActions();
  // asFile sends the attachment as a group file: the name is the title with the colon and question
  // mark removed plus the ref's .png extension, and no group message is sent.
  ASSERT_EQ(p.api("POST", "/api/a/a1/broadcast",
                  OJson{{"groups", {kG1}}, {"media", ref}, {"asFile", true}, {"title", "周报:第3期?"}}.dump())
                .status,
            200);
  ASSERT_TRUE(sim.waitAction("upload_group_file"));
  const auto files = sim.actions("upload_group_file");
  EXPECT_EQ(files[0].params["name"], "周报第3期.png");
  EXPECT_TRUE(sim.actions("send_group_msg").empty());
  ASSERT_TRUE(waitTaskEnd());
}

TEST_F(PanelFeature, ASecondBroadcastWaitsForTheFirstAndCancelStopsIt) {
  // Nothing runs: cancel still answers ok.
  EXPECT_EQ(p.api("POST", "/api/a/a1/broadcast/cancel").body, "{\"ok\":true}\n");
  ASSERT_EQ(p.api("POST", "/api/a/a1/broadcast", R"({"groups":[100001,100002],"message":"第一条"})").status, 200);
  ASSERT_TRUE(sim.waitAction("send_group_msg"));  // now in the pause before the second group
  // While the first broadcast runs, a second on the same account is refused, not queued.
  auto busy = p.api("POST", "/api/a/a1/broadcast", R"({"groups":[100001],"message":"第二条"})");
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.body, errorBody("该账号已有群通知任务在运行"));
  EXPECT_EQ(p.api("POST", "/api/a/a1/broadcast/cancel").body, "{\"ok\":true}\n");
  ASSERT_TRUE(waitTaskEnd());
  const auto t = task();
  EXPECT_EQ(t["status"], "cancelled");
  // Cancelled during the pause, the task had sent to the first group only.
  EXPECT_EQ(t["sent"], 1);
  EXPECT_EQ(sim.actions("send_group_msg").size(), 1u);
}

TEST_F(PanelFeature, UploadAndDownloadRoundTrip) {
  // (3 << 20) + 5 is 3,145,733 bytes.
  const std::string video = randomBytes((3 << 20) + 5, 7);  // more than one write to the disk
  // The codecs parameter is dropped: the stored id ends .webm and downloads are served as plain
  // video/webm.
  auto up = upload("video/webm;codecs=vp9", video);
  ASSERT_EQ(up.status, 200) << up.body;
  const auto answer = parsed(up);
  // The answer's keys are exactly id then size.
  EXPECT_EQ(keysOf(answer), (std::vector<std::string>{"id", "size"}));
  const std::string ref = answer["id"];
  EXPECT_EQ(answer["size"], video.size());
  EXPECT_TRUE(ref.ends_with(".webm")) << ref;
  EXPECT_EQ(mediaFiles(), std::vector<std::string>{ref});
  EXPECT_EQ(readText(data / "media" / ref), video);

  auto whole = file(ref);
  ASSERT_EQ(whole.status, 200);
  // EXPECT_TRUE with == keeps a mismatch from printing megabytes of bytes.
  EXPECT_TRUE(whole.body == video);
  EXPECT_EQ(whole.headers["content-type"], "video/webm");
  EXPECT_EQ(whole.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(whole.headers["cache-control"], "private, max-age=86400");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["content-length"], std::to_string(video.size()));
  // Kept for the conditional requests below, which must match it exactly.
  const std::string lastModified = whole.headers["last-modified"];
  ASSERT_TRUE(lastModified.ends_with(" GMT")) << lastModified;

  const std::string size = std::to_string(video.size());
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
    std::string contentRange;
    std::string body;  // "*": the whole file
  } cases[] = {
      {{{"Range", "bytes=0-99"}}, 206, "bytes 0-99/" + size, video.substr(0, 100)},
      {{{"Range", "bytes=100-199"}}, 206, "bytes 100-199/" + size, video.substr(100, 100)},
      {{{"Range", "bytes=-10"}}, 206, "bytes " + std::to_string(video.size() - 10) + "-" +
                                          std::to_string(video.size() - 1) + "/" + size,
       video.substr(video.size() - 10)},
      {{{"Range", "bytes=" + size + "-"}}, 416, "bytes */" + size, errorBody("invalid range: failed to overlap")},
      {{{"Range", "bytes=9-5"}}, 416, "", errorBody("invalid range")},
      {{{"Range", "bytes=0-0,5-9"}}, 200, "", "*"},  // several ranges: the whole file
      {{{"Range", "bytes=0-99"}, {"If-Range", lastModified}}, 206, "bytes 0-99/" + size, video.substr(0, 100)},
      {{{"Range", "bytes=0-99"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "", "*"},
      {{{"If-Modified-Since", lastModified}}, 304, "", ""},
      {{{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "", "*"},
      {{{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 412, "", errorBody("precondition failed")},
  };
  for (const auto& c : cases) {
    // The map is sorted, so If-Range precedes Range; the header count tells apart cases whose
    // first value is the same.
    const std::string trace = c.headers.begin()->second + " " + std::to_string(c.headers.size());
    auto r = file(ref, c.headers);
    EXPECT_EQ(r.status, c.status) << trace;
    EXPECT_EQ(r.headers["content-range"], c.contentRange) << trace;
    EXPECT_TRUE(r.body == (c.body == "*" ? video : c.body)) << trace << " got " << r.body.size() << " bytes";
    // A 304 carries Last-Modified but neither a type nor a length.
    if (c.status == 304) {
      EXPECT_EQ(r.headers.count("content-type"), 0u);
      EXPECT_EQ(r.headers.count("content-length"), 0u);  // never "0": a cache would take the file for empty
      EXPECT_EQ(r.headers["last-modified"], lastModified);
    }
  }

  // HEAD: the GET's headers and length, no body.
  auto head = file(ref, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], size);
  EXPECT_EQ(head.headers["content-type"], "video/webm");
  EXPECT_TRUE(head.body.empty());
  // HEAD on a range reports the part's length of 100 without a body.
  auto headRange = file(ref, {{"Range", "bytes=0-99"}}, "HEAD");
  EXPECT_EQ(headRange.status, 206);
  EXPECT_EQ(headRange.headers["content-length"], "100");

  // A download leaves the connection ready for the next request.
  RawClient c;
  ASSERT_TRUE(c.connect(p.port));
  const std::string get = "GET /api/file?ref=" + ref + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          p.token + "\r\nRange: bytes=10-19\r\n\r\n";
  // Two identical requests in one write test pipelining after a ranged answer.
  ASSERT_TRUE(c.send(get + get));
  // answerLength finds each answer's end from its Content-Length, so the read stops once both
  // answers are complete.
  ASSERT_TRUE(c.readUntil([](const std::string& d) {
    const auto first = answerLength(d);
    return first > 0 && answerLength(d, first) > 0;
  }));
  EXPECT_EQ(countOf(c.data, "HTTP/1.1 206 Partial Content\r\n"), 2u);
  // Each ten-byte part starts right after its header's blank line.
  EXPECT_EQ(countOf(c.data, "\r\n\r\n" + video.substr(10, 10)), 2u);

  // A picture comes back as what it is.
  auto png = upload("image/png", "\x89PNG");
  ASSERT_EQ(png.status, 200);
  // The served type follows the type declared at upload.
  EXPECT_EQ(file(parsed(png)["id"]).headers["content-type"], "image/png");
}

TEST_F(PanelFeature, UploadAndDownloadRefusals) {
  struct Case {
    std::string type, body;
    int status;
    std::string answer;
  } cases[] = {
      {"image/png", "", 400, errorBody("文件是空的")},
      {"application/json", "{}", 400, errorBody("只支持 PNG、JPG 图片和 MP4、WebM 视频")},
      {"video/quicktime", "x", 415, errorBody("需要 JSON 请求")},
  };
  // Each refusal is checked for its exact status and body.
  for (const auto& c : cases) {
    auto r = upload(c.type, c.body);
    EXPECT_EQ(r.status, c.status) << c.type;
    EXPECT_EQ(r.body, c.answer) << c.type;
  }
  // Over 100 MiB is refused from its declared length, before a byte is taken; the connection ends.
  RawClient big;
  ASSERT_TRUE(big.connect(p.port));
  // 104857601 is 100 MiB (104,857,600) plus one byte; only the header is sent, so the refusal
  // comes from the declared length.
  ASSERT_TRUE(big.send("POST /api/media HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + p.token +
                       "\r\nContent-Type: video/mp4\r\nContent-Length: 104857601\r\n\r\n"));
  ASSERT_TRUE(big.readContains("}\n"));
  EXPECT_TRUE(big.data.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << big.data;
  EXPECT_NE(big.data.find(errorBody("文件超过 100MB，请缩短录屏时间")), std::string::npos);
  // After the 413 the server closes the connection rather than reading the unsent body.
  EXPECT_TRUE(big.closedWithin(5s));
  // A body without a declared length (chunked) is taken as it comes.
  RawClient chunked;
  ASSERT_TRUE(chunked.connect(p.port));
  ASSERT_TRUE(chunked.send("POST /api/media HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + p.token +
                           "\r\nContent-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  ASSERT_TRUE(chunked.readContains("}\n"));
  EXPECT_NE(chunked.data.find("\"size\":5}"), std::string::npos) << chunked.data;
  // Only a session uploads and downloads.
  EXPECT_EQ(p.req("POST", "/api/media", "x", {{"Content-Type", "image/png"}}).status, 401);
  EXPECT_EQ(p.req("GET", "/api/file?ref=abcdefgh.png").status, 401);
  ASSERT_EQ(mediaFiles().size(), 1u);  // the chunked one; no refused upload left a file
  EXPECT_TRUE(mediaFiles()[0].ends_with(".jpg"));

  struct Ref {
    std::string query;
    std::string error;
  } refs[] = {{"", "附件编号无效"}, {"../config.json", "附件编号无效"}, {"zzzzzzzz.png", std::string(kExpired)}};
  for (const auto& r : refs) {
    // On the file route an invalid or unknown ref answers 404, where broadcast answers 400 for the
    // same refs.
    auto got = p.api("GET", r.query.empty() ? "/api/file" : "/api/file?ref=" + r.query);
    EXPECT_EQ(got.status, 404) << r.query;
    EXPECT_EQ(got.body, errorBody(r.error)) << r.query;
  }
}

TEST_F(PanelFeature, Library) {
  EXPECT_EQ(p.api("GET", "/api/library").body, "[]\n");
  // The title is trimmed; a text item has kind text.
  auto text = p.api("POST", "/api/library", R"({"title":" 开场白 ","text":"大家好"})");
  ASSERT_EQ(text.status, 200) << text.body;
  EXPECT_TRUE(text.body.starts_with("{\"id\":")) << text.body;
  const auto first = parsed(text);
  EXPECT_EQ(first["title"], "开场白");
  EXPECT_EQ(first["kind"], "text");

  // An upload is copied into the library and served from there.
  const std::string png = randomBytes(5000, 3);
  const std::string ref = parsed(upload("image/png", png))["id"];
  // The upper-case TITLE key is expected to be read as title.
  auto pic = p.api("POST", "/api/library", OJson{{"TITLE", "海报"}, {"media", ref}}.dump());
  ASSERT_EQ(pic.status, 200) << pic.body;
  const auto item = parsed(pic);
  EXPECT_EQ(item["kind"], "image");
  // The library keeps its own copy under lib/, served by the same file route.
  EXPECT_EQ(item["media"], "lib/" + ref);
  EXPECT_EQ(item["size"], png.size());
  auto served = p.api("GET", "/api/file?ref=lib/" + ref);
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(served.body == png);

  auto list = parsed(p.api("GET", "/api/library"));
  ASSERT_EQ(list.size(), 2u);
  // The picture, added last, comes first.
  EXPECT_EQ(list[0]["id"], item["id"]);  // newest first

  auto changed = p.api("PUT", "/api/library/" + std::string(first["id"]), R"({"title":"新标题","text":"新内容"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(parsed(changed)["text"], "新内容");

  // A timed notice that names the picture keeps it in the library.
  ASSERT_EQ(p.api("PUT", "/api/a/a1/settings",
                  OJson{{"schedules", {{{"time", "09:00"}, {"groups", {kG1}}, {"media", item["media"]}}}}}.dump())
                .status,
            200);
  auto inUse = p.api("DELETE", "/api/library/" + std::string(item["id"]));
  EXPECT_EQ(inUse.status, 400);
  EXPECT_EQ(inUse.body, errorBody("这个素材还在被使用：账号甲 的 09:00 定时通知，请先在定时任务里换掉"));

  struct Case {
    std::string method, target, body, error;
  } cases[] = {
      {"POST", "/api/library", R"({"title":"空"})", "素材没有内容"},
      {"POST", "/api/library", R"({"media":"../x.png"})", "附件编号无效"},
      {"POST", "/api/library", R"({"media":"zzzzzzzz.png"})", std::string(kExpired)},
      {"PUT", "/api/library/nothing", R"({"text":"x"})", "素材不存在"},
      {"DELETE", "/api/library/nothing", "", "素材不存在"},
      {"POST", "/api/library", R"({"text":1})", "JSON 格式错误"},
  };
  for (const auto& c : cases) {
    auto r = p.api(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, errorBody(c.error)) << c.method << " " << c.target << " " << c.body;
  }
  // The text item is not in use, so it deletes; the picture remains.
  EXPECT_EQ(p.api("DELETE", "/api/library/" + std::string(first["id"])).body, "{\"ok\":true}\n");
  EXPECT_EQ(parsed(p.api("GET", "/api/library")).size(), 1u);
}

TEST_F(PanelFeature, Reminders) {
  // The lunar date, a dated date and two invalid entries show the three answer shapes.
  auto next = p.api("POST", "/api/reminders/next",
                    R"([{"date":"08-15","lunar":true},{"date":"2000/12/25"},{"date":"13-40"},{"qq":1}])");
  ASSERT_EQ(next.status, 200) << next.body;
  const auto n = parsed(next);
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(keysOf(n[0]), (std::vector<std::string>{"days", "solar", "text"}));
  EXPECT_EQ(n[0]["text"], "农历八月十五");
  for (int i : {0, 1}) {
    EXPECT_GE(n[i]["days"], 0);
    // The next occurrence lies between today and 400 days ahead, with solar as a ten-character
    // YYYY-MM-DD date.
    EXPECT_LE(n[i]["days"], 400);
    EXPECT_EQ(std::string(n[i]["solar"]).size(), 10u);
  }
  // A date with a year gives its next occurrence, keeping only month and day.
  EXPECT_TRUE(std::string(n[1]["solar"]).ends_with("-12-25"));
  // An impossible date and an entry without one answer days -1 and empty texts.
  EXPECT_EQ(n[2], OJson::parse(R"({"days":-1,"solar":"","text":""})"));
  EXPECT_EQ(n[3], n[2]);

  OJson many = OJson::array();
  for (int i = 0; i < 301; ++i) many.push_back({{"date", "01-01"}});
  // 301 entries give 300 answers: the list is cut at 300.
  EXPECT_EQ(parsed(p.api("POST", "/api/reminders/next", many.dump())).size(), 300u);
  // An empty body reads as an empty object, which is no list.
  auto empty = p.req("POST", "/api/reminders/next", "", {{"Authorization", "Bearer " + p.token}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, errorBody("JSON 格式错误"));

  // No reminder has been sent yet.
  EXPECT_EQ(p.api("GET", "/api/a/a1/reminders/status").body, "{}\n");

  // The message template's {name} is replaced by the name.
  const std::string base = R"("name":"小王","kind":"birthday","time":"09:00","message":"{name}，生日快乐！")";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"{\"qq\":\"12345\",\"date\":\"1990-01-01\"," + base + "}", 200, "{\"text\":\"小王，生日快乐！\"}\n"},
      {"{\"date\":\"01-01\"," + base + "}", 400, errorBody("定时私信（小王）没有填写 QQ 号")},
      {"{\"qq\":1,\"date\":\"1-1\"," + base + "}", 400, errorBody("定时私信（小王）日期格式应为 MM-DD 或 YYYY-MM-DD：\"1-1\"")},
      {R"({"qq":1,"date":"01-01","time":"9点","message":"x"})", 400, errorBody("定时私信（1）时间格式应为 HH:MM：\"9点\"")},
      {R"({"qq":1,"date":"01-01","time":"09:00","useAI":true})", 400,
       errorBody("请先在“系统设置 → AI 设置”里填写接口地址、密钥和模型")},
  };
  for (const auto& c : cases) {
    auto r = p.api("POST", "/api/a/a1/reminders/preview", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // A preview sends nothing.
  EXPECT_TRUE(sim.actions("send_private_msg").empty());
}

// Steps run in order against one stored setting, each PUT answered with what GET then returns.
TEST_F(PanelFeature, AISettingsShowOnlyTheKeysTail) {
  const std::string fresh = R"({"baseURL":"","model":"","persona":"","maxLen":300,"hasKey":false,"keyTail":""})"
                            "\n";
  EXPECT_EQ(p.api("GET", "/api/ai").body, fresh);
  struct Step {
    std::string body;
    std::string answer;
  } steps[] = {
      {R"({"baseURL":" https://ai.example/v1/chat/completions/ ","apiKey":"sk-secret-abcde","model":"m1","maxLen":"5000"})",
       R"({"baseURL":"https://ai.example/v1","model":"m1","persona":"","maxLen":1500,"hasKey":true,"keyTail":"bcde"})"},
      // A blank key keeps the stored one; every other value is replaced.
      {R"({"baseURL":"https://ai.example/v1","apiKey":"  ","model":"m2","persona":"热情"})",
       R"({"baseURL":"https://ai.example/v1","model":"m2","persona":"热情","maxLen":300,"hasKey":true,"keyTail":"bcde"})"},
      {R"({"apiKey":"钥匙一二三"})",  // characters, not bytes
       R"({"baseURL":"","model":"","persona":"","maxLen":300,"hasKey":true,"keyTail":"匙一二三"})"},
      {R"({"apiKey":"wxyz"})", R"({"baseURL":"","model":"","persona":"","maxLen":300,"hasKey":true,"keyTail":""})"},
      {R"({"apiKey":"sk-other","clearKey":true})", fresh.substr(0, fresh.size() - 1)},
  };
  for (const auto& s : steps) {
    auto r = p.api("PUT", "/api/ai", s.body);
    EXPECT_EQ(r.status, 200) << s.body;
    EXPECT_EQ(r.body, s.answer + "\n") << s.body;
    EXPECT_EQ(p.api("GET", "/api/ai").body, r.body);
  }
  // A number sent as a string is read, but one that is not a number is refused.
  EXPECT_EQ(p.api("PUT", "/api/ai", R"({"maxLen":"many"})").body, errorBody("JSON 格式错误"));

  // The key goes nowhere: not into answers, the log, the file or a backup.
  ASSERT_EQ(p.api("PUT", "/api/ai", R"({"baseURL":"https://ai.example/v1","apiKey":"sk-secret-abcde","model":"m"})")
                .status,
            200);
  const auto backup = p.api("GET", "/api/backup");
  EXPECT_EQ(parsed(backup)["global"]["ai"]["apiKey"], "");
  for (const auto& text : {backup.body, p.run.out(), readText(data / "global.json")})
    EXPECT_EQ(text.find("sk-secret"), std::string::npos);
}

TEST_F(PanelFeature, AIWrite) {
  auto notReady = p.api("POST", "/api/ai/write", R"({"prompt":"写一条上新通知"})");
  EXPECT_EQ(notReady.status, 400);
  EXPECT_EQ(notReady.body, errorBody("请先在“系统设置 → AI 设置”里填写接口地址、密钥和模型"));

  // Atomic because the peer answers on its own thread while the test changes the status.
  std::atomic<int> status{200};
  ChatPeer peer([&](const seenRequest&) -> std::optional<std::string> {
    if (status == 200) return httpAnswer(200, R"({"choices":[{"message":{"content":"今晚八点上新，<别错过>！"}}]})");
    return httpAnswer(status, R"({"error":{"message":"invalid api key"}})");
  });
  ASSERT_EQ(p.api("PUT", "/api/ai", OJson{{"baseURL", peer.url("/v1")}, {"apiKey", "sk-k1"}, {"model", "m"}}.dump())
                .status,
            200);
  auto written = p.api("POST", "/api/ai/write", R"({"PROMPT":"写一条上新通知","reference":"今晚八点"})");
  EXPECT_EQ(written.status, 200);
  EXPECT_EQ(written.body, "{\"text\":\"今晚八点上新，\\u003c别错过\\u003e！\"}\n");
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].head.find("Bearer sk-k1"), std::string::npos);
  EXPECT_NE(seen[0].body.find("写一条上新通知"), std::string::npos);

  // A reminder worded by the AI is written fresh for its preview.
  auto preview =
      p.api("POST", "/api/a/a1/reminders/preview", R"({"qq":1,"name":"老李","date":"05-01","time":"08:00","useAI":true})");
  EXPECT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(peer.requests().size(), 2u);

  EXPECT_EQ(p.api("POST", "/api/ai/write", R"({"prompt":" "})").body, errorBody("请填写写作要求"));
  status = 401;
  auto refused = p.api("POST", "/api/ai/write", R"({"prompt":"x"})");
  EXPECT_EQ(refused.status, 400);
  // The peer's 401 becomes a 400 to the caller, carrying the status and the peer's own message.
  EXPECT_EQ(refused.body, errorBody("AI 密钥无效或无权限（401）：invalid api key"));
  EXPECT_TRUE(sim.actions("send_group_msg").empty());  // nothing is sent anywhere
}
