// Opening a protected Office document where only an Office older than 2007 is installed: the user
// is told what is needed, and the older Office is not started on a file it cannot read.
#include <string>

#include "baselib/KrBase.h"
#include "baselib/KrFileTools.h"
#include "platform/resources.h"
#include "platform/ui.h"
#include "shell/WPXShellHookImpl.h"

#define KR_SHELL_EXPORT __attribute__((visibility("default")))

namespace {

HMODULE g_module = nullptr;

void FillResources(platform::ResourceTable& t)
{
    t.String(shell::kOffice2007RequiredText,
             u"Office 2007 is required in order to decrypt this file.  If you do not have Office 2007, please "
             u"contact the creator of this document and ask them for an encrypted Office 2003 version of this "
             u"document");
    t.String(shell::kOffice2007RequiredCaption, u"Orvanta Encryption - Office 2007 Required");
}

std::u16string WithoutQuotes(const std::u16string& path)
{
    const std::size_t first = path.find_first_not_of(u'"');
    if (first == std::u16string::npos) return std::u16string();
    return path.substr(first, path.find_last_not_of(u'"') - first + 1);
}

}  // namespace

PLATFORM_RESOURCES(FillResources)

extern "C" KR_SHELL_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) g_module = static_cast<HMODULE>(instance);
    return TRUE;
}

extern "C" KR_SHELL_EXPORT LONG fnExecute(SHELLEXECUTEINFOW* info)
{
    if (!info) return S_FALSE;
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(33));
    try {
        if (!info->lpFile || !info->lpFile[0]) return S_FALSE;
        const std::u16string path = WithoutQuotes(info->lpFile);
        // In this order, so that a file of another type is never opened.
        if (!HasOffice2007Extension(path) || KrFileTools::GetWordMajorVersion() >= 12 ||
            !KrFileTools::IsEncryptedOfficeDocument(path)) {
            return S_FALSE;
        }
        const platform::ModuleResources resources(g_module);
        const std::u16string text = resources.LoadString(shell::kOffice2007RequiredText);
        const std::u16string caption = resources.LoadString(shell::kOffice2007RequiredCaption);
        if (!text.empty()) MessageBoxW(info->hwnd, text.c_str(), caption.c_str(), MB_ICONWARNING);
        return S_OK;
    } catch (...) {
        return S_FALSE;
    }
}
