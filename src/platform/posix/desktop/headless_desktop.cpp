// Built without the desktop toolkit: no dialogs, no tray icon, no window search.
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "platform/posix/text_box.hpp"

namespace vt::platform {

std::optional<int> posix::dialogBox(std::string_view, std::string_view, int) { return std::nullopt; }

bool focusAppWindow(const std::filesystem::path&, std::string_view) { return false; }

struct Tray {};
void TrayCloser::operator()(Tray* t) const { delete t; }

TrayPtr startTray(std::string_view, std::string_view, std::vector<TrayItem>) { return nullptr; }

}  // namespace vt::platform
