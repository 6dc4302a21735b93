/*
 * Wraps Windows calls for the platform layer: finding the executable's path, showing a fatal
 * message, converting between time_t and local calendar time with the system's own zone rules, and
 * creating, writing, flushing and renaming files. A NewFile carries its handle as a long long,
 * with -1 meaning none. createNewFile opens it, appendFile writes to it, closeFile flushes and
 * closes it, and replaceFile or renameNew then moves the result into place. Both time directions
 * pass through FILETIME and SYSTEMTIME, using the helpers in the anonymous namespace.
 */
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace vt::platform {

using win32::utf8;
using win32::wide;

// GetModuleFileNameW truncates a path that does not fit and returns the buffer size, so the buffer
// doubles until the returned length is below its size.
std::optional<std::filesystem::path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    // Starting at MAX_PATH (260), doubling gives 520, 1040 and so on up to 33280. After that size
    // fails too, the size is at least 32768 and the loop gives up.
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// Writes the text to stderr before the message box appears.
void showFatal(std::string_view title, std::string_view text) {
  // Logged first: the box waits for a click that may never come.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  MsgBox(title, text, kBoxError);
}

namespace {

// FILETIME counts 100 ns from 1601; time_t counts seconds from 1970.
constexpr long long kEpochDiff = 11644473600LL;

// The system's own zone conversion: the C runtime's refuses dates before 1970 (lunar tables
// reach back to 1900) and misreads a TZ variable in the POSIX form.
bool toSystemTime(std::time_t t, SYSTEMTIME& out) {
  // Example: t = 0 gives 11644473600 × 10^7 ticks, which is 1 January 1970 counted from 1601. Any
  // t before 1601 gives a negative count and is refused.
  const long long ticks = (static_cast<long long>(t) + kEpochDiff) * 10000000LL;
  if (ticks < 0) return false;
  // FILETIME holds the 64-bit count as low and high 32-bit halves.
  FILETIME ft{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(ticks >> 32)};
  return FileTimeToSystemTime(&ft, &out);
}

std::time_t fromFileTime(const FILETIME& ft) {
  const long long ticks = static_cast<long long>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
  return static_cast<std::time_t>(ticks / 10000000LL - kEpochDiff);
}

}  // namespace

std::tm localTime(std::time_t t) {
  std::tm out{};
  SYSTEMTIME utc{}, local{};
  // When the time precedes 1601 or the system conversion fails, this falls back to the C runtime's
  // localtime_s.
  if (!toSystemTime(t, utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    localtime_s(&out, &t);
    return out;
  }
  out.tm_year = local.wYear - 1900;
  out.tm_mon = local.wMonth - 1;
  out.tm_mday = local.wDay;
  out.tm_hour = local.wHour;
  out.tm_min = local.wMinute;
  out.tm_sec = local.wSecond;
  out.tm_wday = local.wDayOfWeek;
  using namespace std::chrono;
  const auto day = sys_days(year_month_day(year(local.wYear), month(local.wMonth), std::chrono::day(local.wDay)));
  // The day of the year counts from 1 January. Example: 1 March 2024 gives 31 + 29 = 60.
  out.tm_yday = static_cast<int>((day - sys_days(year(local.wYear) / January / 1)).count());
  // SYSTEMTIME does not say whether daylight saving applied, so this is left as unknown.
  out.tm_isdst = -1;
  return out;
}

std::optional<std::time_t> fromLocalTime(std::tm local) {
  using namespace std::chrono;
  // Fields out of range roll over as a calendar does (month 13, day 32, hour 25...).
  const year_month ym = year(local.tm_year + 1900) / January + months(local.tm_mon);
  if (!ym.ok()) return std::nullopt;
  // Example: tm_mday 32 in January adds 31 days to 1 January, which gives 1 February. Hours,
  // minutes and seconds carry over the same way.
  const auto naive = sys_days(ym / 1) + days(local.tm_mday - 1) + hours(local.tm_hour) + minutes(local.tm_min) +
                     seconds(local.tm_sec);
  const auto day = floor<days>(naive);
  const year_month_day ymd(day);
  const hh_mm_ss clock(naive - day);
  // SYSTEMTIME and FILETIME cannot hold years outside 1601 to 30827, so such times give nullopt.
  if (static_cast<int>(ymd.year()) < 1601 || static_cast<int>(ymd.year()) > 30827) return std::nullopt;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(static_cast<int>(ymd.year()));
  st.wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
  st.wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
  st.wHour = static_cast<WORD>(clock.hours().count());
  st.wMinute = static_cast<WORD>(clock.minutes().count());
  st.wSecond = static_cast<WORD>(clock.seconds().count());
  SYSTEMTIME utc{};
  FILETIME ft{};
  // A nullptr zone means the current time zone and its daylight saving rules.
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &st, &utc) || !SystemTimeToFileTime(&utc, &ft)) return std::nullopt;
  return fromFileTime(ft);
}

std::string errorText(int code) { return win32::systemMessage(static_cast<DWORD>(code)); }

namespace {

// Turns the long long stored in NewFile back into the HANDLE it was made from.
HANDLE asHandle(long long h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

std::string lastError() { return win32::systemMessage(GetLastError()); }

// A security descriptor that lets only the current user (and the system) open the file.
struct OwnerOnly {
  // sd stays null when any step fails, and createNewFile checks it before relying on the
  // descriptor.
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  // The SDDL text sets a protected DACL ("D:P", so nothing is inherited from the folder) that
  // grants full file access to the user's SID and to SYSTEM.
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD len = 0;
    // This first call only reports the size needed in len. It fails by design and its result is
    // ignored.
    GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    std::string buf(len, '\0');
    wchar_t* sid = nullptr;
    if (len && GetTokenInformation(token, TokenUser, buf.data(), len, &len) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")(A;;FA;;;SY)";
      if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        sa.lpSecurityDescriptor = sd;
      LocalFree(sid);
    }
    CloseHandle(token);
  }
  ~OwnerOnly() {
    if (sd) LocalFree(sd);
  }
};

}  // namespace

// The moved-from object gets -1 so its destructor does not close the handle it gave away.
NewFile::NewFile(NewFile&& o) noexcept : path(std::move(o.path)), handle(o.handle) { o.handle = -1; }
NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    // The handle this object already holds is closed before it takes over o's handle.
    if (handle != -1) CloseHandle(asHandle(handle));
    path = std::move(o.path);
    handle = o.handle;
    o.handle = -1;
  }
  return *this;
}
NewFile::~NewFile() {
  if (handle != -1) CloseHandle(asHandle(handle));
}

// CREATE_NEW makes the call fail when path already exists. The OwnerOnly descriptor is built on
// every call but applied only when ownerOnly is set.
Result<NewFile> createNewFile(const std::filesystem::path& path, bool ownerOnly) {
  OwnerOnly owner;
  if (ownerOnly && !owner.sd) return failf("创建 {} 失败：无法设置文件权限", path.string());
  // Shared for deleting: a file being written can still be renamed or removed by its owner.
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               ownerOnly ? &owner.sa : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failf("创建 {} 失败：{}", path.string(), lastError());
  NewFile f;
  f.path = path;
  f.handle = static_cast<long long>(reinterpret_cast<intptr_t>(h));
  return f;
}

Result<void> appendFile(NewFile& f, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a DWORD length, so each call writes at most 1 GiB (1 << 30 bytes).
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(asHandle(f.handle), data.data() + done, chunk, &n, nullptr))
      return failf("写入 {} 失败：{}", f.path.string(), lastError());
    // A partial write advances only by n, and the next pass continues from there.
    done += n;
  }
  return {};
}

Result<void> closeFile(NewFile& f) {
  const HANDLE h = asHandle(f.handle);
  // The handle is marked closed before flushing, so the destructor never closes it again, even if
  // both steps fail.
  f.handle = -1;
  std::string syncErr, closeErr;
  if (!FlushFileBuffers(h)) syncErr = fmt::format("写入 {} 失败：{}", f.path.string(), lastError());
  if (!CloseHandle(h)) closeErr = fmt::format("关闭 {} 失败：{}", f.path.string(), lastError());
  if (syncErr.empty() && closeErr.empty()) return {};
  // When both steps fail, both messages are returned, joined by a newline.
  if (!syncErr.empty() && !closeErr.empty()) return fail(syncErr + "\n" + closeErr);
  return fail(syncErr.empty() ? closeErr : syncErr);
}

// Write-through: the rename is on the disk when the call returns.
Result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // MOVEFILE_REPLACE_EXISTING overwrites to when it already exists.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return failf("重命名 {} 为 {} 失败：{}", from.string(), to.string(), lastError());
  return {};
}

Result<void> renameNew(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without the replace flag the move fails when to exists.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
    return failf("重命名 {} 为 {} 失败：{}", from.string(), to.string(), lastError());
  return {};
}

}  // namespace vt::platform
