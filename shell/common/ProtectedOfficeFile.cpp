/*
 * Classifies a file in three steps: open it as a compound storage, open its "EncryptedPackage"
 * stream, compare the first four bytes. A failure in the first step gives kNotACompoundFile, in a
 * later one kUnmarked. The smart pointers release storage and stream on every return.
 */
#include "shell/ProtectedOfficeFile.h"

#include "platform/com_ptr.h"
#include "platform/ole.h"

namespace shell {

OfficeFileMarking MarkingOfOfficeFile(const std::u16string& path)
{
    platform::com::ComPtr<IStorage> storage;
    const auto open = [&](DWORD mode) {
        return StgOpenStorageEx(path.c_str(), mode, STGFMT_STORAGE, 0, nullptr, nullptr, IID_IStorage,
                                reinterpret_cast<void**>(&storage));
    };
    HRESULT hr = open(STGM_READ | STGM_SHARE_DENY_WRITE);
    // Only a sharing or lock conflict earns a second attempt; other errors, such as a missing
    // file, would just repeat.
    if (hr == STG_E_SHAREVIOLATION || hr == STG_E_LOCKVIOLATION) hr = open(STGM_READ | STGM_PRIORITY);
    if (FAILED(hr) || !storage) return OfficeFileMarking::kNotACompoundFile;
    platform::com::ComPtr<IStream> stream;
    if (FAILED(storage->OpenStream(u"EncryptedPackage", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream)) ||
        !stream) {
        return OfficeFileMarking::kUnmarked;
    }
    char start[4] = {};
    ULONG got = 0;
    // Read can succeed with fewer bytes than asked for, so the count is checked too: a stream of 3
    // bytes is unmarked.
    if (FAILED(stream->Read(start, sizeof start, &got)) || got != sizeof start) return OfficeFileMarking::kUnmarked;
    return std::string(start, sizeof start) == "ICE0" ? OfficeFileMarking::kMarked : OfficeFileMarking::kUnmarked;
}

}  // namespace shell
