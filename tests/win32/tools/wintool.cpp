// A helper for the tests under Wine.
//   wintool post <window class> <message>   posts the message to that window; exit 1 when there is none
// Copied as chrome.exe (or any other name) it stands in for a browser: it appends its
// command line to started.txt beside itself and ends.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <fstream>
#include <string>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 2;
  if (argc == 4 && std::wcscmp(argv[1], L"post") == 0) {
    const HWND w = FindWindowW(argv[2], nullptr);
    return w && PostMessageW(w, static_cast<UINT>(std::wcstoul(argv[3], nullptr, 10)), 0, 0) ? 0 : 1;
  }
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring log = self;
  log = log.substr(0, log.find_last_of(L'\\') + 1) + L"started.txt";
  std::string line;
  for (int i = 1; i < argc; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, a.data(), n, nullptr, nullptr);
    line += (i > 1 ? "\t" : "") + a;
  }
  std::ofstream(log.c_str(), std::ios::app) << line << "\n";
  return 0;
}
