#pragma once
// The desktop shell: one instance per user, the requests other processes send
// it (show, quit), the panel's window, restart in place and the start at log-on.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"

namespace vt::shell {

// The single-instance check of the start: returns only in the instance that may
// run. A restarted instance waits for the one it replaces; any other start asks
// the running instance to show its window and ends the process with 0.
void platformInit(bool restarted);

struct Shell {
  // stop: the program's orderly stop (it flushes what must be saved and ends the process with 0).
  Shell(std::filesystem::path dataDir, std::string panelKey, std::function<void()> stop);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  std::filesystem::path dataDir;
  std::string panelKey;
  std::function<void()> stop;
  // The address the window shows; set by startUI before anything reads it.
  std::string url;
  // The one browser start at a time: a second show meanwhile does nothing.
  std::atomic<bool> browserBusy{false};
  platform::RequestListenerPtr requests;
  platform::TrayPtr tray;
  // One quit question at a time (the tray menu still opens while it is asked).
  std::atomic<bool> quitAsking{false};
};

// Stores url, starts serving the requests of other processes, shows the tray
// icon where there is a desktop, and opens the window unless background is set.
void startUI(Shell& s, std::string url, bool background);
// Stops serving requests and removes the tray icon (the orderly stop's end).
void stopUI(Shell& s);

// Shows the panel: brings its window forward when one is open, else opens an
// app window of an installed browser, else uses the default handler.
void openWindow(Shell& s);
// The orderly stop, exit code 0.
void quitApp(Shell& s);
// The tray's quit: asks first, since automation stops with the program.
void askQuit(Shell& s);
// Starts a new instance ("/restarted", the same panel key), then the orderly
// stop; an error (and the program keeps running) when it cannot be started.
Result<void> restartSelf(Shell& s);

// Writes or removes the start at log-on ("/background" after the program's path).
Result<void> autostartSet(bool on);
bool autostartOn();

}  // namespace vt::shell
