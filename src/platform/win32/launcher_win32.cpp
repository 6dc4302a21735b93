// Shell links through the shell's component interfaces.
#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlguid.h>
#include <shobjidl.h>

#include "platform/install.hpp"
#include "platform/win32/wide.hpp"

namespace vt::platform {

// Builds a shell link from the target and the optional arguments, working folder, description and
// icon, then saves it at link. The setters' results are ignored, so only creation, the
// IPersistFile query or Save can make the call fail.
Result<void> CreateShortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                            std::string_view arguments, const std::filesystem::path& folder,
                            std::string_view description, const std::filesystem::path& icon) {
  // The result is kept so that CoUninitialize runs only when this call's initialization succeeded,
  // including S_FALSE when the thread was already initialized. A failure such as a different
  // apartment mode still lets CoCreateInstance use the thread's existing apartment.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* sl = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&sl));
  if (SUCCEEDED(hr)) {
    sl->SetPath(target.c_str());
    if (!arguments.empty()) sl->SetArguments(win32::wide(arguments).c_str());
    if (!folder.empty()) sl->SetWorkingDirectory(folder.c_str());
    if (!description.empty()) sl->SetDescription(win32::wide(description).c_str());
    if (!icon.empty()) sl->SetIconLocation(icon.c_str(), 0);
    IPersistFile* pf = nullptr;
    hr = sl->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf));
    if (SUCCEEDED(hr)) {
      // Save's result overwrites hr, so a failed save is what gets reported. TRUE makes the saved
      // file the link object's current file.
      hr = pf->Save(link.c_str(), TRUE);
      pf->Release();
    }
    sl->Release();
  }
  if (SUCCEEDED(init)) CoUninitialize();
  // The HRESULT is cast to DWORD only to look up its message text.
  if (FAILED(hr)) return failf("保存快捷方式失败：{}", win32::systemMessage(static_cast<DWORD>(hr)));
  return {};
}

}  // namespace vt::platform
