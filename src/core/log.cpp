/*
 * Writes timestamped, optionally tagged lines to standard output and to a test observer, one whole
 * line at a time under a shared mutex; fatal errors show their text and end the process.
 */
#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/clock.hpp"
#include "platform/platform.hpp"

namespace vt {
namespace {
std::mutex logMu;
std::function<void(const std::string&)> observer;
}  // namespace

void writeLogLine(std::string_view tag, std::string_view message) {
  const std::tm tm = platform::localTime(std::chrono::system_clock::to_time_t(now()));
  std::string line = fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (!tag.empty()) fmt::format_to(std::back_inserter(line), " [{}]", tag);
  line += ' ';
  line += message;
  std::lock_guard lock(logMu);
  // The observer gets the line without its newline and runs under the lock, so it must not log.
  if (observer) observer(line);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void setLogObserver(std::function<void(const std::string&)> o) {
  std::lock_guard lock(logMu);
  observer = std::move(o);
}

void fatalText(const std::string& text) {
  platform::showFatal("Vantorel", text);
  // _Exit skips destructors and atexit handlers, so stdout is flushed here first.
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace vt
