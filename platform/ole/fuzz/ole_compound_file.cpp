// Compound files read from bytes. A file that opens is copied into a new compound file, which
// must open again and copy to the very same bytes: what the reader understood is what the writer
// keeps, and reading never invents or drops an element.
#include <vector>

#include "krfuzz.h"
#include "platform/com_ptr.h"
#include "platform/ole.h"

namespace {

using platform::com::ComPtr;

ComPtr<ILockBytes> BytesOf(const unsigned char* data, size_t size)
{
    ComPtr<ILockBytes> bytes;
    KR_FUZZ_CHECK(SUCCEEDED(CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes)));
    ULONG written = 0;
    KR_FUZZ_CHECK(SUCCEEDED(bytes->WriteAt(ULARGE_INTEGER{}, data, static_cast<ULONG>(size), &written)));
    return bytes;
}

std::vector<unsigned char> Contents(ILockBytes* bytes)
{
    STATSTG stat{};
    KR_FUZZ_CHECK(SUCCEEDED(bytes->Stat(&stat, STATFLAG_NONAME)));
    std::vector<unsigned char> out(stat.cbSize.QuadPart);
    ULONG read = 0;
    KR_FUZZ_CHECK(SUCCEEDED(bytes->ReadAt(ULARGE_INTEGER{}, out.data(), static_cast<ULONG>(out.size()), &read)));
    return out;
}

// The bytes of a new compound file holding a copy of `source`.
std::vector<unsigned char> Rewritten(IStorage* source)
{
    ComPtr<ILockBytes> bytes;
    KR_FUZZ_CHECK(SUCCEEDED(CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes)));
    ComPtr<IStorage> copy;
    KR_FUZZ_CHECK(SUCCEEDED(
        StgCreateDocfileOnILockBytes(bytes.Get(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &copy)));
    KR_FUZZ_CHECK(SUCCEEDED(source->CopyTo(0, nullptr, nullptr, copy.Get())));
    KR_FUZZ_CHECK(SUCCEEDED(copy->Commit(STGC_DEFAULT)));
    return Contents(bytes.Get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    ComPtr<ILockBytes> input = BytesOf(data, size);
    ComPtr<IStorage> storage;
    if (FAILED(
            StgOpenStorageOnILockBytes(input.Get(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage))) {
        return 0;
    }
    std::vector<unsigned char> first = Rewritten(storage.Get());
    ComPtr<ILockBytes> again = BytesOf(first.data(), first.size());
    ComPtr<IStorage> reopened;
    KR_FUZZ_CHECK(SUCCEEDED(
        StgOpenStorageOnILockBytes(again.Get(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &reopened)));
    KR_FUZZ_CHECK(Rewritten(reopened.Get()) == first);
    return 0;
}
