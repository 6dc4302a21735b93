/*
 * Parses JSON text after repairing broken UTF-8, and reports syntax errors as a line and column.
 * It also provides the compact and file dumpers, including an escaped form for the panel API. It
 * holds the lenient integer readers behind the ID and flexInt codecs, which accept quoted numbers,
 * null and (for flexInt) decimals. matchKey is the key lookup the record codec uses: an exact
 * match first, then a case-insensitive one.
 */
#include "core/json.hpp"

#include <charconv>
#include <limits>

#include "core/text.hpp"

namespace vt::json {
namespace {

std::pair<std::size_t, std::size_t> lineCol(std::string_view text, std::size_t byte) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

std::string htmlSafe(std::string s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<OJson> parse(std::string_view text) {
  // Valid text, the usual case, is parsed where it lies.
  std::string fixed;
  if (!text::isValidUTF8(text)) {
    fixed = text::fixUTF8(text);
    text = fixed;
  }
  try {
    return OJson::parse(text);
  } catch (const OJson::parse_error& e) {
    // The parser's error position is moved back one and clamped at zero; the prefix up to the
    // first ": " is cut from the parser's message.
    const auto [line, col] = lineCol(text, e.byte > 0 ? e.byte - 1 : 0);
    std::string detail = e.what();
    if (auto at = detail.find(": "); at != std::string::npos) detail = detail.substr(at + 2);
    return failf("第 {} 行第 {} 列附近：{}", line, col, detail);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string dumpAPI(const OJson& j) {
  return htmlSafe(j.dump(-1, ' ', false, OJson::error_handler_t::replace)) + "\n";
}
std::string dumpAPI(const Json& j) {
  return htmlSafe(j.dump(-1, ' ', false, Json::error_handler_t::replace)) + "\n";
}
std::string dumpFile(const OJson& j) { return j.dump(2, ' ', false, OJson::error_handler_t::replace); }

void appendCompact(std::string& out, const OJson& j) {
  // Writes straight into out through the library's serializer, with no intermediate string; the
  // flags ask for no indentation and no ASCII-only escaping.
  nlohmann::detail::serializer<OJson> ser(nlohmann::detail::output_adapter<char>(out), ' ',
                                          OJson::error_handler_t::replace);
  ser.dump(j, false, false, 0);
}

void appendQuoted(std::string& out, std::string_view s) {
  // Repairs the text into a copy and quotes that instead.
  if (!text::isValidUTF8(s)) {
    appendQuoted(out, text::fixUTF8(s));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string typeName(const OJson& j) {
  switch (j.type()) {
    case OJson::value_t::null: return "null";
    case OJson::value_t::boolean: return "布尔值";
    case OJson::value_t::string: return "字符串";
    case OJson::value_t::number_integer:
    case OJson::value_t::number_unsigned: return "整数";
    case OJson::value_t::number_float: return "小数";
    case OJson::value_t::array: return "列表";
    case OJson::value_t::object: return "对象";
    default: return "其他";
  }
}

namespace detail {

std::string Path::str() const {
  std::string s;
  for (const auto& p : parts) {
    // Index parts join without a dot: {"accounts","[0]","id"} gives "accounts[0].id".
    if (!s.empty() && p.front() != '[') s += '.';
    s += p;
  }
  return s.empty() ? "顶层" : s;
}

Error typeError(const Path& p, std::string_view want, const OJson& got) {
  return Error{fmt::format("{} 应为{}，实际是{}", p.str(), want, typeName(got))};
}
Error valueError(const Path& p, std::string_view what) { return Error{fmt::format("{}：{}", p.str(), what)}; }

namespace {
// Toward zero, saturating: every range check after this clamps anyway.
int64_t truncSat(double d) {
  d = std::trunc(d);
  // Values at or beyond the int64 limit are clamped first, because casting them would leave the
  // int64 range.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Any number of quotes are stripped from each end, so text wrapped in two pairs of quotes around 5
// reads as 5.
std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}
}  // namespace

Result<int64_t> parseIDText(std::string_view raw) {
  std::string_view s = stripQuotes(raw);
  // An empty or "null" string reads as 0, to match a JSON null.
  if (s.empty() || s == "null") return 0;
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  // One leading '+' is allowed; from_chars takes '-' itself, so "-5" reads while "++5" is refused.
  if (digits.empty() || digits.front() == '+') return failf("无法把 {} 读成整数", text::quote(s));
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return failf("{} 超出整数范围", text::quote(s));
  // Trailing text fails: "12a" and "1.5" are not IDs.
  if (ec != std::errc() || end != digits.data() + digits.size()) return failf("无法把 {} 读成整数", text::quote(s));
  return v;
}

Result<int64_t> parseFlexText(std::string_view raw) {
  std::string_view s = stripQuotes(raw);
  if (s.empty() || s == "null") return 0;
  std::string_view num = s;
  if (num.front() == '+') num.remove_prefix(1);
  double d = 0;
  // The general format takes exponents, so "1.9e2" gives 190; "2.7" truncates to 2 and "-2.7" to
  // -2; inf and nan are refused.
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), d, std::chars_format::general);
  if (ec != std::errc() || end != num.data() + num.size() || num.empty() || num.front() == '+' ||
      !std::isfinite(d))
    return failf("无法把 {} 读成数字", text::quote(s));
  return truncSat(d);
}

Result<int64_t> readID(const OJson& j, const Path& p) {
  if (j.is_null()) return 0;
  // The library also reports unsigned numbers as integers, so those are set apart before the
  // signed path.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  if (j.is_number_unsigned()) {
    const auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::unexpected(valueError(p, "数值超出范围"));
    return static_cast<int64_t>(u);
  }
  if (j.is_string()) {
    auto r = parseIDText(j.get_ref<const std::string&>());
    if (!r) return std::unexpected(valueError(p, r.error().msg));
    return r;
  }
  // A decimal is refused for IDs, even one with no fraction such as 5.0.
  if (j.is_number_float()) return std::unexpected(valueError(p, "应为整数，不能带小数"));
  return std::unexpected(typeError(p, "整数", j));
}

Result<int64_t> readFlex(const OJson& j, const Path& p) {
  if (j.is_null()) return 0;
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  if (j.is_number_unsigned()) {
    const auto u = j.get<uint64_t>();
    // Unlike readID, a value too large for int64 saturates at its maximum instead of failing.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(u);
  }
  if (j.is_number_float()) {
    const double d = j.get<double>();
    if (!std::isfinite(d)) return std::unexpected(valueError(p, "数值超出范围"));
    return truncSat(d);
  }
  if (j.is_string()) {
    auto r = parseFlexText(j.get_ref<const std::string&>());
    if (!r) return std::unexpected(valueError(p, r.error().msg));
    return r;
  }
  return std::unexpected(typeError(p, "数字", j));
}

namespace {
bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// What equalFold says for two ASCII strings, without decoding runes: most
// keys a record does not name (a frame's "time", "font", ...) are ASCII.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

int matchKey(std::string_view key, const std::string_view* keys, std::size_t n) {
  // An exact match is searched over all keys first, so for keys {"ID","id"} the key "id" returns 1
  // even though "ID" folds equal.
  for (std::size_t i = 0; i < n; ++i)
    if (keys[i] == key) return static_cast<int>(i);
  const bool ascii = isASCII(key);
  for (std::size_t i = 0; i < n; ++i) {
    // The ASCII path is taken only when both strings are ASCII; otherwise the general
    // text::equalFold decides.
    const bool same = ascii && isASCII(keys[i]) ? equalFoldASCII(keys[i], key) : text::equalFold(keys[i], key);
    if (same) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace detail
}  // namespace vt::json
