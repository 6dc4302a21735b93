/*
 * Returns the program's arguments as UTF-8, read from the wide command line instead of argv,
 * without the program name.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/args.hpp"
#include "platform/win32/wide.hpp"

namespace vt::platform {

std::vector<std::string> programArgs(int, char**) {
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (!w) return out;
  for (int i = 1; i < n; ++i) out.push_back(win32::utf8(w[i]));
  LocalFree(w);
  return out;
}

}  // namespace vt::platform
