// Test fixture files of the shell extensions: compound files as Office writes protected or
// password-encrypted documents, with an "EncryptedPackage" stream of given bytes or without it.
#pragma once

#include <filesystem>
#include <string>

#include "baselib/KrBase.h"
#include "platform/com_ptr.h"
#include "platform/ole.h"

namespace shelltest {

// Writes the compound file `path`; `package` null: a stream of another name instead.
inline std::u16string WriteCompoundFile(const std::filesystem::path& path, const char* package, std::size_t size)
{
    const std::u16string name = KrBase::WStringFromUTF8(path.string());
    constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    platform::com::ComPtr<IStorage> storage;
    if (FAILED(StgCreateStorageEx(name.c_str(), kCreate, STGFMT_STORAGE, 0, nullptr, nullptr, IID_IStorage,
                                  reinterpret_cast<void**>(&storage)))) {
        return name;
    }
    platform::com::ComPtr<IStream> stream;
    if (FAILED(storage->CreateStream(package ? u"EncryptedPackage" : u"Other", kCreate, 0, 0, &stream))) return name;
    ULONG written = 0;
    stream->Write(package ? package : "x", static_cast<ULONG>(package ? size : 1), &written);
    return name;
}

inline std::u16string WriteCompoundFile(const std::filesystem::path& path, const std::string& package)
{
    return WriteCompoundFile(path, package.data(), package.size());
}

}  // namespace shelltest
