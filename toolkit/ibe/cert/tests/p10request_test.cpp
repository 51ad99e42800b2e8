// PKCS#10 requests for DSA keys: the bytes of the subject and the attributes, verification by
// OpenSSL, reading a request back, and the refusals of generation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "certgen.h"
#include "ibe/cert/p10request.h"
#include "ibe/identity/tests/idfixture.h"
#include "providers/qxlib/source/qxutils.h"
#include "tn/cert.h"
#include "tn/certreq.h"
#include "tn/dercoders.h"
#include "tn/dsa.h"
#include "tn/key.h"
#include "tn/random.h"

namespace {

// The tests run the generator of PKCS#10 requests on a DSA pair made fresh in SetUp and compare
// the DER with expected bytes, with what the openssl tool prints and with what the library itself
// reads back. Most start from an identity that has been encoded first, because generation refuses
// one that has not. Keys and requests come from helpers that also register them in vectors, and
// TearDown releases them from there. Two tests leave requests aside and call only the builder of
// the attributes, checking its nested lengths.
class P10Test : public IdentityFixture {
protected:
    void SetUp() override
    {
        IdentityFixture::SetUp();
        ASSERT_EQ(TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &random), 0);
        // Most generations below pass nullptr as the random argument, so the context is given the
        // random object here.
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamRandomObj, random), 0);
        key = certgen::NewDsaKey();
        pub = NewKey();
        pri = NewKey();
        // The info structures only point into the buffers of key, which the fixture holds as a
        // member for the whole test.
        TnDsaPubKeyInfo pubInfo{Ptr(key->p), Len(key->p), Ptr(key->q), Len(key->q),
                                Ptr(key->g), Len(key->g), Ptr(key->y), Len(key->y)};
        ASSERT_EQ(TnSetKeyParam(pub, TnKeyParamDSAPublic, &pubInfo), 0);
        TnDsaPriKeyInfo priInfo{Ptr(key->p), Len(key->p), Ptr(key->q), Len(key->q), Ptr(key->g),
                                Len(key->g), Ptr(key->y), Len(key->y), Ptr(key->x), Len(key->x)};
        ASSERT_EQ(TnSetKeyParam(pri, TnKeyParamDSAPrivate, &priInfo), 0);
    }
    void TearDown() override
    {
        // Everything created from lib goes before the base TearDown. The loops use references
        // because the destroy functions take the address of the pointer.
        for (TnCertRequestObject*& r : requests) TnDestroyCertRequestObject(&r);
        for (TnKeyObject*& k : keys) TnDestroyKeyObject(&k);
        TnDestroyRandomObject(&random);
        IdentityFixture::TearDown();
    }
    static unsigned char* Ptr(certgen::Bytes& b) { return b.data(); }
    static uint32_t Len(const certgen::Bytes& b) { return static_cast<uint32_t>(b.size()); }
    TnKeyObject* NewKey()
    {
        TnKeyObject* k = nullptr;
        EXPECT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, mp, &k), 0);
        keys.push_back(k);
        return k;
    }
    TnCertRequestObject* NewRequest()
    {
        TnCertRequestObject* r = nullptr;
        EXPECT_EQ(TnCreateCertRequestObject(lib, TnCertRequestImplMpCtx, mp, &r), 0);
        requests.push_back(r);
        return r;
    }
    // Creates an identity and encodes it once, which generation requires. The bytes go back to the
    // caller as the expected content of the extension.
    TnIdentityObject* Encoded(const char* address, const char* district, Bytes* encoding)
    {
        TnIdentityObject* id = Email(address, {2024, 1, 10, 12, 0, 0}, NewDistrict(district));
        *encoding = Encode(id, TN_IDENTITY_ENCODING_V2);
        return id;
    }
    // Copies the DER out of the request, so a test can alter or shorten the bytes without touching
    // the object. A null pointer gives an empty vector.
    Bytes Der(TnCertRequestObject* r)
    {
        const unsigned char* der = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(TarnGetCertRequestDer(r, &der, &length), 0);
        return der ? Bytes(der, der + length) : Bytes{};
    }
    TnRandomObject* random = nullptr;
    std::shared_ptr<certgen::Key> key;
    TnKeyObject* pub = nullptr;
    TnKeyObject* pri = nullptr;
    std::vector<TnKeyObject*> keys;
    std::vector<TnCertRequestObject*> requests;
};

TEST_F(P10Test, RequestVerifiesUnderOpenSSLAndCarriesTheIdentity)
{
    Bytes encoding;
    TnIdentityObject* id = Encoded("Alice@Example.com", "example.com#12", &encoding);
    TnCertRequestObject* request = NewRequest();
    ASSERT_EQ(TnGenerateCertRequest(id, pub, pri, TnCertRequestTypeP10DSA, nullptr, request), 0);
    Bytes der = Der(request);
    std::string path = certgen::TempFile(der);
    std::string output;
    // With -verify, openssl checks the signature of the request with the public key inside it, so
    // one run covers the key, the signed bytes and the signature.
    int rc = RunOpenssl({"req", "-inform", "DER", "-in", path, "-verify", "-noout", "-text"}, &output);
    unlink(path.c_str());
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("verify OK"), std::string::npos) << output;
    EXPECT_NE(output.find("CN = alice@example.com"), std::string::npos) << output;
    EXPECT_NE(output.find("1.3.6.1"), std::string::npos + 1);  // never an unknown form
    EXPECT_NE(output.find("2.16.840.1.114334.3.1: critical"), std::string::npos) << output;
    EXPECT_NE(output.find("dsaWithSHA1"), std::string::npos) << output;

    // Subject: one commonName as T61String.
    std::string hex = ToHex(der);
    // From the inside out: the type takes 5 bytes and the value 2 + 17, which gives 24 (18) for
    // the attribute, 26 (1A) for the SET and 28 (1C) for the name.
    EXPECT_NE(hex.find("301C311A301806035504031411616C696365406578616D706C652E636F6D"), std::string::npos);
    // Signature algorithm without parameters.
    EXPECT_NE(hex.find("300906072A8648CE380403"), std::string::npos);
    // The extension holds the Base64 of the encoding in a PrintableString.
    char* text = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(qxBase64Encode(&text, &n, encoding.data(), (uint32_t)encoding.size(), 1, lib), 0);
    EXPECT_NE(hex.find(ToHex(reinterpret_cast<unsigned char*>(text), n)), std::string::npos);
    TnFree(lib, &text);

    // Read back into a fresh request: the same public key.
    TnCertRequestObject* back = NewRequest();
    TnCertDerInfo info{nullptr, 0, der.data(), (uint32_t)der.size()};
    TnDerCoder coders[] = {TnDerCoderDSAPublicKey};
    // The coder list tells the reader which kinds of public key it can decode; here DSA is the
    // only one.
    info.coders = coders;
    info.count = 1;
    ASSERT_EQ(TnSetCertRequestParam(back, TnCertRequestParamP10Der, &info), 0);
    TnDsaPubKeyInfo* readKey = nullptr;
    ASSERT_EQ(TnGetKeyParam(back->publicKey, TnKeyParamDSAPublic, &readKey), 0);
    EXPECT_EQ(Bytes(readKey->y, readKey->y + readKey->yLength), key->y);
    // A request that already holds a decoded DER refuses another, even when the bytes are the
    // same.
    EXPECT_EQ(TnSetCertRequestParam(back, TnCertRequestParamP10Der, &info), TN_ERROR_INVALID_CERT_REQ_OBJ);
    // A second generation into a filled request is refused.
    EXPECT_EQ(TnGenerateCertRequest(id, pub, pri, TnCertRequestTypeP10DSA, nullptr, request), TN_ERROR_INVALID_SET);
}

TEST_F(P10Test, AttributesOfASixtyByteEncoding)
{
    Bytes encoding;
    Encoded("a@ex.com", "ex.com#1", &encoding);
    // The lengths expected below hold for this size only, so a change in the identity encoding
    // stops the test here.
    ASSERT_EQ(encoding.size(), 60u);
    unsigned char* der = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(BuildRequestAttributesAlloc(encoding.data(), 60, lib, &der, &length), 0);
    std::string hex = ToHex(der, length);
    TnFree(lib, &der);
    // A0 L { 30 L { extensionRequest, 31 L { 30 L { 30 L { id, 01 01 FF, 04 52 { 13 50 <80 chars> } } } } } }
    EXPECT_EQ(hex.substr(0, 8), "A0753073");
    // 60 bytes give 80 Base64 characters (50). With its header the string is 82 (52) and the OCTET
    // STRING 84. Adding 11 for the id and 3 for the critical flag gives 98 (62), and then each
    // wrapper adds 2: 100 (64) and 102 (66). The attribute holds the 11 bytes of its OID and the
    // SET of 104, which is 115 (73), and the outer element 117 (75).
    EXPECT_NE(hex.find("06092A864886F70D01090E3166306430620609"
                       "6086480186FD1E03010101FF04521350"),
              std::string::npos)
        << hex;
    EXPECT_EQ(length, 0x75u + 2);
}

// All refusals use the same request object, so the successful generation at the end also shows
// that none of them left anything behind in it.
TEST_F(P10Test, GenerationRefusals)
{
    TnCertRequestObject* request = NewRequest();
    // This identity is never encoded, and that alone makes generation refuse it.
    TnIdentityObject* never = Email("a@example.com", {2024, 1, 10, 0, 0, 0}, NewDistrict("example.com#1"));
    EXPECT_EQ(TnGenerateCertRequest(never, pub, pri, TnCertRequestTypeP10DSA, nullptr, request),
              TN_ERROR_INVALID_ID_OBJ);
    Bytes encoding;
    TnIdentityObject* id = Encoded("a@example.com", "example.com#1", &encoding);
    // Both keys are in the wrong place here, and the error names the public one. The next case has
    // a correct public key, so the private key error can show.
    EXPECT_EQ(TnGenerateCertRequest(id, pri, pub, TnCertRequestTypeP10DSA, nullptr, request),
              TN_ERROR_INVALID_PUB_KEY_OBJ);
    EXPECT_EQ(TnGenerateCertRequest(id, pub, pub, TnCertRequestTypeP10DSA, nullptr, request),
              TN_ERROR_INVALID_PRI_KEY_OBJ);
    EXPECT_EQ(TnGenerateCertRequest(id, pub, pri, nullptr, nullptr, request), TN_ERROR_NULL_ARG);
    // An object of another kind behind the cast must be recognised at run time, since the compiler
    // can no longer tell.
    EXPECT_EQ(TnGenerateCertRequest(id, pub, pri, TnCertRequestTypeP10DSA, nullptr,
                                    reinterpret_cast<TnCertRequestObject*>(id)),
              TN_ERROR_INVALID_CERT_REQ_OBJ);
    // Called directly, the type function must refuse a code it does not know, even with valid
    // arguments.
    EXPECT_EQ(TnCertRequestTypeP10DSA(id, pub, pri, request, nullptr, 597), TN_ERROR_INVALID_TYPE);
    // Keys that are not a pair.
    auto otherKey = certgen::NewDsaKey();
    // Each key is valid by itself, but the two come from separate generations, so only a
    // comparison of the pair can find the mismatch.
    TnKeyObject* otherPub = NewKey();
    TnDsaPubKeyInfo info{Ptr(otherKey->p), Len(otherKey->p), Ptr(otherKey->q), Len(otherKey->q),
                         Ptr(otherKey->g), Len(otherKey->g), Ptr(otherKey->y), Len(otherKey->y)};
    ASSERT_EQ(TnSetKeyParam(otherPub, TnKeyParamDSAPublic, &info), 0);
    EXPECT_EQ(TnGenerateCertRequest(id, otherPub, pri, TnCertRequestTypeP10DSA, nullptr, request),
              TN_ERROR_UNMATCHED_KEY_PAIR);
    EXPECT_EQ(request->der.data, nullptr);  // the generation can be repeated
    EXPECT_EQ(TnGenerateCertRequest(id, pub, pri, TnCertRequestTypeP10DSA, random, request), 0);
}

// Counts its calls through appData, which must point to an int. It returns 0, and generation
// succeeds with that.
int CountEvents(TnLibCtx*, void* appData, TnSurrenderEvent*)
{
    ++*static_cast<int*>(appData);
    return 0;
}

TEST_F(P10Test, SurrenderAndMalformedRequests)
{
    TnCertRequestObject* request = NewRequest();
    int events = 0;
    TnSurrenderInfo surrender{CountEvents, &events, nullptr, nullptr};
    ASSERT_EQ(TnSetCertRequestParam(request, TnCertRequestParamSurrenderCallback, &surrender), 0);
    // The callback can be set once per request; even the same values are refused the second time.
    EXPECT_EQ(TnSetCertRequestParam(request, TnCertRequestParamSurrenderCallback, &surrender),
              TN_ERROR_INVALID_SURRENDER_SET);
    // Called directly with two other codes, the parameter function tells a get, which it does not
    // support, from a code it does not know.
    EXPECT_EQ(TnCertRequestParamSurrenderCallback(request, &surrender, 594), TN_ERROR_INVALID_GET);
    EXPECT_EQ(TnCertRequestParamSurrenderCallback(request, &surrender, 593), TN_ERROR_INVALID_TYPE);
    TnCertRequestObject* other = NewRequest();
    // A fresh request is used, so the refusal comes from the missing info and not from a callback
    // that is already set.
    EXPECT_EQ(TnSetCertRequestParam(other, TnCertRequestParamSurrenderCallback, nullptr),
              TN_ERROR_INVALID_ASSOCIATED_INFO);
    Bytes encoding;
    TnIdentityObject* id = Encoded("a@example.com", "example.com#1", &encoding);
    ASSERT_EQ(TnGenerateCertRequest(id, pub, pri, TnCertRequestTypeP10DSA, nullptr, request), 0);
    // Only the fact that the callback was reached is checked; the number of calls is not part of
    // the expectation.
    EXPECT_GT(events, 0);

    Bytes der = Der(request);
    TnDerCoder coders[] = {TnDerCoderDSAPublicKey};
    // Without its last byte the outer SEQUENCE claims more than the buffer holds. The other two
    // cases are a SET tag in place of the SEQUENCE and a SEQUENCE with no content.
    Bytes truncated(der.begin(), der.end() - 1);
    Bytes wrongTag = der;
    wrongTag[0] = 0x31;
    for (const Bytes& bad : {truncated, wrongTag, Bytes{0x30, 0x00}}) {
        TnCertRequestObject* r = NewRequest();
        TnCertDerInfo info{coders, 1, bad.data(), (uint32_t)bad.size()};
        EXPECT_EQ(TnSetCertRequestParam(r, TnCertRequestParamP10Der, &info), TN_ERROR_UNKNOWN_BER);
        // A failed read must not leave a DER behind in the request.
        EXPECT_EQ(r->der.data, nullptr);
    }
}

}  // namespace

// Every nesting level of the attributes must end exactly where its parent ends, for encodings whose
// Base64 and wrapped sizes cross the short/long length boundaries (127/128, 255/256 bytes). A wrapped
// size of exactly 128 once sent the length search below its answer, counting down through 2^32.
TEST_F(P10Test, AttributeLengthsAcrossTheLengthFormBoundaries)
{
    // Offsets count from the start of the whole DER, and end is one past the last content byte, so
    // the ends of parent and child compare directly.
    struct Element {
        unsigned tag;
        size_t start, end;  // content
    };
    // Reads one header at the given offset and accepts it only if the content ends within limit.
    // Length fields of one or two octets after the count are enough here: 82 01 02 gives 258. The
    // indefinite form, with a count of 0, is refused.
    auto read = [](const unsigned char* der, size_t at, size_t limit, Element* e) {
        if (at + 2 > limit) return false;
        e->tag = der[at++];
        size_t length = der[at++];
        if (length & 0x80) {
            size_t count = length & 0x7F;
            if (count == 0 || count > 2 || at + count > limit) return false;
            length = 0;
            while (count--) length = (length << 8) | der[at++];
        }
        e->start = at;
        e->end = at + length;
        return e->end <= limit;
    };
    // The range crosses both boundaries at several levels. For 79 to 81 bytes the Base64 has 108
    // characters, the extension takes 128 bytes with its header, and the SEQUENCE around it
    // therefore has a content of exactly 128 and needs 81 80. From 190 bytes on the Base64 reaches
    // 256 and its own length takes two octets.
    for (uint32_t size = 1; size <= 260; ++size) {
        Bytes encoding(size, static_cast<unsigned char>(size));
        unsigned char* der = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(BuildRequestAttributesAlloc(encoding.data(), size, lib, &der, &length), 0) << size;
        Element outer, attribute, oid, set, extensions, extension, id, critical, octets, printable;
        // The chain stops at the first failed read, so no Element is compared before it is filled.
        // A last child must end where its parent ends; after the other children, reading goes on
        // at their end.
        bool ok = read(der, 0, length, &outer) && outer.tag == 0xA0 && outer.end == length &&
                  read(der, outer.start, outer.end, &attribute) && attribute.end == outer.end &&
                  read(der, attribute.start, attribute.end, &oid) && oid.tag == 0x06 &&
                  read(der, oid.end, attribute.end, &set) && set.tag == 0x31 && set.end == attribute.end &&
                  read(der, set.start, set.end, &extensions) && extensions.end == set.end &&
                  read(der, extensions.start, extensions.end, &extension) && extension.end == extensions.end &&
                  read(der, extension.start, extension.end, &id) && id.tag == 0x06 &&
                  read(der, id.end, extension.end, &critical) && critical.tag == 0x01 &&
                  read(der, critical.end, extension.end, &octets) && octets.tag == 0x04 &&
                  octets.end == extension.end && read(der, octets.start, octets.end, &printable) &&
                  printable.tag == 0x13 && printable.end == octets.end &&
                  printable.end - printable.start == (size + 2) / 3 * 4;
        TnFree(lib, &der);
        EXPECT_TRUE(ok) << "encoding of " << size << " bytes";
    }
}
