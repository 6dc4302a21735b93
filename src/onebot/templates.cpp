/*
 * Fills reply templates from an event frame and splits a template into alternatives separated by
 * dash lines. pickReply then chooses one of those alternatives at random. fillTemplate replaces
 * only the {at}, {qq} and {name} placeholders and copies all other text as it is.
 * replyAlternatives trims each piece and drops the empty ones. Each thread has its own random
 * generator, so picks need no lock.
 */
#include "onebot/templates.hpp"

#include <random>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text.hpp"

namespace vt::onebot {

// The group card wins over the nickname whenever it is set.
std::string shownName(const Frame& f) { return f.sender.card.empty() ? f.sender.nickname : f.sender.card; }

std::string memberKey(int64_t group, int64_t user) { return fmt::format("{}:{}", group, user); }

std::string fillTemplate(std::string_view tpl, const Frame& f) {
  std::string out;
  out.reserve(tpl.size() + 32);
  std::size_t i = 0;
  while (i < tpl.size()) {
    // Scanning jumps from brace to brace. An unknown brace is copied on its own and scanning
    // resumes just after it, so "{x}{qq}" for user 42 gives "{x}42".
    const auto open = tpl.find('{', i);
    if (open == std::string_view::npos) break;
    out.append(tpl.substr(i, open - i));
    const auto rest = tpl.substr(open);
    if (rest.starts_with("{at}")) {
      out += fmt::format("[CQ:at,qq={}]", f.user_id.value);
      i = open + 4;
    } else if (rest.starts_with("{qq}")) {
      out += std::to_string(f.user_id.value);
      i = open + 4;
    } else if (rest.starts_with("{name}")) {
      std::string name = shownName(f);
      // An unnamed sender is shown by number.
      out += name.empty() ? std::to_string(f.user_id.value) : name;
      i = open + 6;
    } else {
      out.push_back('{');
      i = open + 1;
    }
  }
  // Copies the text after the last brace, or the whole template when it has none.
  if (i < tpl.size()) out.append(tpl.substr(i));
  return out;
}

namespace {

// A separator line: a line end, optional white space, three or more "-",
// optional white space, a line end. \s is ASCII and includes line ends.
const re2::RE2& separator() {
  static const re2::RE2 re(R"(\n\s*-{3,}\s*\n)");
  return re;
}

std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

}  // namespace

std::vector<std::string> replyAlternatives(std::string_view text) {
  std::vector<std::string> out;
  auto keep = [&](std::string_view piece) {
    std::string t = text::trim(piece);
    if (!t.empty()) out.push_back(std::move(t));
  };
  // Templates without a "---" have one alternative; the common case skips the regex.
  if (text.find("---") == std::string_view::npos) {
    keep(text);
    return out;
  }
  const re2::RE2& re = separator();
  std::size_t begin = 0;
  re2::StringPiece m;
  // Each search resumes after the previous separator. For example, "a\n---\nb" matches at offset 1
  // with length 5, which gives "a" and then "b".
  while (begin <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), begin, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    const auto at = static_cast<std::size_t>(m.data() - text.data());
    keep(text.substr(begin, at - begin));
    begin = at + m.size();
  }
  // The min keeps substr in range if the last separator ended at the text's end.
  keep(text.substr(std::min(begin, text.size())));
  return out;
}

std::string pickReply(std::string_view text) {
  auto alts = replyAlternatives(text);
  // A template that is empty or all separators gives an empty reply.
  if (alts.empty()) return {};
  if (alts.size() == 1) return std::move(alts[0]);
  // Every alternative is equally likely.
  std::uniform_int_distribution<std::size_t> pick(0, alts.size() - 1);
  return std::move(alts[pick(rng())]);
}

}  // namespace vt::onebot
