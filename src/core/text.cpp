/*
 * UTF-8 helpers built on decodeRune, which reads one code point and advances an index, mapping a
 * broken byte to U+FFFD with a one-byte advance. Callers tell a broken byte from an encoded U+FFFD
 * by that single-byte step. Validation, repair, counting, cutting, trimming, case folding and
 * quoting all walk text this way.
 */
#include "core/text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vt::text {
namespace {
// A span of code points from first to last whose lower-case form is r + delta, for every stride-th
// code point counted from first (every one when stride is 1 or less).
struct LowerRun {
  char32_t first, last;
  int stride;
  int delta;
};
#include "core/unicode_lower.inc"
}  // namespace

char32_t decodeRune(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need;
  char32_t r, min;
  // Lead bytes 0xC0, 0xC1, 0xF5 and above, and stray continuation bytes, fall to the else branch;
  // min later rejects overlong forms, e.g. E0 80 80, which decodes to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // The sequence needs bytes i+1 through i+need, so i+need must be below s.size().
  if (i + need >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // Surrogates and values past U+10FFFF are not code points and count as broken.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += need + 1;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t at = i;
    // An encoded U+FFFD advances three bytes and passes; only a one-byte U+FFFD marks a broken
    // byte.
    if (decodeRune(s, i) == 0xFFFD && i - at == 1) return false;
  }
  return true;
}

std::string fixUTF8(std::string_view s) {
  if (isValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t r = decodeRune(s, i);
    if (r == 0xFFFD && i - at == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(at, i - at));
  }
  return out;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  // Each broken byte counts as one code point.
  for (std::size_t i = 0; i < s.size(); ++n) decodeRune(s, i);
  return n;
}

std::string cut(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) decodeRune(s, i);
  return std::string(s.substr(0, i));
}

std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;  // CR LF is one break
    out += (s[i] == '\n' || s[i] == '\r') ? ' ' : s[i];
  }
  return out;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t j = b;
    if (!isSpace(decodeRune(s, j))) break;
    b = j;
  }
  // If the text is all white space, b reaches s.size() and e stays there, so the result is empty.
  std::size_t e = b;  // end of the last non-space rune
  for (std::size_t i = b; i < s.size();) {
    const char32_t r = decodeRune(s, i);
    if (!isSpace(r)) e = i;
  }
  return std::string(s.substr(b, e - b));
}

char32_t toLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const auto* end = std::end(kLowerRuns);
  // upper_bound finds the first run starting above r, so only the run before it can hold r; this
  // needs kLowerRuns sorted by first.
  const auto* it = std::upper_bound(std::begin(kLowerRuns), end, r,
                                    [](char32_t v, const LowerRun& run) { return v < run.first; });
  if (it == std::begin(kLowerRuns)) return r;
  --it;
  if (r > it->last) return r;
  // Within a strided run, only code points a multiple of stride away from first change case.
  if (it->stride > 1 && (r - it->first) % it->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int64_t>(r) + it->delta);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) appendRune(out, toLowerRune(decodeRune(s, i)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Both indexes advance one code point per step; if one text runs out first, the final check
    // returns false.
    if (toLowerRune(decodeRune(a, i)) != toLowerRune(decodeRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t r = decodeRune(s, i);
    if (r == 0xFFFD && i - at == 1) {
      // A broken byte is shown as its hex value, e.g. byte 0xFF becomes \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[at]));
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // C0 controls, DEL and the C1 range 0x80–0x9F are escaped with two hex digits.
    const bool control = r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0);
    const bool spaceOther = r != ' ' && isSpace(r);
    if (control) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (spaceOther || r == 0xAD || r == 0xFEFF || (r >= 0x200B && r <= 0x200F) ||
               (r >= 0x2060 && r <= 0x206F) || (r >= 0xE000 && r <= 0xF8FF)) {
      out += r < 0x10000 ? fmt::format("\\u{:04x}", static_cast<unsigned>(r))
                         : fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  out += '"';
  return out;
}

std::string duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating as -(ns + 1) + 1 into unsigned keeps the most negative int64_t from overflowing.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem) {
      // Adding unit and dropping the leading 1 pads the remainder to full width: rem 5000 of unit
      // 1000000 gives "005000", trimmed to "005".
      std::string f = std::to_string(rem + unit).substr(1);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  const uint64_t secTotal = u / 1000000000, nsRem = u % 1000000000;
  // Example: 90.5s gives secTotal 90, h 0, m 1, sec 30, and frac(30500000000, 1000000000) gives
  // "30.5", so the result is "1m30.5s".
  const uint64_t h = secTotal / 3600, m = (secTotal / 60) % 60, sec = secTotal % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  // Minutes are written whenever hours are, giving 1h0m0s for exactly one hour.
  if (h || m) out += std::to_string(m) + "m";
  out += frac(sec * 1000000000 + nsRem, 1000000000) + "s";
  return out;
}

// substr clamps to the length of s, so a prefix longer than s compares unequal.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace vt::text
