// A stand-in for KrHookQPTImpl: its export of ordinal 2 takes every request whose file is
// "take-me" and notes it in hInstApp.
#include "platform/core_library.h"
#include "platform/shell.h"

namespace {

LONG StubExecuteW(SHELLEXECUTEINFOW* info)
{
    if (!info) return S_FALSE;
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(42));
    return info->lpFile && std::u16string(info->lpFile) == u"take-me" ? S_OK : S_FALSE;
}

}  // namespace

PLATFORM_EXPORT_ORDINAL(2, StubExecuteW);
