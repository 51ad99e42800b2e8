/*
 * Loads a resource library by full path, first from an absolute ResourcesInstallDir, then, if that
 * fails, from the given module's own folder.
 */
#include "outlookexpress/OEResourceLibrary.h"

#include <vector>

#include "baselib/KrResourceLibrary.h"

namespace outlookexpress {

std::u16string ModuleFolder(HMODULE module)
{
    std::vector<char16_t> buffer(4096);
    DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    // Lengths of 4095 and up count as cut off and end like a failed call, in an empty result.
    if (n == 0 || n >= buffer.size() - 1) return {};
    std::u16string path(buffer.data(), n);
    std::size_t slash = path.rfind(u'/');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

HMODULE LoadOEResourceLibrary(const std::u16string& fileName, HMODULE module)
{
    std::u16string installDir = ResourcesInstallDir();
    if (!installDir.empty() && installDir[0] == u'/') {
        std::u16string path = installDir + u"/" + fileName;
        if (HMODULE library = LoadLibraryW(path.c_str())) return library;
    }
    std::u16string own = ModuleFolder(module);
    // With an empty folder the path below would become "/" plus the name, at the file system root.
    if (own.empty()) return nullptr;
    std::u16string path = own + u"/" + fileName;
    return LoadLibraryW(path.c_str());
}

}  // namespace outlookexpress
