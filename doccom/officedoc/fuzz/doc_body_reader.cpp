// The body reader on arbitrary streams under one content key:
//   - a read that hands out the body a few bytes at a time ends as the whole read does (the same
//     result and the same document);
//   - a body that reads to a document is refused once its last byte is cut off;
//   - whatever it reads, OpenSSL's CMS decryption of the same EncryptedData under the same key
//     reads too, to the same document (the toolkit opens the encrypted content with the bytes
//     80 80, OpenSSL with A0 80; the one byte is swapped for OpenSSL).
#include <openssl/bio.h>
#include <openssl/cms.h>

#include <string>

#include "../tests/officedoc_tools.h"
#include "baselib/KrBase.h"
#include "doccom/IBEDocBody.h"
#include "krfuzz.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskLib.h"

namespace {

const unsigned char kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

struct Outcome {
    HRESULT hr = E_FAIL;
    std::string document;
};

Outcome Read(const std::string& body, ULONG perRead)
{
    platform::com::ComPtr<IIBEDocBodyReader> reader;
    CIBEDocBodyReader::CreateInstance(nullptr, IID_IIBEDocBodyReader, reinterpret_cast<void**>(&reader));
    platform::com::ComPtr<IStream> source = officedoctest::DripStream(body, perRead),
                                   target = officedoctest::MemoryStream();
    std::u16string key = KrBase::Base64EncodeToWString(std::string(reinterpret_cast<const char*>(kKey), sizeof kKey));
    reader->put_BodyKey(platform::com::Bstr(key).Get());
    reader->put_BodySource(source.Get());
    Outcome outcome;
    outcome.hr = reader->ReadContent(target.Get());
    outcome.document = officedoctest::StreamBytes(target.Get());
    return outcome;
}

// OpenSSL's reading of the EncryptedData, or false.
bool OpensslReads(std::string encryptedData, std::string* document)
{
    if (encryptedData.size() > 65 && static_cast<unsigned char>(encryptedData[64]) == 0x80 &&
        static_cast<unsigned char>(encryptedData[65]) == 0x80)
        encryptedData[64] = static_cast<char>(0xA0);
    BIO* in = BIO_new_mem_buf(encryptedData.data(), static_cast<int>(encryptedData.size()));
    CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    bool ok = cms && CMS_EncryptedData_decrypt(cms, kKey, sizeof kKey, nullptr, out, CMS_BINARY) == 1;
    if (ok) {
        char* p = nullptr;
        long n = BIO_get_mem_data(out, &p);
        document->assign(p, static_cast<size_t>(n));
    }
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    BIO_free(out);
    return ok;
}

uint32_t LittleEndian(const std::string& s, size_t at)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::shared_ptr<ToskLib> lib = [] {
        KR_FUZZ_CHECK(SUCCEEDED(CoInitialize(nullptr)));
        return GetSharedToskLib(std::u16string());
    }();
    KR_FUZZ_CHECK(lib != nullptr);
    std::string body(reinterpret_cast<const char*>(data), size);
    Outcome whole = Read(body, 1u << 20);
    ULONG piece = size ? 1 + data[size - 1] % 13 : 1;
    Outcome pieces = Read(body, piece);
    KR_FUZZ_CHECK(whole.hr == pieces.hr);
    KR_FUZZ_CHECK(whole.document == pieces.document || FAILED(whole.hr));
    if (whole.hr != S_OK || size <= kDocBodyPrefixSize) return 0;
    uint64_t start = kDocBodyPrefixSize + static_cast<uint64_t>(LittleEndian(body, 8));
    if (start >= size) return 0;  // the prefix and filler of an empty document
    KR_FUZZ_CHECK(FAILED(Read(body.substr(0, size - 1), 1u << 20).hr));
    std::string theirs;
    KR_FUZZ_CHECK(OpensslReads(body.substr(static_cast<size_t>(start)), &theirs));
    KR_FUZZ_CHECK(theirs == whole.document);
    return 0;
}
