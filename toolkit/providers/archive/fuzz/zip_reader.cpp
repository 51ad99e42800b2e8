// The zip reader over arbitrary bytes. The first byte picks the feeding piece size and the read
// piece size. Every name found in a central-directory header of the input is selected and read to
// its end: each step may only succeed, report a missing entry, end the entry or fail with the
// read status, and reading the same entry twice gives the same bytes.
#include <cstring>
#include <string>
#include <vector>

#include "krfuzz.h"
#include "tn/archive.h"
#include "tn/libctx.h"

namespace {

// Names of the central-directory headers ("PK\1\2", name length at 28, name at 46).
std::vector<std::string> CentralNames(const unsigned char* data, size_t size)
{
    std::vector<std::string> names;
    for (size_t i = 0; i + 46 <= size && names.size() < 8; ++i) {
        if (std::memcmp(data + i, "PK\x01\x02", 4) != 0) continue;
        size_t length = data[i + 28] | (data[i + 29] << 8);
        if (i + 46 + length > size) continue;
        std::string name(reinterpret_cast<const char*>(data + i + 46), length);
        if (name.find('\0') == std::string::npos) names.push_back(name);
    }
    return names;
}

int ReadWhole(TnArchiveObject* a, const std::string& name, uint32_t piece, std::string* out)
{
    int status = TnSetArchiveParam(a, TnArchiveParamCurrentEntryPath, const_cast<char*>(name.c_str()));
    KR_FUZZ_CHECK(status == 0 || status == TN_ERROR_ARCHIVE_ENTRY_NOT_FOUND || status == TN_ERROR_ARCHIVE_READ);
    if (status != 0) return status;
    std::vector<unsigned char> buf(piece);
    for (;;) {
        uint32_t got = 0;
        status = TnArchiveReadUpdate(a, nullptr, 0, buf.data(), piece, &got);
        KR_FUZZ_CHECK(status == 0 || status == TN_ERROR_END_OF_STREAM || status == TN_ERROR_ARCHIVE_READ);
        if (status != 0) return status;
        KR_FUZZ_CHECK(got <= piece);
        out->append(reinterpret_cast<char*>(buf.data()), got);
        if (out->size() > (1u << 24)) return TN_ERROR_ARCHIVE_READ;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    uint32_t feed = 1u + (data[0] & 0x0F) * 97u;
    uint32_t piece = 1u + (data[0] >> 4) * 311u;
    ++data;
    --size;
    TnArchiveObject* a = nullptr;
    KR_FUZZ_CHECK(TnCreateArchiveObject(KrFuzzLib(), TnArchiveImplZipRead, nullptr, &a) == 0);
    for (size_t at = 0; at < size; at += feed) {
        auto n = static_cast<uint32_t>(size - at < feed ? size - at : feed);
        KR_FUZZ_CHECK(TnArchiveReadUpdate(a, data + at, n, nullptr, 0, nullptr) == 0);
    }
    int status = TnArchiveReadInit(a);
    KR_FUZZ_CHECK(status == 0 || status == TN_ERROR_ARCHIVE_READ);
    if (status == 0) {
        for (const std::string& name : CentralNames(data, size)) {
            std::string first, second;
            int one = ReadWhole(a, name, piece, &first);
            int two = ReadWhole(a, name, piece, &second);
            if (one == TN_ERROR_END_OF_STREAM) {
                KR_FUZZ_CHECK(two == TN_ERROR_END_OF_STREAM);
                KR_FUZZ_CHECK(first == second);
            }
        }
        TnArchiveReadFinal(a, nullptr, 0, nullptr);
    }
    KR_FUZZ_CHECK(TnDestroyArchiveObject(&a) == 0);
    return 0;
}
