// Documents of the scripted OLE servers for tests: the class of server number n and compound
// files of that class holding a "WordDocument" stream, as the binary Office types keep theirs.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/com_ptr.h"
#include "platform/core_guid.h"
#include "platform/ole.h"

namespace doccomtest {

// The class of the scripted server number `n`.
inline CLSID ServerClass(int n)
{
    CLSID clsid{};
    platform::GuidFromString(
        std::u16string(u"{6B1D3F00-0000-4000-8000-00000000000") + static_cast<char16_t>(u'0' + n) + u"}", &clsid);
    return clsid;
}

// A compound file of the server's class holding one "WordDocument" stream with `text`, as its
// bytes.
inline std::string CompoundDocument(const std::string& text, int server = 2)
{
    platform::com::ComPtr<ILockBytes> bytes;
    platform::com::ComPtr<IStorage> storage;
    EXPECT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes), S_OK);
    EXPECT_EQ(
        StgCreateDocfileOnILockBytes(bytes.Get(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &storage),
        S_OK);
    storage->SetClass(ServerClass(server));
    platform::com::ComPtr<IStream> stream;
    EXPECT_EQ(
        storage->CreateStream(u"WordDocument", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream),
        S_OK);
    ULONG written = 0;
    stream->Write(text.data(), static_cast<ULONG>(text.size()), &written);
    stream.Reset();
    storage->Commit(STGC_DEFAULT);
    storage.Reset();
    STATSTG stat{};
    bytes->Stat(&stat, STATFLAG_NONAME);
    std::string out(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
    ULONG read = 0;
    bytes->ReadAt(ULARGE_INTEGER{}, out.data(), static_cast<ULONG>(out.size()), &read);
    return out;
}

// The "WordDocument" stream of a compound file's bytes.
inline std::string WordDocumentOf(const std::string& file)
{
    platform::com::ComPtr<ILockBytes> bytes;
    platform::com::ComPtr<IStorage> storage;
    ULONG written = 0;
    if (FAILED(CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes)) ||
        FAILED(bytes->WriteAt(ULARGE_INTEGER{}, file.data(), static_cast<ULONG>(file.size()), &written)) ||
        FAILED(
            StgOpenStorageOnILockBytes(bytes.Get(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage))) {
        return "<no compound file>";
    }
    platform::com::ComPtr<IStream> stream;
    if (FAILED(storage->OpenStream(u"WordDocument", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream)))
        return "<no stream>";
    std::string out;
    char buffer[4096];
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got) out.append(buffer, got);
    return out;
}

}  // namespace doccomtest
