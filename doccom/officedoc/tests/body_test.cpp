// The body writer and reader: round trips over memory and file streams, the prefix fields, the
// failures of the table, sources that deliver a little at a time or fail, OpenSSL's cms command
// both ways, and bodies cut at every length or with flipped bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../pluginlib/tosk/tests/tosk_fixture.h"
#include "../../comobjects/tests/fake_stream.h"
#include "baselib/KrBase.h"
#include "doccom/IBEDocBody.h"
#include "officedoc_tools.h"
#include "platform/msxml.h"

namespace {

using namespace officedoctest;
using platform::com::Bstr;
using platform::com::ComPtr;

const std::string kKey = Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");

std::string Document(size_t size)
{
    std::string d(size, '\0');
    for (size_t i = 0; i < size; ++i) d[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
    return d;
}

std::string Prefix(uint32_t version, uint32_t skip)
{
    std::string p = "ICE0";
    for (uint32_t v : {version, skip})
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>(v >> (8 * i)));
    return p;
}

class DocBodyTest : public tosktest::ToskTest {
protected:
    static std::u16string KeyText(const std::string& key = kKey) { return KrBase::Base64EncodeToWString(key); }

    // WriteBody of `source` under `key` into `target`.
    static HRESULT Write(IStream* source, const std::u16string& key, IUnknown* target)
    {
        ComPtr<IIBEDocBodyWriter> writer;
        EXPECT_EQ(CIBEDocBodyWriter::CreateInstance(nullptr, IID_IIBEDocBodyWriter, reinterpret_cast<void**>(&writer)),
                  S_OK);
        if (source) {
            EXPECT_EQ(writer->put_ContentSource(source), S_OK);
        }
        if (!key.empty()) {
            EXPECT_EQ(writer->put_ContentKey(Bstr(key).Get()), S_OK);
        }
        return writer->WriteBody(target);
    }
    static HRESULT Read(IStream* source, const std::u16string& key, IUnknown* target)
    {
        ComPtr<IIBEDocBodyReader> reader;
        EXPECT_EQ(CIBEDocBodyReader::CreateInstance(nullptr, IID_IIBEDocBodyReader, reinterpret_cast<void**>(&reader)),
                  S_OK);
        if (source) {
            EXPECT_EQ(reader->put_BodySource(source), S_OK);
        }
        if (!key.empty()) {
            EXPECT_EQ(reader->put_BodyKey(Bstr(key).Get()), S_OK);
        }
        return reader->ReadContent(target);
    }
    static std::string Body(const std::string& document, const std::string& key = kKey)
    {
        ComPtr<IStream> body = MemoryStream();
        EXPECT_EQ(Write(MemoryStream(document).Get(), KeyText(key), body.Get()), S_OK);
        return StreamBytes(body.Get());
    }
    // S_OK and the document, or the failure.
    static HRESULT Open(const std::string& body, std::string* document, const std::u16string& key = KeyText())
    {
        ComPtr<IStream> out = MemoryStream();
        HRESULT hr = Read(MemoryStream(body).Get(), key, out.Get());
        *document = StreamBytes(out.Get());
        return hr;
    }
};

TEST_F(DocBodyTest, RoundTripsOverMemoryAndFileStreams)
{
    for (size_t size : {0u, 1u, 4999u, 5000u, 5001u, 1000000u}) {
        std::string document = Document(size);
        std::string body = Body(document);
        ASSERT_GE(body.size(), 12u);
        EXPECT_EQ(body.substr(0, 12), Prefix(1, 0));
        if (size == 0) {
            EXPECT_EQ(body.size(), 12u) << "nothing follows the prefix of an empty document";
        }
        std::string back;
        ASSERT_EQ(Open(body, &back), S_OK) << size;
        EXPECT_TRUE(back == document) << size;
    }
    // File streams on both sides, the source read from its current position on.
    std::string document = Document(12345);
    TempFile clear("skipped:" + document), body, back;
    ComPtr<IStream> source, target, bodyIn, out;
    ASSERT_EQ(SHCreateStreamOnFileW(KrBase::WStringFromUTF8(clear.path()).c_str(), STGM_READ, &source), S_OK);
    LARGE_INTEGER skip;
    skip.QuadPart = 8;
    ASSERT_EQ(source->Seek(skip, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(SHCreateStreamOnFileW(KrBase::WStringFromUTF8(body.path()).c_str(), STGM_WRITE | STGM_CREATE, &target),
              S_OK);
    ASSERT_EQ(Write(source.Get(), KeyText(), target.Get()), S_OK);
    target = nullptr;
    ASSERT_EQ(SHCreateStreamOnFileW(KrBase::WStringFromUTF8(body.path()).c_str(), STGM_READ, &bodyIn), S_OK);
    ASSERT_EQ(SHCreateStreamOnFileW(KrBase::WStringFromUTF8(back.path()).c_str(), STGM_WRITE | STGM_CREATE, &out),
              S_OK);
    ASSERT_EQ(Read(bodyIn.Get(), KeyText(), out.Get()), S_OK);
    out = nullptr;
    EXPECT_TRUE(back.Read() == document);
}

// A script sets the properties and runs the objects by name.
TEST_F(DocBodyTest, LateBoundCallsReachTheSameMembers)
{
    auto text = [](const std::u16string& s) {
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_BSTR;
        V_BSTR(&v) = SysAllocString(s.c_str());
        return v;
    };
    auto object = [](IUnknown* u) {
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_UNKNOWN;
        V_UNKNOWN(&v) = u;
        u->AddRef();
        return v;
    };
    std::string document = Document(9000);
    ComPtr<IDispatch> writer, reader;
    ASSERT_EQ(CIBEDocBodyWriter::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&writer)), S_OK);
    ASSERT_EQ(CIBEDocBodyReader::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&reader)), S_OK);
    ComPtr<IStream> body = MemoryStream(), out = MemoryStream();
    using platform::com::InvokeByName;
    ASSERT_EQ(InvokeByName(writer.Get(), u"ContentKey", DISPATCH_PROPERTYPUT, {text(KeyText())}, nullptr), S_OK);
    ASSERT_EQ(InvokeByName(writer.Get(), u"ContentSource", DISPATCH_PROPERTYPUT, {object(MemoryStream(document).Get())},
                           nullptr),
              S_OK);
    ASSERT_EQ(InvokeByName(writer.Get(), u"WriteBody", DISPATCH_METHOD, {object(body.Get())}, nullptr), S_OK);
    LARGE_INTEGER zero{};
    body->Seek(zero, STREAM_SEEK_SET, nullptr);
    ASSERT_EQ(InvokeByName(reader.Get(), u"BodyKey", DISPATCH_PROPERTYPUT, {text(KeyText())}, nullptr), S_OK);
    ASSERT_EQ(InvokeByName(reader.Get(), u"BodySource", DISPATCH_PROPERTYPUT, {object(body.Get())}, nullptr), S_OK);
    ASSERT_EQ(InvokeByName(reader.Get(), u"ReadContent", DISPATCH_METHOD, {object(out.Get())}, nullptr), S_OK);
    EXPECT_TRUE(StreamBytes(out.Get()) == document);
}

TEST_F(DocBodyTest, PrefixFieldsAndKeyText)
{
    std::string document = Document(777);
    std::string body = Body(document);
    std::string back;
    // A skip length over filler.
    ASSERT_EQ(Open(Prefix(1, 16) + std::string(16, '\xAA') + body.substr(12), &back), S_OK);
    EXPECT_TRUE(back == document);
    // Trailing "=" and line breaks in the key text are skipped by the decoder.
    std::u16string padded = KeyText();
    padded.insert(20, u"\r\n");
    padded += u"=";
    ASSERT_EQ(Open(body, &back, padded), S_OK);
    EXPECT_TRUE(back == document);
    // Version 2 is refused before the key is looked at, whatever the key.
    ComPtr<IStream> v2 = MemoryStream(Prefix(2, 0) + body.substr(12)), out = MemoryStream();
    EXPECT_EQ(Read(v2.Get(), u"!!!!", out.Get()), E_FAIL);
    EXPECT_EQ(StreamBytes(out.Get()), "");
    for (const std::string& prefix :
         {Prefix(0, 0), std::string("ICE1") + Prefix(1, 0).substr(4), Prefix(1, 0).substr(0, 11)}) {
        EXPECT_EQ(Open(prefix + (prefix.size() == 12 ? body.substr(12) : ""), &back), E_FAIL);
    }
}

TEST_F(DocBodyTest, FailuresOfTheTable)
{
    std::string document = Document(6000);
    std::string body = Body(document);
    std::string back;
    // The body is encrypted without a MAC: with a wrong key of the right length, the padding of the
    // last block still reads as valid about once in 256 bodies (each has its own IV). No body ever
    // gives the document back, and the padding is checked: eight bodies all passing it happens once
    // in 2^64.
    int refused = 0;
    for (int i = 0; i < 8; ++i) {
        std::string garbled;
        if (Open(Body(document), &garbled, KeyText(std::string(32, 'k'))) == E_FAIL)
            ++refused;
        else
            EXPECT_TRUE(garbled != document) << "a wrong key gave the document back";
    }
    EXPECT_GE(refused, 1) << "wrong key of the right length";
    EXPECT_EQ(Open(body, &back, u"!!!!===\n"), E_FAIL) << "a key that decodes to nothing";
    EXPECT_EQ(Open(body, &back, u""), E_FAIL) << "no key";
    ComPtr<IStream> out = MemoryStream();
    EXPECT_EQ(Read(nullptr, KeyText(), out.Get()), E_FAIL) << "no source";
    EXPECT_EQ(Write(nullptr, KeyText(), out.Get()), E_FAIL);
    EXPECT_EQ(Write(MemoryStream(document).Get(), u"", out.Get()), E_FAIL);
    EXPECT_EQ(Write(MemoryStream(document).Get(), u"@@@@", out.Get()), E_FAIL);

    // Targets without IStream.
    ComPtr<IUnknown> notAStream;
    ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&notAStream)),
              S_OK);
    EXPECT_EQ(Write(MemoryStream(document).Get(), KeyText(), notAStream.Get()), E_INVALIDARG);
    EXPECT_EQ(Read(MemoryStream(body).Get(), KeyText(), notAStream.Get()), E_INVALIDARG);
    EXPECT_EQ(Write(MemoryStream(document).Get(), KeyText(), nullptr), E_INVALIDARG);
    // A source object without IStream leaves no source.
    ComPtr<IIBEDocBodyReader> reader;
    ASSERT_EQ(CIBEDocBodyReader::CreateInstance(nullptr, IID_IIBEDocBodyReader, reinterpret_cast<void**>(&reader)),
              S_OK);
    EXPECT_EQ(reader->put_BodySource(notAStream.Get()), S_OK);
    EXPECT_EQ(reader->put_BodyKey(Bstr(KeyText()).Get()), S_OK);
    EXPECT_EQ(reader->ReadContent(out.Get()), E_FAIL);
    OLECHAR junk[] = u"x";
    BSTR none = junk;
    EXPECT_EQ(reader->get_BodyKey(&none), S_OK);
    EXPECT_EQ(none, nullptr);

    // A source whose Read fails hands its error on, on either side and at any point.
    for (long failAfter : {0L, 12L, 5000L}) {
        ComPtr<IStream> target = MemoryStream();
        EXPECT_EQ(Write(DripStream(document, 100000, failAfter, STG_E_READFAULT).Get(), KeyText(), target.Get()),
                  STG_E_READFAULT)
            << failAfter;
        EXPECT_EQ(Read(DripStream(body, 100000, failAfter, STG_E_ACCESSDENIED).Get(), KeyText(), target.Get()),
                  STG_E_ACCESSDENIED)
            << failAfter;
    }
}

// A source that claims to have read more than it was asked for, at its start or within the body,
// fails the call: taken as the end, it would have the writer protect part of the document and
// answer S_OK.
TEST_F(DocBodyTest, SourcesThatClaimMoreThanAskedFail)
{
    const std::string document = Document(70000);
    const std::string body = Body(document);
    for (unsigned long long from : {0ull, 40000ull}) {
        SCOPED_TRACE(from);
        doccomtest::FakeStreamScript claims;
        claims.claimsMore = 1;
        claims.claimsFrom = from;
        ComPtr<IStream> target = MemoryStream();
        EXPECT_EQ(Write(doccomtest::NewFakeStream(document, claims).Get(), KeyText(), target.Get()), STG_E_READFAULT);
        EXPECT_EQ(Read(doccomtest::NewFakeStream(body, claims).Get(), KeyText(), target.Get()), STG_E_READFAULT);
    }
}

// A target that takes less than it is given, and says so with S_OK, fails the call: the rest of
// the document would be lost.
TEST_F(DocBodyTest, TargetsThatTakeLessFail)
{
    std::string document = Document(7000);
    EXPECT_EQ(Write(MemoryStream(document).Get(), KeyText(), DripStream("", 11).Get()), E_FAIL) << "the prefix";
    EXPECT_EQ(Write(MemoryStream(document).Get(), KeyText(), DripStream("", 12).Get()), E_FAIL) << "a chunk";
    EXPECT_EQ(Read(MemoryStream(Body(document)).Get(), KeyText(), DripStream("", 4000).Get()), E_FAIL);
}

// A source that hands out 100 bytes a read has not ended with its first short read.
TEST_F(DocBodyTest, SourcesThatDeliverLittleAtATimeAreReadToTheirEnd)
{
    std::string document = Document(23456);
    ComPtr<IStream> body = MemoryStream();
    ASSERT_EQ(Write(DripStream(document, 100).Get(), KeyText(), body.Get()), S_OK);
    std::string back;
    ASSERT_EQ(Open(StreamBytes(body.Get()), &back), S_OK);
    EXPECT_TRUE(back == document);
    ComPtr<IStream> out = MemoryStream();
    ASSERT_EQ(Read(DripStream(StreamBytes(body.Get()), 100).Get(), KeyText(), out.Get()), S_OK);
    EXPECT_TRUE(StreamBytes(out.Get()) == document);
    // Even a prefix that arrives a few bytes at a time.
    ASSERT_EQ(Read(DripStream(StreamBytes(body.Get()), 5).Get(), KeyText(), out.Get()), S_OK);
}

// The toolkit's EncryptedData opens its encrypted content with the bytes 80 80 ([0] in primitive
// form with an indefinite length), which stored documents carry and its reader insists on;
// OpenSSL writes and wants the constructed form A0 80 at the same place. Everything else is the
// same layout, so the one byte is swapped for the crossing.
std::string WithContentMarker(std::string encryptedData, unsigned char tag)
{
    EXPECT_GT(encryptedData.size(), 66u);
    EXPECT_EQ(static_cast<unsigned char>(encryptedData[65]), 0x80);
    encryptedData[64] = static_cast<char>(tag);
    return encryptedData;
}

TEST_F(DocBodyTest, OpensslCmsAgreesBothWays)
{
    for (size_t size : {1u, 5000u, 70001u}) {
        std::string document = Document(size);
        TempFile encrypted(WithContentMarker(Body(document).substr(12), 0xA0)), decrypted, clear(document), theirs;
        ASSERT_EQ(RunOpenssl({"cms", "-EncryptedData_decrypt", "-secretkey", Hex(kKey), "-inform", "DER", "-in",
                              encrypted.path(), "-out", decrypted.path()}),
                  0)
            << size;
        EXPECT_TRUE(decrypted.Read() == document) << size;

        ASSERT_EQ(RunOpenssl({"cms", "-EncryptedData_encrypt", "-binary", "-aes256", "-secretkey", Hex(kKey), "-stream",
                              "-outform", "DER", "-in", clear.path(), "-out", theirs.path()}),
                  0);
        std::string back;
        ASSERT_EQ(Open(Prefix(1, 0) + WithContentMarker(theirs.Read(), 0x80), &back), S_OK) << size;
        EXPECT_TRUE(back == document) << size;
    }
}

// Every cut of a body fails, and so does every flipped byte outside the encrypted bytes, which
// the format does not protect (AES-CBC without a MAC): a flip there may read as other content.
TEST_F(DocBodyTest, CutAndFlippedBodiesFail)
{
    std::string document = Document(300);
    std::string body = Body(document);
    std::string back;
    for (size_t cut = 0; cut < body.size(); ++cut) {
        // The prefix alone is the whole body of an empty document.
        if (cut == 12) continue;
        EXPECT_EQ(Open(body.substr(0, cut), &back), E_FAIL) << cut;
    }
    // The IV (16 bytes after its OCTET STRING header) and the content octets, as the writer lays
    // them out: ContentInfo, EncryptedData, version, EncryptedContentInfo, type, AES-256-CBC with
    // its IV, then [0] with OCTET STRING chunks.
    size_t ivAt = body.find(std::string("\x04\x10", 2), 12 + 40) + 2;
    ASSERT_LT(ivAt, body.size());
    std::vector<bool> open(body.size(), false);
    for (size_t i = ivAt; i < ivAt + 16; ++i) open[i] = true;
    size_t pos = ivAt + 16 + 2;  // [0] constructed, indefinite
    while (static_cast<unsigned char>(body[pos]) == 0x04) {
        size_t length = static_cast<unsigned char>(body[pos + 1]), header = 2;
        if (length & 0x80) {
            size_t n = length & 0x7F;
            length = 0;
            for (size_t i = 0; i < n; ++i) length = length << 8 | static_cast<unsigned char>(body[pos + 2 + i]);
            header += n;
        }
        for (size_t i = pos + header; i < pos + header + length; ++i) open[i] = true;
        pos += header + length;
    }
    for (size_t i = 0; i < body.size(); ++i) {
        std::string flipped = body;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
        HRESULT hr = Open(flipped, &back);
        if (!open[i]) {
            EXPECT_EQ(hr, E_FAIL) << "flip at " << i;
        } else if (hr == S_OK) {
            EXPECT_NE(back, document) << "flip at " << i;
        }
    }
}

}  // namespace
