// One hidden window "ZEVKTrayWnd" on a thread of its own: it receives the show
// and quit requests of other processes and the icon's mouse messages, and runs
// the icon's menu. It lives while a request listener or a tray uses it.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <thread>

#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "platform/win32/tray_window.hpp"
#include "platform/win32/wide.hpp"

namespace vt::platform {

namespace {

constexpr UINT kIconId = 1;
constexpr UINT kIconMessage = WM_USER + 1;  // 1025
constexpr UINT kShowIcon = WM_APP + 100;    // private: add the icon (again)
constexpr UINT kHideIcon = WM_APP + 101;    // private: remove it
constexpr UINT kEnd = WM_APP + 102;         // private: destroy the window, end the thread
// How long the end of a session waits for the orderly stop (which itself ends within 5 s).
constexpr ULONGLONG kSessionEndWaitMs = 6000;

struct Host {
  std::mutex mu;
  std::condition_variable readyCv;
  bool ready = false;
  std::thread thread;
  DWORD threadId = 0;
  HWND window = nullptr;
  UINT taskbarCreated = 0;
  int users = 0;
  // Set when the last user lets go of the window (manual reset; reset when a session end begins waiting).
  HANDLE released = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  // What the window serves; read on its thread, set under mu.
  std::function<void(int)> onRequest;
  bool trayOn = false;
  std::wstring tip;
  std::vector<TrayItem> menu;
  HICON icon = nullptr;

  std::function<void(int)> requestHandler() {
    std::lock_guard lock(mu);
    return onRequest;
  }
  std::vector<TrayItem> menuItems() {
    std::lock_guard lock(mu);
    return menu;
  }
};

Host host;

void showIcon(HWND w, DWORD action) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = w;
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kIconMessage;
  {
    std::lock_guard lock(host.mu);
    nid.hIcon = host.icon;
    const std::size_t n = std::min<std::size_t>(host.tip.size(), std::size(nid.szTip) - 1);
    std::wmemcpy(nid.szTip, host.tip.data(), n);
    nid.szTip[n] = L'\0';
  }
  Shell_NotifyIconW(action, &nid);
}

void hideIcon(HWND w) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = w;
  nid.uID = kIconId;
  Shell_NotifyIconW(NIM_DELETE, &nid);
}

void runMenu(HWND w) {
  auto items = host.menuItems();
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (item.kind == TrayItem::separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING;
    if (item.kind == TrayItem::check && item.checked && item.checked()) flags |= MF_CHECKED;
    AppendMenuW(menu, flags, i + 1, win32::wide(item.label).c_str());
  }
  POINT pt{};
  GetCursorPos(&pt);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(w);
  const int cmd = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, pt.x, pt.y, 0, w, nullptr);
  PostMessageW(w, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (cmd > 0 && static_cast<std::size_t>(cmd) <= items.size() && items[cmd - 1].activate) items[cmd - 1].activate();
}

void firstAction() {
  for (const auto& item : host.menuItems())
    if (item.kind == TrayItem::action && item.activate) {
      item.activate();
      return;
    }
}

// The session ends (log-off, shutdown): Windows may end the process as soon as
// WM_ENDSESSION returns, so the quit request runs the orderly stop and this waits
// until the program lets go of the window (its statistics are on disk by then),
// at most kSessionEndWaitMs. Messages sent from other threads meanwhile (hiding
// the icon) are handled, or the program's own teardown would wait on this thread.
void endSession() {
  ResetEvent(host.released);
  if (auto handler = host.requestHandler()) handler(kQuitRequest);
  const ULONGLONG until = GetTickCount64() + kSessionEndWaitMs;
  for (;;) {
    {
      std::lock_guard lock(host.mu);
      if (host.users == 0) return;
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= until) return;
    const DWORD r = MsgWaitForMultipleObjects(1, &host.released, FALSE, static_cast<DWORD>(until - now), QS_SENDMESSAGE);
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) return;
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);  // handles the sent messages
  }
}

LRESULT CALLBACK trayProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kIconMessage:
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          firstAction();
          break;
        case WM_RBUTTONUP:
          runMenu(w);
          break;
      }
      return 0;
    case kShowRequest:
    case kQuitRequest:
      if (auto handler = host.requestHandler()) handler(static_cast<int>(msg));
      return 0;
    case WM_CLOSE:
      // Another process asking the program to end (a log-off tool, a task list): the orderly stop.
      if (auto handler = host.requestHandler()) handler(kQuitRequest);
      return 0;
    case WM_ENDSESSION:
      if (wp) endSession();
      return 0;
    case kShowIcon:
      showIcon(w, NIM_ADD);
      return 0;
    case kHideIcon:
      hideIcon(w);
      return 0;
    case kEnd:
      hideIcon(w);
      DestroyWindow(w);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  if (msg != 0 && msg == host.taskbarCreated) {
    // The taskbar was started again: its icons are gone.
    bool on;
    {
      std::lock_guard lock(host.mu);
      on = host.trayOn;
    }
    if (on) showIcon(w, NIM_ADD);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

void serve() {
  const HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = trayProc;
  wc.hInstance = inst;
  wc.lpszClassName = win32::kTrayClass;
  RegisterClassW(&wc);  // fails harmlessly when a previous window registered it
  const HWND w = CreateWindowExW(0, win32::kTrayClass, L"Vantorel", 0, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
  {
    std::lock_guard lock(host.mu);
    host.window = w;
    host.threadId = GetCurrentThreadId();
    host.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    host.ready = true;
  }
  host.readyCv.notify_all();
  if (!w) return;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  std::lock_guard lock(host.mu);
  host.window = nullptr;
}

// The window, started by its first user; nullptr when it cannot be made.
HWND acquire() {
  std::unique_lock lock(host.mu);
  if (host.users == 0) {
    if (host.thread.joinable()) {
      lock.unlock();
      host.thread.join();
      lock.lock();
    }
    host.ready = false;
    host.thread = std::thread(serve);
    host.readyCv.wait(lock, [] { return host.ready; });
  }
  if (!host.window) return nullptr;
  ++host.users;
  return host.window;
}

void release() {
  std::unique_lock lock(host.mu);
  if (--host.users > 0) return;
  const HWND w = host.window;
  lock.unlock();
  SetEvent(host.released);
  if (w) PostMessageW(w, kEnd, 0, 0);
  // Released from a callback on the window's own thread: that thread ends by itself.
  if (GetCurrentThreadId() == host.threadId) return;
  if (host.thread.joinable()) host.thread.join();
}

}  // namespace

struct RequestListener {};
struct Tray {};

void RequestListenerCloser::operator()(RequestListener* l) const {
  if (!l) return;
  {
    std::lock_guard lock(host.mu);
    host.onRequest = nullptr;
  }
  release();
  delete l;
}

Result<RequestListenerPtr> listenRequests(std::function<void(int)> onRequest) {
  {
    std::lock_guard lock(host.mu);
    host.onRequest = std::move(onRequest);
  }
  if (!acquire()) {
    std::lock_guard lock(host.mu);
    host.onRequest = nullptr;
    return failf("无法创建窗口：{}", win32::systemMessage(GetLastError()));
  }
  return RequestListenerPtr(new RequestListener);
}

void TrayCloser::operator()(Tray* t) const {
  if (!t) return;
  HWND w;
  {
    std::lock_guard lock(host.mu);
    host.trayOn = false;
    w = host.window;
  }
  if (w) SendMessageW(w, kHideIcon, 0, 0);
  {
    std::lock_guard lock(host.mu);
    host.menu.clear();
    if (host.icon) DestroyIcon(host.icon);
    host.icon = nullptr;
  }
  release();
  delete t;
}

TrayPtr startTray(std::string_view tip, std::string_view iconPng, std::vector<TrayItem> menu) {
  // The picture's PNG bytes become an icon of the notification area's size.
  HICON icon = nullptr;
  if (!iconPng.empty())
    icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(iconPng.data())),
                                    static_cast<DWORD>(iconPng.size()), TRUE, 0x00030000, 32, 32, LR_DEFAULTCOLOR);
  if (!icon) icon = static_cast<HICON>(CopyImage(LoadIconW(nullptr, IDI_APPLICATION), IMAGE_ICON, 0, 0, 0));
  {
    std::lock_guard lock(host.mu);
    host.tip = win32::wide(tip);
    host.menu = std::move(menu);
    host.icon = icon;
    host.trayOn = true;
  }
  const HWND w = acquire();
  if (!w) {
    std::lock_guard lock(host.mu);
    host.trayOn = false;
    host.menu.clear();
    if (host.icon) DestroyIcon(host.icon);
    host.icon = nullptr;
    return {};
  }
  // Made on the window's thread; a taskbar that is not there yet adds it when it announces itself.
  SendMessageW(w, kShowIcon, 0, 0);
  return TrayPtr(new Tray);
}

}  // namespace vt::platform
