/*
 * Starts child processes with a chosen command line, environment, working folder and optional
 * output files, and tracks them by pid. startProcess quotes the arguments, merges env into the
 * parent's environment, and lets only the standard handles chosen for redirection reach the child.
 * It records the process handle in a mutex-guarded map that Process::running, wait, interrupt and
 * stop consult by pid. forget closes that handle once the exit has been seen or the Process is
 * handed to reapInBackground. Closing is requested with WM_CLOSE to the process's top-level
 * windows, and stop falls back to TerminateProcess.
 */
#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/platform.hpp"
#include "platform/win32/process.hpp"
#include "platform/win32/wide.hpp"

namespace vt::platform {

namespace {

using win32::Handle;
using win32::wide;

// The handles of started processes by their ids: a Process is a plain value, and
// holding the handle until the end is seen keeps the id from being reused meanwhile.
std::mutex handlesMu;
std::map<long, HANDLE> handles;

// Returns nullptr for a pid that was never started here or has already been forgotten.
HANDLE handleOf(long pid) {
  std::lock_guard lock(handlesMu);
  auto it = handles.find(pid);
  return it == handles.end() ? nullptr : it->second;
}

void forget(long pid) {
  std::lock_guard lock(handlesMu);
  if (auto it = handles.find(pid); it != handles.end()) {
    CloseHandle(it->second);
    handles.erase(it);
  }
}

struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    // The final TRUE makes the ordinal comparison ignore case, so "Path" and "PATH" are one key in
    // the map.
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_LESS_THAN;
  }
};

// The parent's environment with env added or replacing (names match without regard to case), as a
// sorted block.
std::wstring environmentBlock(const std::vector<std::pair<std::wstring, std::wstring>>& env) {
  std::map<std::wstring, std::wstring, NoCase> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings that ends with an empty string.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      const std::wstring kv = p;
      // Entries such as "=C:=C:\..." start with the separator: keep them whole.
      const auto eq = kv.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  // An overriding name that already exists keeps the parent's spelling, because the map's
  // operator[] leaves an existing key unchanged.
  for (const auto& [k, v] : env) vars[k] = v;
  std::wstring out;
  // Each entry ends in a null, and the extra null ends the block. The map's order makes the block
  // sorted without regard to case.
  for (const auto& [k, v] : vars) out += k + L"=" + v + L'\0';
  out += L'\0';
  return out;
}

// A missing or invalid standard handle gives an empty Handle. The duplicate is made inheritable
// because a handle in PROC_THREAD_ATTRIBUTE_HANDLE_LIST must be inheritable.
Handle inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  if (!h || h == INVALID_HANDLE_VALUE) return {};
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return {};
  return Handle(dup);
}

Handle outputFile(const std::filesystem::path& file) {
  // The handle is created inheritable, and CREATE_ALWAYS truncates an existing file.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Starts commandLine; only the handles in inherit reach the child.
Result<PROCESS_INFORMATION> create(const std::wstring& exe, std::wstring commandLine, const std::wstring& envBlock,
                                   const std::wstring& cwd, DWORD flags, HANDLE in, HANDLE out, HANDLE err) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  std::vector<HANDLE> inherit;
  // Null handles are skipped and each handle enters the list only once.
  for (HANDLE h : {in, out, err})
    if (h && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  std::string attrBuf;
  if (!inherit.empty()) {
    SIZE_T size = 0;
    // This sizing call only fills in size for the attribute buffer.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrBuf.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
        !UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr))
      return failf("启动 {} 失败：{}", win32::utf8(exe), win32::systemMessage(GetLastError()));
    // The standard handles are set only together with the handle list. Without a list, the child
    // gets none of them explicitly.
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  // Inheritance is turned on only when the attribute list limits it to the listed handles.
  const BOOL ok = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                                 flags | CREATE_UNICODE_ENVIRONMENT,
                                 const_cast<wchar_t*>(envBlock.c_str()), cwd.empty() ? nullptr : cwd.c_str(),
                                 &si.StartupInfo, &pi);
  // The error code is read before DeleteProcThreadAttributeList can change it.
  const DWORD code = GetLastError();
  if (si.lpAttributeList) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return failf("启动 {} 失败：{}", win32::utf8(exe), win32::systemMessage(code));
  return pi;
}

// Asks every top-level window of the process to close (the program's own hidden window takes that
// as its quit request).
void askToClose(long pid) {
  // Every top-level window is visited, and the callback always returns TRUE to continue. The
  // lambda has no captures, so it converts to the callback pointer EnumWindows expects.
  EnumWindows(
      [](HWND w, LPARAM target) -> BOOL {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (static_cast<LPARAM>(owner) == target) PostMessageW(w, WM_CLOSE, 0, 0);
        return TRUE;
      },
      static_cast<LPARAM>(pid));
}

}  // namespace

namespace win32 {

std::wstring quoteArgument(std::wstring_view arg) {
  // A non-empty argument with no space, tab, newline, vertical tab or quote is returned unchanged.
  // An empty one becomes "".
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes count only before a quote: doubled there, and the quote escaped.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

bool startHidden(const std::wstring& exe, std::wstring commandLine,
                 const std::vector<std::pair<std::wstring, std::wstring>>& env) {
  // No standard handles are passed, and an empty cwd keeps the parent's working folder.
  auto pi = create(exe, std::move(commandLine), environmentBlock(env), L"", CREATE_NO_WINDOW,
                   nullptr, nullptr, nullptr);
  if (!pi) return false;
  // Both handles are closed at once, so the process is not tracked and its exit is never observed.
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return true;
}

}  // namespace win32

Result<Process> startProcess(const ProcessSpec& spec) {
  const std::wstring exe = spec.exe.wstring();
  // The executable's path, quoted, becomes the first token of the command line.
  std::wstring cmd = win32::quoteArgument(exe);
  for (const auto& a : spec.args) {
    auto w = win32::utf16(a);
    // An argument that win32::utf16 cannot convert stops the start before anything runs.
    if (!w) return failf("启动 {} 失败：参数含有空字符", spec.exe.string());
    cmd += L" " + win32::quoteArgument(*w);
  }
  std::vector<std::pair<std::wstring, std::wstring>> env;
  for (const auto& [k, v] : spec.env) env.emplace_back(wide(k), wide(v));

  Handle in, out, err;
  // Redirecting either stream sets all three standard handles: each one not sent to a file is a
  // duplicate of the parent's own.
  const bool redirect = !spec.stdoutFile.empty() || !spec.stderrFile.empty();
  if (redirect) {
    in = inheritable(GetStdHandle(STD_INPUT_HANDLE));
    out = spec.stdoutFile.empty() ? inheritable(GetStdHandle(STD_OUTPUT_HANDLE)) : outputFile(spec.stdoutFile);
    err = spec.stderrFile.empty() ? inheritable(GetStdHandle(STD_ERROR_HANDLE)) : outputFile(spec.stderrFile);
  }
  auto pi = create(exe, std::move(cmd), environmentBlock(env), spec.cwd.wstring(), 0, in.h, out.h, err.h);
  if (!pi) return std::unexpected(pi.error());
  CloseHandle(pi->hThread);
  {
    std::lock_guard lock(handlesMu);
    // The process handle stays open in the map until forget, keyed by pid.
    handles[static_cast<long>(pi->dwProcessId)] = pi->hProcess;
  }
  Process p;
  p.pid = static_cast<long>(pi->dwProcessId);
  return p;
}

bool Process::running() {
  // Returns false once an exit code is recorded or the pid is not positive.
  if (exitCode || pid <= 0) return false;
  const HANDLE h = handleOf(pid);
  if (!h) {
    // A pid with no tracked handle counts as ended with -1.
    exitCode = -1;
    return false;
  }
  if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) return true;
  DWORD code = 0;
  // The exit code is recorded before forget closes the handle, so later calls return early at the
  // first check.
  exitCode = GetExitCodeProcess(h, &code) ? static_cast<int>(code) : -1;
  forget(pid);
  return false;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // Waits only while the process is still tracked and unfinished. A negative timeout becomes 0,
  // which only polls.
  if (const HANDLE h = handleOf(pid); h && !exitCode)
    if (WaitForSingleObject(h, static_cast<DWORD>(std::max<long long>(0, timeout.count()))) == WAIT_TIMEOUT)
      return std::nullopt;
  // running() reads and records the exit code after the wait has ended.
  running();
  return exitCode;
}

void Process::interrupt() {
  if (pid > 0 && !exitCode) askToClose(pid);
}

void Process::stop(std::chrono::milliseconds grace) {
  if (pid <= 0 || exitCode) return;
  askToClose(pid);
  // If the grace period passes without an exit, the process is terminated with code 1, and the
  // call waits up to 5 s more for that to be seen.
  if (!wait(grace)) {
    if (const HANDLE h = handleOf(pid)) TerminateProcess(h, 1);
    wait(std::chrono::milliseconds(5000));
  }
}

void reapInBackground(Process p) {
  // Nothing lingers on Windows once the handle is closed.
  if (p.pid > 0) forget(p.pid);
}

}  // namespace vt::platform
