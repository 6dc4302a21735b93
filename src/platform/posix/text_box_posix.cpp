/*
 * Shows a message without a graphical session: the title and text go to standard error, and only
 * the Yes/No style waits for a typed answer on a terminal. MsgBox tries the desktop dialog first
 * when a display exists and falls back to this text form when that dialog cannot be shown.
 */
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "platform/posix/text_box.hpp"

namespace vt::platform::posix {

int textBox(std::string_view title, std::string_view text, int style) {
  // Standard output is flushed first so earlier output cannot appear after the message.
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
               text.data());
  std::fflush(stderr);
  if ((style & 0xF) != 4) return kAnswerOk;  // 4: the Yes/No buttons
  if (!::isatty(STDIN_FILENO)) return kAnswerNo;
  std::fputs("请输入 是 / y 确认，其他为否：", stderr);
  std::fflush(stderr);
  std::string line;
  // End of input counts as No; blanks at both ends and a trailing carriage return are trimmed, so
  // " y\r" still counts as Yes.
  if (!std::getline(std::cin, line)) return kAnswerNo;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.erase(0, 1);
  return line == "是" || line == "y" || line == "Y" || line == "yes" || line == "YES" ? kAnswerYes : kAnswerNo;
}

}  // namespace vt::platform::posix

namespace vt::platform {

int MsgBox(std::string_view title, std::string_view text, int style) {
  if (hasDisplay())
    if (auto answer = posix::dialogBox(title, text, style)) return *answer;
  return posix::textBox(title, text, style);
}

}  // namespace vt::platform
