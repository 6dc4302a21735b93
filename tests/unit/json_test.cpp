/*
 * Exercises the JSON layer. decodeText fills a struct whose static jsonFields tuple pairs key
 * names with member pointers, and nested records and lists recurse through the same tuples. The
 * tests cover lenient integer forms for ID and flexInt, strict forms for plain members, null and
 * merge semantics, key matching, repair of broken UTF-8 and nesting depth. The writers are checked
 * too: encode, dumpAPI, dumpFile, appendQuoted and appendCompact.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/json.hpp"

using namespace vt;
using json::OJson;

namespace {

struct Inner {
  std::string name;
  flexInt count;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &Inner::name), json::field("count", &Inner::count)};
  }
};

// nameName and NameName differ only in case, so key folding can be checked against the order of
// jsonFields.
struct Doc {
  ID qq;
  flexInt limit;
  int64_t plain = 0;
  bool on = false;
  std::string text;
  std::vector<int64_t> groups;
  Inner inner;
  std::vector<Inner> items;
  std::string nameName;
  std::string NameName;
  static constexpr auto jsonFields() {
    using J = Doc;
    return std::tuple{json::field("qq", &J::qq),          json::field("limit", &J::limit),
                      json::field("plain", &J::plain),    json::field("on", &J::on),
                      json::field("text", &J::text),      json::field("groups", &J::groups),
                      json::field("inner", &J::inner),    json::field("items", &J::items),
                      json::field("nameName", &J::nameName), json::field("NameName", &J::NameName)};
  }
};

// The seeded values let tests tell a member left alone from one overwritten or cleared. A decode
// error is passed back unchanged.
Result<Doc> decode(const std::string& text) {
  Doc d;
  d.text = "kept";
  d.groups = {7};
  d.inner.name = "inner";
  auto r = json::decodeText(text, d);
  if (!r) return std::unexpected(r.error());
  return d;
}

}  // namespace

TEST(JsonCodec, LenientNumberForms) {
  struct Case {
    const char* json;
    int64_t qq, limit;
  };
  const Case cases[] = {
      {R"({"qq":123,"limit":30})", 123, 30},
      {R"({"qq":"123","limit":"30"})", 123, 30},
      {R"({"qq":"","limit":""})", 0, 0},
      {R"({"qq":null,"limit":null})", 0, 0},
      {R"({"qq":"null","limit":"null"})", 0, 0},
      {R"({"qq":"+5","limit":30.7})", 5, 30},
      {R"({"qq":"-9223372036854775808","limit":-30.7})", INT64_MIN, -30},
      {R"({"qq":9223372036854775807,"limit":"1e3"})", INT64_MAX, 1000},
      {R"({"qq":"\"42\"","limit":"\"2.9\""})", 42, 2},
      {R"({"QQ":1,"LIMIT":2})", 1, 2},
      {R"({"limit":1e300})", 0, INT64_MAX},
  };
  for (const auto& c : cases) {
    auto d = decode(c.json);
    ASSERT_TRUE(d) << c.json << ": " << d.error().msg;
    EXPECT_EQ(d->qq.value, c.qq) << c.json;
    EXPECT_EQ(d->limit.value, c.limit) << c.json;
  }
}

// ID refuses any fraction, even "1.0", and refuses values one past INT64_MAX. flexInt refuses NaN,
// infinities and the string "1e999", unlike the number 1e300. Plain int64, bool, string and list
// members take only their own JSON type. One bad element fails the whole decode. The top level
// must be a single complete object.
TEST(JsonCodec, RefusedForms) {
  const char* cases[] = {
      R"({"qq":1.5})",          R"({"qq":"1.0"})",          R"({"qq":"abc"})",
      R"({"qq":true})",         R"({"qq":[1]})",            R"({"qq":"9223372036854775808"})",
      R"({"qq":9223372036854775808})", R"({"limit":"abc"})", R"({"limit":"NaN"})",
      R"({"limit":"Inf"})",     R"({"limit":"-infinity"})", R"({"limit":"1e999"})",
      R"({"limit":true})",      R"({"plain":1.5})",         R"({"plain":"3"})",
      R"({"on":"true"})",       R"({"on":1})",              R"({"text":5})",
      R"({"groups":"1,2"})",    R"({"groups":[1,"2"]})",    R"({"inner":[]})",
      R"({"items":[{"count":"x"}]})", R"([])",              R"("x")",
      R"({"qq":1)",             "",                         "{\"text\":\"a\"} x",
  };
  for (const char* c : cases) EXPECT_FALSE(decode(c)) << c;
}

// Null keeps a scalar but empties a list. A nested object merges into the existing record.
TEST(JsonCodec, NullAndMergeRules) {
  auto d = decode(R"({"text":null,"groups":null,"inner":{"count":3},"unknown":{"deep":[1,2]}})");
  ASSERT_TRUE(d) << d.error().msg;
  EXPECT_EQ(d->text, "kept");             // null leaves a scalar as it is
  EXPECT_TRUE(d->groups.empty());         // and empties a list
  EXPECT_EQ(d->inner.name, "inner");      // records merge: unnamed fields stay
  EXPECT_EQ(d->inner.count.value, 3);

  // Each decode starts from a fresh seeded Doc, so the list [1,2] replaces the seeded {7} rather
  // than adding to it.
  d = decode(R"({"groups":[1,2]})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->groups, (std::vector<int64_t>{1, 2}));  // a named list replaces
}

// An exact key always wins. A folded key goes to the first field in jsonFields order that folds
// equal, here nameName, which is declared before NameName.
TEST(JsonCodec, KeyMatchingPrefersExact) {
  auto d = decode(R"({"NameName":"upper","namename":"folded"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->NameName, "upper");
  EXPECT_EQ(d->nameName, "folded");  // no exact match: the first field that folds equal
  d = decode(R"({"nameName":"a"})");
  EXPECT_EQ(d->nameName, "a");
  EXPECT_EQ(d->NameName, "");
}

// Each invalid byte becomes U+FFFD. The truncated sequence \xe4\xb8 at the end yields two
// replacement characters.
TEST(JsonCodec, BrokenUTF8IsReplacedNotFatal) {
  auto d = decode("{\"text\":\"a\xff\xfe b\xe4\xb8\"}");
  ASSERT_TRUE(d) << d.error().msg;
  EXPECT_EQ(d->text, "a\xEF\xBF\xBD\xEF\xBF\xBD b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonCodec, WritingRules) {
  Config c;
  c.Panel.Host = "h";
  OJson j = json::encode(c);
  EXPECT_EQ(j.dump(), R"({"accounts":null,"panel":{"host":"h","port":0,"password":""}})");
  c.Accounts.push_back({"a", "n", "ws://x", ""});
  c.Panel.APIToken = "t";
  EXPECT_EQ(json::encode(c).dump(),
            R"({"accounts":[{"id":"a","name":"n","url":"ws://x","accessToken":""}],)"
            R"("panel":{"host":"h","port":0,"password":"","apiToken":"t"}})");
  json::Json adhoc{{"z", "<a&b>"}, {"a", "\xE2\x80\xA8"}};
  EXPECT_EQ(json::dumpAPI(adhoc), "{\"a\":\"\\u2028\",\"z\":\"\\u003ca\\u0026b\\u003e\"}\n");
  EXPECT_EQ(json::dumpFile(OJson{{"k", OJson::array()}}), "{\n  \"k\": []\n}");
  EXPECT_EQ(json::dumpFile(OJson{{"k", std::string("a\xff")}}), "{\n  \"k\": \"a\xEF\xBF\xBD\"\n}");
}

// appendQuoted adds to an existing buffer. substr(6) skips the two 3-byte characters of the
// prefix, so the quoted text can be compared with what the general writer produces.
TEST(JsonCodec, AppendedTextReadsBackAsWritten) {
  const std::string tricky = "引号\"反斜杠\\换行\n制表\t\x01\x1f末尾 </script> \xE2\x80\xA8";
  std::string out = "前缀";
  json::appendQuoted(out, tricky);
  ASSERT_TRUE(out.starts_with("前缀"));
  auto back = json::parse(out.substr(std::string("前缀").size()));
  ASSERT_TRUE(back) << out;
  EXPECT_EQ(back->get<std::string>(), tricky);
  EXPECT_EQ(out.substr(6), OJson(tricky).dump());  // what the general writer gives

  std::string broken;
  json::appendQuoted(broken, "a\xff");
  EXPECT_EQ(broken, "\"a\xEF\xBF\xBD\"");

  const OJson doc{{"group_id", 1}, {"message", "x,\"y\""}};
  std::string compact = "{\"params\":";
  json::appendCompact(compact, doc);
  EXPECT_EQ(compact, "{\"params\":" + doc.dump());
}

// A 100000-deep array is refused rather than overflowing. 5000 levels under an unknown key are
// skipped and accepted.
TEST(JsonCodec, DeepNestingIsRefusedOrSurvived) {
  std::string deep(100000, '[');
  EXPECT_FALSE(decode(deep));
  std::string text = "{\"unknown\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_TRUE(decode(text));
}
