// Compressed RTF as the mail store keeps it, the streams that wrap it, and RTFSync's record.
//
// The stored form is a 16-byte header (compressed size counted from the fifth byte, raw size,
// "LZFu" or "MELA", CRC of what follows the header) and the data. The LZ form is a run of
// groups: a control byte whose bits, lowest first, tell whether each of up to eight tokens is a
// literal byte (0) or a two-byte big-endian reference (1) into a 4,096-byte ring dictionary that
// starts with a fixed RTF prefix: 12 bits of offset and 4 of length less two. A reference to the
// dictionary's write position ends the data.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "mail_internal.h"
#include "platform/com_ptr.h"
#include "platform/mapi_testing.h"

namespace {

using platform::com::ComPtr;

// The text with which the dictionary starts, on the writing and the reading side alike. Both must
// agree on it byte for byte: a changed character alters what early references copy, and a changed
// length moves the first write position away from 207.
constexpr char kPrefix[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript \\fdecor MS "
    "Sans "
    "SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
constexpr std::size_t kPrefixSize = sizeof kPrefix - 1;  // 207
static_assert(kPrefixSize == 207);
// A power of two, so a position is reduced to its ring offset with & 4095. It is also the reach of
// the 12-bit offset field.
constexpr std::size_t kDictionary = 4096;
constexpr std::size_t kHeader = 16;
// The length field holds 0 to 15 and stands for 2 to 17 bytes.
constexpr std::size_t kMaxMatch = 17;
// Both type marks are the numbers Le32 gives for the four letters in stored order: 4C 5A 46 75
// reads as 0x75465A4C.
constexpr ULONG kLzfu = 0x75465A4C;  // "LZFu"
constexpr ULONG kMela = 0x414C454D;  // "MELA"

// Remainders of the 256 byte values for the reflected CRC-32 polynomial. For 128, seven shifts
// bring the set bit down to 1 and the eighth step gives 0xEDB88320. The table is built on the
// first call, and the language makes that one-time start thread-safe.
const std::array<ULONG, 256>& CrcTable()
{
    static const std::array<ULONG, 256> table = [] {
        std::array<ULONG, 256> t{};
        for (ULONG i = 0; i < 256; ++i) {
            ULONG c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

ULONG Le32(const unsigned char* p)
{
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}

// Overwrites four bytes that are already there and does not grow the string, so out must hold at
// least at + 4 bytes.
void PutLe32(std::string& out, std::size_t at, ULONG v)
{
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// compSize is the whole stored size less the four bytes of that field. Compress passes 0 for it
// and for the CRC and patches both once the data is complete.
std::string Header(ULONG compSize, ULONG rawSize, ULONG type, ULONG crc)
{
    std::string h(kHeader, '\0');
    PutLe32(h, 0, compSize);
    PutLe32(h, 4, rawSize);
    PutLe32(h, 8, type);
    PutLe32(h, 12, crc);
    return h;
}

// Greedy longest match over hash chains of three-byte prefixes; every position is entered, so
// the chains see the whole window.
std::string Compress(std::string_view raw)
{
    constexpr std::size_t kHashBits = 14;
    constexpr std::size_t kChain = 24;
    std::string s;
    s.reserve(kPrefixSize + raw.size() + 2);
    // With the prefix in front of the text, an index into s modulo 4,096 is the reader's
    // dictionary offset for that byte. The first byte of raw sits at 207, where the reader starts
    // to write.
    s.append(kPrefix, kPrefixSize);
    s.append(raw);
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t end = s.size();
    // head holds the newest position for a hash and prev, by ring slot, the one before it; -1 ends
    // a chain.
    std::vector<int> head(std::size_t{1} << kHashBits, -1);
    std::vector<int> prev(kDictionary, -1);
    // Reads three bytes, so i + 3 must not pass end. Different triples can share a hash, which is
    // why matches are measured byte by byte.
    auto hash = [&](std::size_t i) {
        ULONG v = b[i] | b[i + 1] << 8 | b[i + 2] << 16;
        return (v * 2654435761u) >> (32 - kHashBits);
    };
    auto insert = [&](std::size_t i) {
        if (i + 3 > end) return;
        ULONG h = hash(i);
        prev[i & (kDictionary - 1)] = head[h];
        head[h] = static_cast<int>(i);
    };
    for (std::size_t i = 0; i < kPrefixSize; ++i) insert(i);

    std::string out = Header(0, static_cast<ULONG>(raw.size()), kLzfu, 0);
    out.reserve(kHeader + raw.size() + raw.size() / 8 + 8);
    std::size_t control = out.size();
    out.push_back('\0');
    int bit = 0;
    // Opens a new control byte after eight tokens, then marks the next token in the current one.
    // It must run before the token's bytes are pushed, or a new control byte would land behind
    // them.
    auto token = [&](bool reference) {
        if (bit == 8) {
            control = out.size();
            out.push_back('\0');
            bit = 0;
        }
        if (reference) out[control] = static_cast<char>(out[control] | (1 << bit));
        ++bit;
    };
    std::size_t i = kPrefixSize;
    while (i < end) {
        std::size_t bestLen = 0, bestPos = 0;
        if (i + 3 <= end) {
            std::size_t limit = std::min(kMaxMatch, end - i);
            int j = head[hash(i)];
            for (std::size_t n = 0; j >= 0 && n < kChain; ++n) {
                std::size_t pos = static_cast<std::size_t>(j);
                // A distance of 4,096 has the same ring offset as the write position, which the
                // reader takes for the end mark, so 4,095 is the farthest usable distance.
                if (pos >= i || i - pos >= kDictionary) break;
                std::size_t len = 0;
                while (len < limit && b[pos + len] == b[i + len]) ++len;
                if (len > bestLen) {
                    bestLen = len;
                    bestPos = pos;
                    if (len == limit) break;
                }
                int next = prev[pos & (kDictionary - 1)];
                if (next >= static_cast<int>(pos)) break;  // the slot was reused by a newer position
                j = next;
            }
        }
        // The length field has no code for less than two bytes, and a hash collision can leave a
        // match that short.
        if (bestLen >= 2) {
            token(true);
            // A match of 5 bytes at offset 6 gives 6 << 4 | 3, or 0x0063.
            unsigned v = static_cast<unsigned>((bestPos & (kDictionary - 1)) << 4 | (bestLen - 2));
            out.push_back(static_cast<char>(v >> 8));
            out.push_back(static_cast<char>(v & 0xFF));
            for (std::size_t k = 0; k < bestLen; ++k) insert(i + k);
            i += bestLen;
        } else {
            token(false);
            out.push_back(static_cast<char>(b[i]));
            insert(i);
            ++i;
        }
    }
    token(true);
    // The end mark names the write position itself. Empty text gives 207 << 4, or 0x0CF0, behind a
    // control byte of 1: 19 bytes in all and a compressed size of 15.
    unsigned v = static_cast<unsigned>((end & (kDictionary - 1)) << 4);
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
    PutLe32(out, 0, static_cast<ULONG>(out.size() - 4));
    // Comes last because the CRC covers the finished data, control bytes and end mark included.
    PutLe32(out, 12, platform::mail::CompressedRtfCrc(std::string_view(out).substr(kHeader)));
    return out;
}

// Empties the output on the way out, so the caller does not see the part decoded before the fault.
HRESULT Corrupt(std::string* raw)
{
    raw->clear();
    return MAPI_E_CORRUPT_DATA;
}

// Journal of RTFSync calls and of the writes into modifying wrappers.
std::mutex g_rtfMutex;
// Guarded by g_rtfMutex, which the callers take first. The vector is not freed, so it can still be
// used while static objects are destroyed.
std::vector<platform::mail::RtfSyncCall>& SyncJournal()
{
    static auto* journal = new std::vector<platform::mail::RtfSyncCall>();
    return *journal;
}
std::vector<ULONG>& WriteJournal()
{
    static auto* journal = new std::vector<ULONG>();
    return *journal;
}

// The uncompressed side of a compressed-RTF stream: memory, written back compressed on Commit
// when it wraps for modification.
class RtfStream : public platform::com::Object<RtfStream, IStream>, platform::mail::detail::Counted {
public:
    // With a null target the stream is read-only: Write and SetSize refuse, and Commit has nothing
    // to do.
    RtfStream(std::string bytes, IStream* target, bool compress)
        : bytes_(std::move(bytes)), target_(target), compress_(compress)
    {
    }

    STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) override
    {
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        ULONG n = 0;
        if (position_ < bytes_.size()) n = static_cast<ULONG>(std::min<std::size_t>(size, bytes_.size() - position_));
        if (n) std::memcpy(buffer, bytes_.data() + position_, n);
        position_ += n;
        if (read) *read = n;
        return S_OK;
    }
    // Changes memory at the current position; the target sees nothing before Commit. When the
    // script answers S_FALSE to a write of 10 bytes, 5 are stored, journaled and reported, and the
    // result is S_OK.
    STDMETHODIMP Write(const void* buffer, ULONG size, ULONG* written) override
    {
        if (written) *written = 0;
        HRESULT scripted = platform::mail::detail::TakeScriptedFailure("RtfWrite");
        if (FAILED(scripted)) return scripted;
        if (!target_) return STG_E_ACCESSDENIED;
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        if (scripted == S_FALSE) size /= 2;  // a write that stops short
        {
            std::lock_guard<std::mutex> lock(g_rtfMutex);
            WriteJournal().push_back(size);
        }
        // A write that starts past the end, after a Seek there, leaves zeros in the gap.
        if (position_ + size > bytes_.size()) bytes_.resize(position_ + size, '\0');
        if (size) std::memcpy(bytes_.data() + position_, buffer, size);
        position_ += size;
        if (written) *written = size;
        return S_OK;
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override
    {
        LONGLONG base = origin == STREAM_SEEK_CUR   ? static_cast<LONGLONG>(position_)
                        : origin == STREAM_SEEK_END ? static_cast<LONGLONG>(bytes_.size())
                                                    : 0;
        // An unknown origin got base 0 above and is turned away here, as is a move before the
        // start. A move past the end is allowed.
        if (origin > STREAM_SEEK_END || base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<std::size_t>(base + move.QuadPart);
        if (newPosition) newPosition->QuadPart = position_;
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override
    {
        if (!target_) return STG_E_ACCESSDENIED;
        bytes_.resize(static_cast<std::size_t>(size.QuadPart), '\0');
        return S_OK;
    }
    STDMETHODIMP CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override
    {
        if (!target) return STG_E_INVALIDPOINTER;
        std::size_t n = position_ < bytes_.size() ? std::min<ULONGLONG>(size.QuadPart, bytes_.size() - position_) : 0;
        ULONG done = 0;
        HRESULT hr = n ? target->Write(bytes_.data() + position_, static_cast<ULONG>(n), &done) : S_OK;
        position_ += n;
        if (read) read->QuadPart = n;
        if (written) written->QuadPart = done;
        return hr;
    }
    // Packs the whole text afresh and replaces the target's content with it. A stream released
    // without Commit leaves the target as it was.
    STDMETHODIMP Commit(DWORD) override
    {
        if (!target_) return S_OK;
        std::string stored = platform::mail::CompressRtf(bytes_, compress_);
        LARGE_INTEGER start{};
        HRESULT hr = target_->Seek(start, STREAM_SEEK_SET, nullptr);
        ULONG done = 0;
        if (SUCCEEDED(hr)) hr = target_->Write(stored.data(), static_cast<ULONG>(stored.size()), &done);
        // A target may take fewer bytes and still report success. The cut data would not
        // decompress, so this counts as a failure.
        if (SUCCEEDED(hr) && done != stored.size()) hr = STG_E_MEDIUMFULL;
        ULARGE_INTEGER size{};
        size.QuadPart = stored.size();
        // Cuts off the tail of a longer earlier content. DecompressRtf would refuse it, since the
        // length must agree with the header.
        if (SUCCEEDED(hr)) hr = target_->SetSize(size);
        if (SUCCEEDED(hr)) hr = target_->Commit(0);
        return hr;
    }
    STDMETHODIMP Revert() override { return S_OK; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD) override
    {
        if (!stat) return STG_E_INVALIDPOINTER;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = bytes_.size();
        stat->grfMode = target_ ? STGM_READWRITE : STGM_READ;
        return S_OK;
    }
    STDMETHODIMP Clone(IStream** clone) override
    {
        if (clone) *clone = nullptr;
        return E_NOTIMPL;
    }

private:
    std::string bytes_;
    std::size_t position_ = 0;
    ComPtr<IStream> target_;
    bool compress_;
};

// Every byte of a stream from its current position.
HRESULT ReadAll(IStream* stream, std::string* out)
{
    out->clear();
    char buffer[65536];
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
        if (FAILED(hr)) return hr;
        if (got == 0) return S_OK;
        out->append(buffer, got);
    }
}

}  // namespace

namespace platform::mail {

// Table-driven CRC without a final inversion. Passing the result for one piece as crc for the next
// gives the CRC of both together. From 0, the single byte 0x80 gives 0xEDB88320.
ULONG CompressedRtfCrc(std::string_view bytes, ULONG crc)
{
    const auto& table = CrcTable();
    for (unsigned char c : bytes) crc = table[(crc ^ c) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::string CompressRtf(std::string_view raw, bool compress)
{
    if (compress) return Compress(raw);
    // For 100 bytes of text the compressed size is 112: the text and the 12 header bytes behind
    // the first field.
    std::string out = Header(static_cast<ULONG>(raw.size() + kHeader - 4), static_cast<ULONG>(raw.size()), kMela, 0);
    out.append(raw);
    return out;
}

// Checks the header, then replays the tokens into raw and the dictionary together. A failed check
// ends in Corrupt, with raw empty.
HRESULT DecompressRtf(std::string_view stored, std::string* raw)
{
    raw->clear();
    if (stored.size() < kHeader) return Corrupt(raw);
    const auto* p = reinterpret_cast<const unsigned char*>(stored.data());
    const ULONG compSize = Le32(p), rawSize = Le32(p + 4), type = Le32(p + 8), crc = Le32(p + 12);
    if (compSize < kHeader - 4 || compSize != stored.size() - 4) return Corrupt(raw);
    const std::size_t n = stored.size();
    if (type == kMela) {
        if (crc != 0 || rawSize != n - kHeader) return Corrupt(raw);
        raw->assign(stored.substr(kHeader));
        return S_OK;
    }
    if (type != kLzfu || CompressedRtfCrc(stored.substr(kHeader)) != crc) return Corrupt(raw);
    // Each group of at most 17 bytes gives at most 8 * 17 bytes: a larger raw size cannot hold.
    if (rawSize / 8 > n) return Corrupt(raw);
    raw->resize(rawSize);
    char* out = raw->data();
    std::size_t produced = 0;
    unsigned char dictionary[kDictionary];
    std::memcpy(dictionary, kPrefix, kPrefixSize);
    // Slots not written yet read as zero, so a reference to them still gives defined bytes.
    std::memset(dictionary + kPrefixSize, 0, kDictionary - kPrefixSize);
    std::size_t write = kPrefixSize;
    std::size_t in = kHeader;
    while (in < n) {
        unsigned control = p[in++];
        for (int bit = 0; bit < 8; ++bit) {
            if (!(control & (1u << bit))) {
                if (in >= n || produced >= rawSize) return Corrupt(raw);
                unsigned char c = p[in++];
                out[produced++] = static_cast<char>(c);
                dictionary[write] = c;
                write = (write + 1) & (kDictionary - 1);
                continue;
            }
            if (in + 2 > n) return Corrupt(raw);
            // 0x0063 gives offset 6 and length 5, which in the fresh dictionary are the characters
            // \ansi of the prefix.
            unsigned v = static_cast<unsigned>(p[in]) << 8 | p[in + 1];
            in += 2;
            std::size_t offset = v >> 4;
            std::size_t length = (v & 0xF) + 2;
            if (offset == write) {
                // The end: nothing may follow it, and the data must be whole.
                if (in != n || produced != rawSize) return Corrupt(raw);
                return S_OK;
            }
            // produced is at most rawSize here, so the subtraction cannot wrap.
            if (length > rawSize - produced) return Corrupt(raw);
            // Going byte by byte lets a reference overlap its own output: an offset one behind
            // write with length 17 repeats the last byte 17 times.
            for (std::size_t k = 0; k < length; ++k) {
                unsigned char c = dictionary[(offset + k) & (kDictionary - 1)];
                out[produced++] = static_cast<char>(c);
                dictionary[write] = c;
                write = (write + 1) & (kDictionary - 1);
            }
        }
    }
    return Corrupt(raw);  // no end mark
}

std::vector<RtfSyncCall> RtfSyncCalls()
{
    std::lock_guard<std::mutex> lock(g_rtfMutex);
    return SyncJournal();
}

std::vector<ULONG> CompressedRtfWrites()
{
    std::lock_guard<std::mutex> lock(g_rtfMutex);
    return WriteJournal();
}

void ClearRtfJournal()
{
    std::lock_guard<std::mutex> lock(g_rtfMutex);
    SyncJournal().clear();
    WriteJournal().clear();
}

}  // namespace platform::mail

// For modification the stream starts empty and the old content is not read; Commit replaces it.
// For reading, everything is decompressed here, so corrupt data shows up now and not in a later
// Read.
HRESULT WrapCompressedRTFStream(LPSTREAM compressed, ULONG flags, LPSTREAM* uncompressed)
{
    if (!compressed || !uncompressed) return MAPI_E_INVALID_PARAMETER;
    *uncompressed = nullptr;
    if (flags & ~(MAPI_MODIFY | STORE_UNCOMPRESSED_RTF)) return MAPI_E_UNKNOWN_FLAGS;
    if (flags & MAPI_MODIFY) {
        return RtfStream::CreateInstance(nullptr, IID_IStream, reinterpret_cast<void**>(uncompressed), std::string(),
                                         compressed, !(flags & STORE_UNCOMPRESSED_RTF));
    }
    std::string stored, raw;
    if (HRESULT hr = ReadAll(compressed, &stored); FAILED(hr)) return hr;
    // An empty stream has no header to check and counts as empty text.
    if (!stored.empty()) {
        if (HRESULT hr = platform::mail::DecompressRtf(stored, &raw); FAILED(hr)) return hr;
    }
    return RtfStream::CreateInstance(nullptr, IID_IStream, reinterpret_cast<void**>(uncompressed), std::move(raw),
                                     nullptr, true);
}

// Leaves the message as it is and reports no update. The flags and the message's entry id go into
// the journal.
HRESULT RTFSync(LPMESSAGE message, ULONG flags, BOOL* updated)
{
    if (updated) *updated = FALSE;
    if (!message) return MAPI_E_INVALID_PARAMETER;
    platform::mail::RtfSyncCall call;
    call.flags = flags;
    LPSPropValue id = nullptr;
    // A message that has no entry id yet is journaled with an empty one.
    if (SUCCEEDED(HrGetOneProp(message, PR_ENTRYID, &id)) && id && id->ulPropTag == PR_ENTRYID) {
        call.entryId.assign(reinterpret_cast<const char*>(id->Value.bin.lpb), id->Value.bin.cb);
    }
    MAPIFreeBuffer(id);
    // Taken after the message has been asked for its id, so no call into the message runs under
    // the lock.
    std::lock_guard<std::mutex> lock(g_rtfMutex);
    SyncJournal().push_back(call);
    return S_OK;
}
