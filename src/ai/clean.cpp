/*
 * Turns a model's raw answer into message text in a fixed order. Reasoning blocks and Markdown
 * marks are stripped by two RE2 patterns built once, then the text is trimmed and quote characters
 * are peeled from both ends. Square brackets become full-width, and the result is trimmed again
 * and cut to a character count.
 */
#include "ai/clean.hpp"

#include <utility>
#include <vector>

#include <re2/re2.h>

#include "core/text.hpp"

namespace vt::ai {

namespace {

const RE2& thinkBlock() {
  // Lazy and with (?s), so each block is removed on its own even when it spans lines.
  static const RE2 re("(?s)<think>.*?</think>");
  return re;
}

// Heading marks at line starts, bold and underline marks, code-fence lines.
const RE2& markdownMarks() {
  static const RE2 re("(?m)^#{1,6}\\s+|\\*\\*|__|^\\s*```\\w*\\s*$");
  return re;
}

bool isQuote(char32_t r) { return r == U'"' || r == U'“' || r == U'”'; }

std::string trimQuotes(std::string_view s) {
  // Start offset of every character, and whether it is a quote.
  std::vector<std::pair<std::size_t, bool>> runes;
  // Walks whole UTF-8 characters, so a multi-byte curly quote is dropped entire.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    runes.emplace_back(at, isQuote(text::decodeRune(s, i)));
  }
  std::size_t first = 0;
  while (first < runes.size() && runes[first].second) ++first;
  std::size_t last = runes.size();
  while (last > first && runes[last - 1].second) --last;
  if (first == last) return {};
  const std::size_t begin = runes[first].first;
  // When no trailing quote was removed, the text runs to the end of s.
  const std::size_t end = last < runes.size() ? runes[last].first : s.size();
  return std::string(s.substr(begin, end - begin));
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Searching resumes past the inserted text, so a replacement that contains from is not matched
  // again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

std::string cleanAIText(std::string_view in, std::size_t maxLen) {
  std::string s(in);
  RE2::GlobalReplace(&s, thinkBlock(), "");
  RE2::GlobalReplace(&s, markdownMarks(), "");
  s = trimQuotes(text::trim(s));
  replaceAll(s, "[", "【");
  replaceAll(s, "]", "】");
  s = text::trim(s);
  // Counted and cut in characters, not bytes.
  if (text::runeCount(s) > maxLen) s = text::cut(s, maxLen);
  return s;
}

}  // namespace vt::ai
