// FGetComponentPath of the mail libraries: the extended library's path, when it lies beside this
// library.
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/core_library.h"
#include "platform/mapi.h"

// Answers a single component id, MSMAPI_COMPONENT_ID, with the path of MSMAPI32.so in the
// directory of the module that holds this function. The path is copied out only once the file is
// known to exist and to fit, so any failure after the argument check leaves dllPath an empty
// string.
extern "C" __attribute__((visibility("default"))) BOOL FGetComponentPath(LPSTR component, LPSTR, LPSTR dllPath,
                                                                         DWORD pathSize, BOOL)
{
    if (!component || !dllPath || pathSize == 0) return FALSE;
    dllPath[0] = '\0';
    if (std::strcmp(component, MSMAPI_COMPONENT_ID) != 0) return FALSE;
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&FGetComponentPath), &self)) {
        return FALSE;
    }
    char own[4096];
    DWORD n = GetModuleFileNameA(self, own, sizeof own);
    // A return equal to the buffer size means the path was cut short.
    if (n == 0 || n >= sizeof own) return FALSE;
    std::filesystem::path path = std::filesystem::path(own).parent_path() / "MSMAPI32.so";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return FALSE;
    std::string text = path.string();
    // The terminator counts too: a 20-character path needs a pathSize of 21.
    if (text.size() + 1 > pathSize) return FALSE;
    std::memcpy(dllPath, text.c_str(), text.size() + 1);
    return TRUE;
}
