#pragma once
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vt {

void writeLogLine(std::string_view tag, std::string_view message);

// One log line on standard output: "HH:MM:SS [tag] message" (no brackets when the tag is empty).
template <class... A>
void say(std::string_view tag, fmt::format_string<A...> f, A&&... a) {
  writeLogLine(tag, fmt::format(f, std::forward<A>(a)...));
}

[[noreturn]] void fatalText(const std::string& text);

// The start error: shows the text and ends the process with exit code 1.
template <class... A>
[[noreturn]] void fatal(fmt::format_string<A...> f, A&&... a) {
  fatalText(fmt::format(f, std::forward<A>(a)...));
}

// Tests see every line here as well (nullptr to stop).
void setLogObserver(std::function<void(const std::string&)> observer);

}  // namespace vt
