// The zip reader over arbitrary bytes. The first byte picks the feeding piece size and the read
// piece size. Every name found in a central-directory header of the input is selected and read to
// its end: each step may only succeed, report a missing entry, end the entry or fail with the
// read status, and reading the same entry twice gives the same bytes. An entry that ends as whole
// delivered exactly the size and the CRC its central header records. Each entry read whole is then
// cut (its recorded size raised, in the local and the central header) and altered (a byte of its
// data changed), and the copies are read again under the same rule, so neither a short nor a
// changed entry passes as whole.
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "krfuzz.h"
#include "tn/archive.h"
#include "tn/libctx.h"

namespace {

uint32_t Le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void SetLe32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

struct Central {
    std::string name;
    size_t at;     // offset of the central header
    size_t local;  // offset of the local header, as the reader finds it
    uint32_t crc, size;
    bool unique;  // no other central header names it (minizip matches letter case loosely)
};

// The central directory as minizip finds it: the last end record ("PK\5\6", entry count at 10,
// directory size at 12, its offset at 16), the directory just before it, local offsets shifted by
// whatever precedes the archive. Each header: CRC at 16, size at 24, name length at 28, extra and
// comment lengths at 30 and 32, local offset at 42, name at 46. Empty when that is not laid out
// plainly (zip64, a directory that does not end where the record begins, and so on).
std::vector<Central> CentralHeaders(const unsigned char* data, size_t size)
{
    std::vector<Central> found;
    size_t end = size;
    for (size_t i = size >= 22 ? size - 22 + 1 : 0; i-- > 0;) {
        if (std::memcmp(data + i, "PK\x05\x06", 4) == 0) {
            end = i;
            break;
        }
        if (size - i > 65535 + 22) break;
    }
    if (end == size) return found;
    // Only plain archives: one end record, ending the input with its comment. With more (junk, a
    // cut record, archives in archives) which directory minizip reads is its own business.
    for (size_t i = 0; i + 4 <= size; ++i) {
        if (i != end && std::memcmp(data + i, "PK\x05\x06", 4) == 0) return found;
    }
    if (end + 22 + (data[end + 20] | data[end + 21] << 8) != size) return found;
    const uint32_t count = data[end + 10] | data[end + 11] << 8;
    const uint32_t directorySize = Le32(data + end + 12), directoryOffset = Le32(data + end + 16);
    if (directorySize > end || end - directorySize < directoryOffset) return found;
    const size_t before = end - directorySize - directoryOffset;
    size_t i = end - directorySize;
    for (uint32_t k = 0; k < count && k < 8; ++k) {
        if (i + 46 > end || std::memcmp(data + i, "PK\x01\x02", 4) != 0) return {};
        const size_t length = data[i + 28] | (data[i + 29] << 8);
        const size_t next = i + 46 + length + (data[i + 30] | data[i + 31] << 8) + (data[i + 32] | data[i + 33] << 8);
        if (next > end) return {};
        std::string name(reinterpret_cast<const char*>(data + i + 46), length);
        if (name.find('\0') == std::string::npos) {
            found.push_back({name, i, before + Le32(data + i + 42), Le32(data + i + 16), Le32(data + i + 24), true});
        }
        i = next;
    }
    auto fold = [](std::string s) {
        for (char& c : s)
            if (c >= 'a' && c <= 'z') c = char(c - 32);
        return s;
    };
    for (Central& c : found) {
        for (const Central& d : found) {
            if (&c != &d && fold(c.name) == fold(d.name)) c.unique = false;
        }
    }
    return found;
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
    std::vector<size_t> whole;  // central headers of the entries read whole
    const std::vector<Central> headers = status == 0 ? CentralHeaders(data, size) : std::vector<Central>();
    if (status == 0) {
        for (size_t i = 0; i < headers.size(); ++i) {
            const Central& c = headers[i];
            std::string first, second;
            int one = ReadWhole(a, c.name, piece, &first);
            int two = ReadWhole(a, c.name, piece, &second);
            if (one == TN_ERROR_END_OF_STREAM) {
                KR_FUZZ_CHECK(two == TN_ERROR_END_OF_STREAM);
                KR_FUZZ_CHECK(first == second);
                if (c.unique) {
                    KR_FUZZ_CHECK(first.size() == c.size);
                    KR_FUZZ_CHECK(crc32(0L, reinterpret_cast<const Bytef*>(first.data()), uInt(first.size())) == c.crc);
                    whole.push_back(i);
                }
            }
        }
        TnArchiveReadFinal(a, nullptr, 0, nullptr);
    }
    KR_FUZZ_CHECK(TnDestroyArchiveObject(&a) == 0);

    // Cut and altered copies of the entries that were whole (small archives only: each copy is
    // opened and read again).
    for (size_t k = 0; k < whole.size() && k < 2 && size <= 65536; ++k) {
        const Central& c = headers[whole[k]];
        const size_t local = c.local;
        if (local + 30 > size || std::memcmp(data + local, "PK\x03\x04", 4) != 0) continue;
        const size_t start =
            local + 30 + (data[local + 26] | data[local + 27] << 8) + (data[local + 28] | data[local + 29] << 8);
        const uint32_t stored = Le32(data + c.at + 20);
        std::vector<std::vector<unsigned char>> copies;
        std::vector<unsigned char> cut(data, data + size);
        const uint32_t more = 1u + data[size - 1] % 200u;
        SetLe32(cut.data() + local + 22, Le32(data + local + 22) + more);
        SetLe32(cut.data() + c.at + 24, c.size + more);
        copies.push_back(cut);
        if (stored > 0 && start + stored <= size) {
            std::vector<unsigned char> altered(data, data + size);
            altered[start + data[size / 2] % stored] ^= static_cast<unsigned char>(1u << (data[0] % 8));
            copies.push_back(altered);
        }
        for (size_t v = 0; v < copies.size(); ++v) {
            const std::vector<unsigned char>& copy = copies[v];
            TnArchiveObject* b = nullptr;
            KR_FUZZ_CHECK(TnCreateArchiveObject(KrFuzzLib(), TnArchiveImplZipRead, nullptr, &b) == 0);
            KR_FUZZ_CHECK(TnArchiveReadUpdate(b, copy.data(), uint32_t(copy.size()), nullptr, 0, nullptr) == 0);
            if (TnArchiveReadInit(b) == 0) {
                std::string got;
                const int end = ReadWhole(b, c.name, piece, &got);
                if (v == 0) KR_FUZZ_CHECK(end != TN_ERROR_END_OF_STREAM);
                if (end == TN_ERROR_END_OF_STREAM) {
                    KR_FUZZ_CHECK(got.size() == c.size);
                    KR_FUZZ_CHECK(crc32(0L, reinterpret_cast<const Bytef*>(got.data()), uInt(got.size())) == c.crc);
                }
                TnArchiveReadFinal(b, nullptr, 0, nullptr);
            }
            KR_FUZZ_CHECK(TnDestroyArchiveObject(&b) == 0);
        }
    }
    return 0;
}
