// The resource-library loader: the bare name first, then the installation folder.
#include "baselib/KrBase.h"
#include "baselib/KrResourceLibrary.h"

namespace {

constexpr int kInstallDirMaxLength = 1024;

}  // namespace

HMODULE LoadResourceLibrary(const std::u16string& fileName, const std::u16string& folder)
{
    if (fileName.empty()) return nullptr;
    if (HMODULE module = LoadLibraryW(fileName.c_str())) return module;
    // A relative folder would be resolved against the working folder, so the second attempt is
    // made just for one starting with a slash.
    if (folder.empty() || folder.front() != u'/') return nullptr;
    // A folder ending in a slash gives a double slash, which the file system reads as one.
    return LoadLibraryW((folder + u"/" + fileName).c_str());
}

std::u16string ResourcesInstallDir()
{
    return KrBase::GetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", kInstallDirMaxLength);
}
