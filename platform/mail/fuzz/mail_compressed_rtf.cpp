// Compressed RTF. The first input byte picks what the rest is: a stored stream, which the reader
// either refuses or reads to bytes that the writer's both forms give back, read whole or through a
// wrapped stream alike, and whose every cut is refused; or raw RTF, which both forms round-trip.
#include <string>

#include "krfuzz.h"
#include "platform/com_ptr.h"
#include "platform/mapi.h"

namespace {

namespace mail = platform::mail;

std::string Decoded(const std::string& stored, HRESULT* hr)
{
    std::string raw;
    *hr = mail::DecompressRtf(stored, &raw);
    return raw;
}

void RoundTrips(const std::string& raw)
{
    for (bool compress : {true, false}) {
        HRESULT hr = S_OK;
        std::string back = Decoded(mail::CompressRtf(raw, compress), &hr);
        KR_FUZZ_CHECK(hr == S_OK && back == raw);
    }
}

// The wrapped stream reads what the reader reads, and refuses what it refuses.
void WrappedAgrees(const std::string& stored, HRESULT hr, const std::string& raw)
{
    platform::com::ComPtr<IStream> source, plain;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &source))) return;
    ULONG n = 0;
    source->Write(stored.data(), static_cast<ULONG>(stored.size()), &n);
    LARGE_INTEGER start{};
    source->Seek(start, STREAM_SEEK_SET, nullptr);
    HRESULT wrapped = WrapCompressedRTFStream(source.Get(), 0, &plain);
    if (stored.empty()) return;
    KR_FUZZ_CHECK(wrapped == hr);
    if (FAILED(wrapped)) return;
    std::string read;
    char piece[7];
    ULONG got = 0;
    while (SUCCEEDED(plain->Read(piece, sizeof piece, &got)) && got) read.append(piece, got);
    KR_FUZZ_CHECK(read == raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) return 0;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        RoundTrips(rest);
        return 0;
    }
    HRESULT hr = S_OK;
    std::string raw = Decoded(rest, &hr);
    KR_FUZZ_CHECK(hr == S_OK || hr == MAPI_E_CORRUPT_DATA);
    WrappedAgrees(rest, hr, raw);
    if (FAILED(hr)) {
        KR_FUZZ_CHECK(raw.empty());
        return 0;
    }
    RoundTrips(raw);
    for (std::size_t cut = 0; cut < rest.size(); cut += 1 + cut / 8) {
        HRESULT cutResult = S_OK;
        Decoded(rest.substr(0, cut), &cutResult);
        KR_FUZZ_CHECK(cutResult == MAPI_E_CORRUPT_DATA);
    }
    return 0;
}
