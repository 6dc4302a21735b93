// The parts that need a graphical session: dialogs, the tray icon and finding
// the panel's browser window. GTK lives on one thread of its own for the life
// of the process; other threads hand it work and wait for the result.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "platform/posix/instance_dir.hpp"
#include "platform/posix/text_box.hpp"

namespace vt::platform {

namespace {

// Set by the toolkit thread before it reports success; onUi compares against it to decide whether
// to run work directly.
std::thread::id uiThread;

// Starts the toolkit's thread once; false when there is no session to show anything on.
bool uiReady() {
  // The check and the thread start happen once per process; later calls return the stored answer,
  // a stored false included.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (!hasDisplay()) return;
    std::promise<bool> started;
    auto result = started.get_future();
    // Borrowing started by reference is sound: this call waits on result until the thread has set
    // it.
    std::thread([&started] {
      if (!gtk_init_check(nullptr, nullptr)) {
        started.set_value(false);
        return;
      }
      // Recorded before set_value, so any caller that saw ok become true also sees this id.
      uiThread = std::this_thread::get_id();
      started.set_value(true);
      // The detached thread stays in the main loop, which is where onUi requests run.
      gtk_main();
    }).detach();
    ok = result.get();
  });
  return ok;
}

// Runs fn on the toolkit's thread and returns its result.
template <class F>
auto onUi(F fn) -> decltype(fn()) {
  // Already on the toolkit thread: queueing and then waiting would block the very loop that must
  // run the task.
  if (std::this_thread::get_id() == uiThread) return fn();
  // The task lives on this stack frame, which is sound only because result.get() below waits until
  // the loop has run it.
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        (*static_cast<decltype(&task)>(p))();
        return G_SOURCE_REMOVE;
      },
      &task);
  return result.get();
}

int runDialog(const std::string& title, const std::string& text, int style) {
  // style packs the button set in the low four bits and the icon kind in bits 0x70; for example
  // 0x24 gives Yes/No with a question icon, and 0x10 gives OK with an error icon.
  const bool yesNo = (style & 0xF) == 4;
  const GtkMessageType type = (style & 0x70) == 0x10   ? GTK_MESSAGE_ERROR
                              : (style & 0x70) == 0x20 ? GTK_MESSAGE_QUESTION
                                                       : GTK_MESSAGE_INFO;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);  // it must not open behind other windows
  if (yesNo) {
    gtk_dialog_add_buttons(GTK_DIALOG(d), "否", GTK_RESPONSE_NO, "是", GTK_RESPONSE_YES, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_YES);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(d), "确定", GTK_RESPONSE_OK);
  }
  gtk_window_present(GTK_WINDOW(d));
  // gtk_dialog_run spins a nested loop on this thread until a button is pressed or the dialog is
  // closed.
  const int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  // An OK-only dialog reports OK however it was closed; a Yes/No one closed without a button
  // reports No.
  if (!yesNo) return kAnswerOk;
  return r == GTK_RESPONSE_YES ? kAnswerYes : kAnswerNo;
}

std::string windowTitle(Display* d, Window w) {
  const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  std::string title;
  // Reads up to 1024 32-bit units of the UTF-8 title.
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &n, &left, &data) == Success && data) {
    title.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

long windowPid(Display* d, Window w) {
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &left, &data) == Success &&
      data) {
    // Xlib hands format-32 properties back as an array of long, so the single pid is read as
    // unsigned long, not as 32 bits.
    if (n == 1 && format == 32) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

// The process runs with the given profile folder (its command line says so).
bool usesProfile(long pid, const std::string& profileArg) {
  if (pid <= 0) return false;
  // cmdline holds the arguments separated by NUL bytes; a match must equal a whole argument, so a
  // longer profile path does not count.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0'))
    if (arg == profileArg) return true;
  return false;
}

// The top-level windows: the window manager's list, else (no window manager) the root's mapped children.
std::vector<Window> topWindows(Display* d, bool& managed) {
  std::vector<Window> out;
  const Window root = DefaultRootWindow(d);
  const Atom clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, root, clientList, 0, 4096, False, XA_WINDOW, &type, &format, &n, &left, &data) ==
          Success &&
      data) {
    auto* w = reinterpret_cast<Window*>(data);
    out.assign(w, w + n);
    XFree(data);
  }
  // An empty list is taken to mean no window manager, which also decides below whether activation
  // is requested.
  managed = !out.empty();
  if (managed) return out;
  Window rootRet = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, root, &rootRet, &parent, &children, &count) && children) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) out.push_back(children[i]);
    }
    XFree(children);
  }
  return out;
}

bool focusOnDisplay(const std::filesystem::path& profile, std::string_view title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const std::string profileArg = "--user-data-dir=" + profile.string();
  bool managed = false;
  Window found = 0;
  for (Window w : topWindows(d, managed)) {
    // A window qualifies only when its title contains the text and its process was started with
    // this profile; the first such window wins.
    if (windowTitle(d, w).find(title) == std::string::npos) continue;
    if (!usesProfile(windowPid(d, w), profileArg)) continue;
    found = w;
    break;
  }
  if (found) {
    const Window root = DefaultRootWindow(d);
    if (managed) {
      // The window manager restores a minimised window and raises it on this request.
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = found;
      e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;  // from a tool acting for the user
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }
    // Mapping and raising happen in both cases, so without a window manager the window is still
    // shown on top.
    XMapRaised(d, found);
    XFlush(d);
  }
  XCloseDisplay(d);
  return found != 0;
}

}  // namespace

std::optional<int> posix::dialogBox(std::string_view title, std::string_view text, int style) {
  if (!uiReady()) return std::nullopt;
  // The views are copied into owned strings before crossing to the toolkit thread.
  return onUi([t = std::string(title), x = std::string(text), style] { return runDialog(t, x, style); });
}

bool focusAppWindow(const std::filesystem::path& profile, std::string_view title) {
  if (!hasDisplay()) return false;
  return focusOnDisplay(profile, title);
}

// Built and torn down on the toolkit thread; its lifetime is held by TrayPtr, whose TrayCloser
// frees it.
struct Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<TrayItem> items;
  // Each pair points into items, so items must not be resized once the menu is built.
  std::vector<std::pair<GtkCheckMenuItem*, const TrayItem*>> checks;
  // Source id of the periodic re-sync, removed in TrayCloser before the Tray is deleted.
  guint refresh = 0;
  bool syncing = false;  // setting a mark from here is not a click
};

namespace {

void syncChecks(Tray* t) {
  // Raised around the loop because set_active fires the item's activate handler, which must not
  // treat this as a user click.
  t->syncing = true;
  for (auto& [item, def] : t->checks) {
    const bool on = def->checked && def->checked();
    if (gtk_check_menu_item_get_active(item) != on) gtk_check_menu_item_set_active(item, on);
  }
  t->syncing = false;
}

struct ItemRef {
  Tray* tray;
  const TrayItem* def;
};

// The icon needs a file: the picture goes beside the instance lock, else the standard application icon.
std::string iconFile(std::string_view png) {
  auto dir = posix::instanceDir();
  // Without an instance folder or picture data, the themed generic icon name is used instead of a
  // file.
  if (!dir || png.empty()) return "application-x-executable";
  const auto path = *dir / "vantorel-tray.png";
  const auto tmp = *dir / "vantorel-tray.png.new";
  {
    // Writing to a side file and renaming it means a reader never sees a half-written picture.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!out) return "application-x-executable";
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return "application-x-executable";
  return path.string();
}

Tray* buildTray(const std::string& tip, const std::string& icon, std::vector<TrayItem> items) {
  auto* t = new Tray;
  t->items = std::move(items);
  t->menu = gtk_menu_new();
  // Sinks the floating reference so the menu stays alive on its own; TrayCloser drops this
  // reference after destroying it.
  g_object_ref_sink(t->menu);
  GtkWidget* first = nullptr;
  for (const auto& def : t->items) {
    GtkWidget* w = nullptr;
    if (def.kind == TrayItem::separator) {
      w = gtk_separator_menu_item_new();
    } else {
      w = def.kind == TrayItem::check ? gtk_check_menu_item_new_with_label(def.label.c_str())
                                      : gtk_menu_item_new_with_label(def.label.c_str());
      // &def points into t->items, which already holds the moved vector and is not changed again.
      if (def.kind == TrayItem::check) t->checks.emplace_back(GTK_CHECK_MENU_ITEM(w), &def);
      g_signal_connect_data(
          w, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
            auto* ref = static_cast<ItemRef*>(p);
            // Activations caused by syncChecks are ignored; after a real click every mark is
            // re-read, since one action can change several.
            if (ref->tray->syncing) return;
            if (ref->def->activate) ref->def->activate();
            syncChecks(ref->tray);
          }),
          new ItemRef{t, &def}, +[](gpointer p, GClosure*) { delete static_cast<ItemRef*>(p); }, GConnectFlags{});
      if (!first && def.kind == TrayItem::action) first = w;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(t->menu), w);
  }
  gtk_widget_show_all(t->menu);
  g_signal_connect(t->menu, "show", G_CALLBACK(+[](GtkWidget*, gpointer p) { syncChecks(static_cast<Tray*>(p)); }),
                   t);
  syncChecks(t);
  // The mark can change elsewhere (the panel switches the start at log-on too); a menu
  // drawn by the desktop's panel does not announce that it opens.
  t->refresh = g_timeout_add_seconds(
      2,
      [](gpointer p) -> gboolean {
        syncChecks(static_cast<Tray*>(p));
        return G_SOURCE_CONTINUE;
      },
      t);

  t->indicator = app_indicator_new("vantorel", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(t->indicator, tip.c_str());
  app_indicator_set_menu(t->indicator, GTK_MENU(t->menu));
  // Where the desktop offers a plain click, it opens what the first entry opens.
  if (first) app_indicator_set_secondary_activate_target(t->indicator, first);
  app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return t;
}

}  // namespace

// Teardown runs on the toolkit thread and this call waits for it, so the timer is removed and the
// menu destroyed before the Tray is deleted here.
void TrayCloser::operator()(Tray* t) const {
  if (!t) return;
  onUi([t] {
    if (t->refresh) g_source_remove(t->refresh);
    if (t->indicator) {
      app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(t->indicator);
    }
    if (t->menu) {
      gtk_widget_destroy(t->menu);
      g_object_unref(t->menu);
    }
    return 0;
  });
  delete t;
}

TrayPtr startTray(std::string_view tip, std::string_view iconPng, std::vector<TrayItem> menu) {
  if (!uiReady()) return nullptr;
  // The icon file is written on the calling thread; only widget work goes to the toolkit thread.
  const std::string icon = iconFile(iconPng);
  // Capturing by reference is sound because onUi blocks until buildTray returns.
  Tray* t = onUi([&] { return buildTray(std::string(tip), icon, std::move(menu)); });
  return TrayPtr(t);
}

}  // namespace vt::platform
