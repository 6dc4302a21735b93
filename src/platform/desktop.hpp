#pragma once
// The desktop: message boxes, the tray icon and the panel's browser window.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vt::platform {

// Message-box styles, as their Windows values: an icon plus the buttons.
inline constexpr int kBoxError = 16;          // error, OK
inline constexpr int kBoxQuestion = 36;       // question, Yes and No
inline constexpr int kBoxInfo = 64;           // information, OK
inline constexpr int kBoxInfoQuestion = 68;   // information, Yes and No
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

// A message box: a dialog when a graphical session is there, else the text on
// standard error, and a question asked on the terminal (No when there is none).
// Returns the answer.
int MsgBox(std::string_view title, std::string_view text, int style);

// Brings forward (restoring it when minimised) a window whose title contains
// title and whose browser runs with profile as its profile folder; false when
// there is none.
bool focusAppWindow(const std::filesystem::path& profile, std::string_view title);

// The notification-area icon and its menu. Callbacks run on the desktop
// toolkit's own thread.
struct TrayItem {
  enum Kind { action, check, separator };
  Kind kind = action;
  std::string label;
  std::function<void()> activate;
  std::function<bool()> checked;  // check items: whether the mark shows
};
struct Tray;
struct TrayCloser {
  void operator()(Tray* t) const;
};
using TrayPtr = std::unique_ptr<Tray, TrayCloser>;
// Empty when no icon can be shown (no graphical session, or built without the
// desktop toolkit). iconPng: the picture's bytes. Where the desktop lets the
// icon be clicked without opening the menu, that click acts as the first action.
TrayPtr startTray(std::string_view tip, std::string_view iconPng, std::vector<TrayItem> menu);

// Tells a service manager that runs the program (systemd) that pid is now its
// main process: a restart in place hands the service over to the new process.
// Nothing happens outside such a service.
void serviceMainPid(long pid);

}  // namespace vt::platform
