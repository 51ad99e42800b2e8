// Fuzz target of the versioned secure-mail reader, seeded with the tests' fixed text and HTML
// messages. The run's store holds the districts of those messages and the keys of bob (beta) and
// cid (gamma), so that mutations get past the unwrapping and the decryption.
//
// Input: one byte that seeds the piece sizes, then the message. Properties: feeding in pieces of
// varying size reads as feeding whole does (a message that fails fails either way); a cut that reads gives the whole
// message's content; the message cut before its secure-end tag never reads.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "offline_store.h"
#include "tn/postvane.h"

// The reader under test (the generic reader's target includes this file with its own).
#ifndef KR_PV_FUZZ_READER
#define KR_PV_FUZZ_READER TnPostvane2ImplRead
#endif

namespace {

using Bytes = std::vector<unsigned char>;

pvfuzz::PageStore& Run()
{
    static pvfuzz::PageStore env("kr-fuzz-pv2");
    return env;
}

struct Reading {
    int status = -1;
    Bytes content;
    std::string contentType, characterSet;
    int verified = -1;
    bool operator==(const Reading& o) const
    {
        return status == o.status && content == o.content && contentType == o.contentType &&
               characterSet == o.characterSet && verified == o.verified;
    }
};

int Choose(TnPostvaneObject* reader)
{
    TnIdentityList* listed = nullptr;
    TnPkcs7RecipientIndex choice{0, nullptr, nullptr, nullptr};
    int status = TnGetPostvaneParam(reader, TnPostvaneParamRecipientList, &listed);
    if (status == 0) status = pvfuzz::BobOrCid(listed, &choice.index);
    if (status == 0) status = TnSetPostvaneParam(reader, TnPostvaneParamRecipientIndex, &choice);
    return status;
}

std::string Text(TnPostvaneObject* reader, TnParamFunction param)
{
    const char* text = nullptr;
    return TnGetPostvaneParam(reader, param, &text) == 0 && text ? text : "";
}

// Pieces of 1 to 64 bytes from a small generator seeded by the first byte (0: whole).
Reading Read(const uint8_t* data, size_t size, uint32_t seed)
{
    Reading r;
    TnPkcs7ReadInfo info = Run().ReadInfo();
    TnPostvaneObject* reader = nullptr;
    KR_FUZZ_CHECK(TnCreatePostvaneObject(Run().lib, KR_PV_FUZZ_READER, &info, &reader) == 0);
    int status = TnPostvaneReadInit(reader);
    Bytes out(16);
    size_t pos = 0;
    for (int guard = 0; status == 0 && guard < 1000000; ++guard) {
        seed = seed * 1103515245u + 12345u;
        const size_t piece = seed ? (seed >> 16) % 64 + 1 : size;
        const uint32_t n = uint32_t(size - pos < piece ? size - pos : piece);
        const bool final = pos + n == size;
        uint32_t taken = 0, got = 0;
        status = (final ? TnPostvaneReadFinal : TnPostvaneReadUpdate)(reader, data + pos, n, &taken, out.data(),
                                                                      uint32_t(out.size()), &got);
        KR_FUZZ_CHECK(taken <= n);
        pos += taken;
        if (status == TN_ERROR_CHOOSE_RECIPIENT) {
            status = Choose(reader);
            continue;
        }
        if (status == TN_ERROR_BUFFER_TOO_SMALL) {
            KR_FUZZ_CHECK(got > out.size());
            out.resize(got);
            status = 0;
            continue;
        }
        if (status) break;
        r.content.insert(r.content.end(), out.begin(), out.begin() + got);
        if (final && taken == n) break;
    }
    r.status = status;
    if (status == 0) {
        r.contentType = Text(reader, TnPostvaneParamContentType);
        r.characterSet = Text(reader, TnPostvaneParamCharacterSet);
        int verified = 0;
        if (TnPostvaneVerify(reader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified) == 0)
            r.verified = verified;
    }
    TnDestroyPostvaneObject(&reader);
    return r;
}

// Where the last secure-end tag begins, letter case ignored (size when there is none).
size_t LastSecureEnd(const uint8_t* data, size_t size)
{
    static const char kTag[] = "-----end orvanta secure block v";
    const size_t n = sizeof kTag - 1;
    for (size_t at = size >= n ? size - n + 1 : 0; at-- > 0;) {
        size_t i = 0;
        while (i < n && (data[at + i] | (data[at + i] >= 'A' && data[at + i] <= 'Z' ? 0x20 : 0)) == kTag[i]) ++i;
        if (i == n) return at;
    }
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20)) return 0;
    const uint32_t seed = data[0] | 0x100u;
    Reading pieces = Read(data + 1, size - 1, seed);
    Reading whole = Read(data + 1, size - 1, 0);
    // Where a broken message is noticed (and so which status it gets) may depend on the pieces;
    // whether it reads, and what, may not.
    KR_FUZZ_CHECK((pieces.status == 0) == (whole.status == 0));
    if (whole.status != 0) return 0;
    KR_FUZZ_CHECK(pieces == whole);
    Reading half = Read(data + 1, (size - 1) / 2, seed);
    KR_FUZZ_CHECK(half.status != 0 || half.content == whole.content);
    const size_t end = LastSecureEnd(data + 1, size - 1);
    if (end < size - 1) KR_FUZZ_CHECK(Read(data + 1, end, 0).status != 0);
    return 0;
}
