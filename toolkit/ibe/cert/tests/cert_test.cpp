// Certificate objects over certificates made by OpenSSL: fields, the identity extension, key
// usage and basic constraints, key Params, the certificate-list search, validity, the DSA
// signature repair and malformed input.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>

#include "certgen.h"
#include "crypto/api/keyobj.h"
#include "ibe/cert/certobj.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/tests/idfixture.h"
#include "providers/time/tntime.h"
#include "tn/cert.h"
#include "tn/certvfy.h"
#include "tn/dercoders.h"
#include "tn/dsa.h"
#include "tn/key.h"
#include "tn/random.h"

namespace {

using certgen::NewDsaKey;

// Runs certificate objects, key Params and the helpers around them against certificates generated
// on the spot, comparing the results with the input profile or with OpenSSL's own reading. The
// fixture adds a random object to the inherited library context and collects the certificates and
// keys that tests create. Cert and PrivateKey register what they make, and a test that creates an
// object directly must push it into certs or keys itself. TearDown releases those objects before
// the inherited state they were created from.
class CertTest : public IdentityFixture {
protected:
    void SetUp() override
    {
        IdentityFixture::SetUp();
        ASSERT_EQ(TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &random), 0);
        // Calls that pass a null random object, such as the first TarnCheckDSAKeyAndCert below,
        // fall back to this one.
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamRandomObj, random), 0);
    }
    void TearDown() override
    {
        for (TnCertObject*& c : certs) TnDestroyCertObject(&c);
        for (TnKeyObject*& k : keys) TnDestroyKeyObject(&k);
        TnDestroyRandomObject(&random);
        IdentityFixture::TearDown();
    }
    // Loads DER into a new certificate object and checks the status against expected. The object
    // is returned and registered even when the set fails, so it is released either way.
    TnCertObject* Cert(const Bytes& der, int expected = 0)
    {
        TnCertObject* c = nullptr;
        EXPECT_EQ(TnCreateCertObject(lib, TnCertImplMpCtx, mp, &c), 0);
        certs.push_back(c);
        TnDerCoder coders[] = {TnDerCoderDSAPublicKey};
        TnCertDerInfo info{coders, 1, der.data(), (uint32_t)der.size()};
        EXPECT_EQ(TnSetCertParam(c, TnCertParamX509Der, &info), expected);
        return c;
    }
    TnKeyObject* PrivateKey(const certgen::Key& k)
    {
        TnKeyObject* key = nullptr;
        EXPECT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, mp, &key), 0);
        keys.push_back(key);
        // The order is p, q, g, y, x, each with its length. The casts are needed because the
        // structure holds non-const pointers.
        TnDsaPriKeyInfo info{const_cast<unsigned char*>(k.p.data()), (uint32_t)k.p.size(),
                             const_cast<unsigned char*>(k.q.data()), (uint32_t)k.q.size(),
                             const_cast<unsigned char*>(k.g.data()), (uint32_t)k.g.size(),
                             const_cast<unsigned char*>(k.y.data()), (uint32_t)k.y.size(),
                             const_cast<unsigned char*>(k.x.data()), (uint32_t)k.x.size()};
        EXPECT_EQ(TnSetKeyParam(key, TnKeyParamDSAPrivate, &info), 0);
        return key;
    }
    // The encoded identity of alice in district example.com#12. Tests put it into the certificate
    // extension and can then compare it byte for byte with what the getter returns.
    Bytes AliceEncoding()
    {
        TnDistrictObject* d = NewDistrict("example.com#12");
        return Encode(Email("alice@example.com", {2024, 1, 10, 12, 0, 0}, d), TN_IDENTITY_ENCODING_V2);
    }
    TnRandomObject* random = nullptr;
    std::vector<TnCertObject*> certs;
    std::vector<TnKeyObject*> keys;
};

// Reads each field of an ordinary user certificate back and compares it with the profile. No
// common name is set here, so the expected address is the profile's default.
TEST_F(CertTest, UserCertificateFields)
{
    auto key = NewDsaKey();
    certgen::CertProfile profile;
    profile.keyUsage = "critical,digitalSignature,nonRepudiation";
    profile.identityEncoding = AliceEncoding();
    profile.issuerName = "example.com#12:S";
    TnCertObject* c = Cert(certgen::MakeCert(profile, *key, *key));
    TnCertText* cn = nullptr;
    ASSERT_EQ(TnGetCertParam(c, TnCertParamSubjectCommonName, &cn), 0);
    EXPECT_STREQ(cn->text, "alice@example.com");
    TnItem* id = nullptr;
    ASSERT_EQ(TnGetCertParam(c, TnCertParamSubjectEncodedID, &id), 0);
    EXPECT_EQ(Bytes(id->data, id->data + id->len), profile.identityEncoding);
    TnCertText* district = nullptr;
    ASSERT_EQ(TnGetCertParam(c, TnCertParamDistrictName, &district), 0);
    EXPECT_STREQ(district->text, "example.com#12");
    // Counts the characters without the closing NUL.
    EXPECT_EQ(district->length, 14u);
    TnCertBasicUsage* usage = nullptr;
    ASSERT_EQ(TnGetCertParam(c, TnCertParamBasicUsage, &usage), 0);
    EXPECT_EQ(usage->keyUsage, TN_CERT_USAGE_DIGITAL_SIGNATURE | TN_CERT_USAGE_NON_REPUDIATION);
    EXPECT_EQ(usage->ca, 0u);
    // The public key is the subject's.
    TnDsaPubKeyInfo* pub = nullptr;
    ASSERT_EQ(TnGetKeyParam(c->publicKey, TnKeyParamDSAPublic, &pub), 0);
    EXPECT_EQ(Bytes(pub->y, pub->y + pub->yLength), key->y);
    TnItem* der = nullptr;
    ASSERT_EQ(TnGetCertParam(c, TnCertParamX509DerData, &der), 0);
    // Clones carry the same DER.
    TnCertObject* copy = nullptr;
    ASSERT_EQ(TnCloneObject(c, &copy), 0);
    // Registered by hand because TnCloneObject bypasses the Cert helper.
    certs.push_back(copy);
    EXPECT_EQ(copy->der.len, der->len);
    ASSERT_EQ(TnGetCertParam(copy, TnCertParamSubjectCommonName, &cn), 0);
    EXPECT_STREQ(cn->text, "alice@example.com");
    // A second DER is refused.
    TnCertDerInfo again{nullptr, 0, der->data, der->len};
    // The coder list is empty too, but the check for an already loaded certificate comes first and
    // decides the error.
    EXPECT_EQ(TnSetCertParam(c, TnCertParamX509Der, &again), TN_ERROR_INVALID_CERT_OBJ);
}

// Covers certificates whose extensions are absent, longer than the getter accepts, or unusual in
// content.
TEST_F(CertTest, MissingAndUnusualExtensions)
{
    auto key = NewDsaKey();
    certgen::CertProfile plain;
    TnCertObject* c = Cert(certgen::MakeCert(plain, *key, *key));
    TnItem* id = nullptr;
    EXPECT_EQ(TnGetCertParam(c, TnCertParamSubjectEncodedID, &id), TN_ERROR_GET_INFO_UNAVAILABLE);
    uint32_t length = 0;
    // The helper reports a missing entry, which the getter above has translated into
    // TN_ERROR_GET_INFO_UNAVAILABLE.
    EXPECT_EQ(TarnGetEncodedIdFromCert(c, nullptr, 0, &length), TN_ERROR_ENTRY_NOT_FOUND);
    TnCertBasicUsage* usage = nullptr;
    EXPECT_EQ(TnGetCertParam(c, TnCertParamBasicUsage, &usage), TN_ERROR_GET_INFO_UNAVAILABLE);

    certgen::CertProfile twoBytes;
    // decipherOnly lies in the second usage byte. That makes the value too long for
    // TnCertParamBasicUsage, while TarnReadKeyUsage still reads both bits.
    twoBytes.keyUsage = "digitalSignature,decipherOnly";
    TnCertObject* wide = Cert(certgen::MakeCert(twoBytes, *key, *key));
    EXPECT_EQ(TnGetCertParam(wide, TnCertParamBasicUsage, &usage), TN_ERROR_GET_INFO_UNAVAILABLE);
    uint32_t bits = 0;
    int present = 0;
    ASSERT_EQ(TarnReadKeyUsage(wide->decoded, &bits, &present), 0);
    EXPECT_EQ(bits, TN_CERT_USAGE_DIGITAL_SIGNATURE | TN_CERT_USAGE_DECIPHER_ONLY);

    // basicConstraints is read field by field: pathLen alone is no CA.
    struct Case {
        // A row gives the extension either as OpenSSL configuration text or as raw DER. 30 03 02
        // 01 00 is a SEQUENCE with just the integer 0, so the path length is 0 and ca stays 0; 30
        // 00 is empty and leaves both at their defaults.
        std::string text;
        Bytes raw;
        uint32_t ca, pathLength;
    } cases[] = {
        {"critical,CA:TRUE,pathlen:1", {}, 1, 1},
        {"critical,CA:TRUE", {}, 1, TN_CERT_PATH_LENGTH_NONE},
        {"critical,CA:FALSE", {}, 0, TN_CERT_PATH_LENGTH_NONE},
        {"", Hex("30030201 00"), 0, 0},
        {"", Hex("3000"), 0, TN_CERT_PATH_LENGTH_NONE},
    };
    for (const Case& k : cases) {
        certgen::CertProfile profile;
        profile.keyUsage = "keyCertSign";
        profile.basicConstraints = k.text;
        profile.basicConstraintsRaw = k.raw;
        TnCertObject* ca = Cert(certgen::MakeCert(profile, *key, *key));
        ASSERT_EQ(TnGetCertParam(ca, TnCertParamBasicUsage, &usage), 0) << k.text;
        EXPECT_EQ(usage->keyUsage, TN_CERT_USAGE_KEY_CERT_SIGN);
        // The message prints text and raw bytes together, because the text is empty in the raw
        // rows.
        EXPECT_EQ(usage->ca, k.ca) << k.text << ToHex(k.raw);
        EXPECT_EQ(usage->pathLength, k.pathLength) << k.text << ToHex(k.raw);
    }
    certgen::CertProfile broken;
    broken.keyUsage = "keyCertSign";
    // The SEQUENCE announces three content bytes and has two. The error comes through as
    // TN_ERROR_INVALID_ENCODING, unlike a bad keyUsage, which the getter reports as unavailable.
    broken.basicConstraintsRaw = Hex("3003 0101");
    TnCertObject* bad = Cert(certgen::MakeCert(broken, *key, *key));
    EXPECT_EQ(TnGetCertParam(bad, TnCertParamBasicUsage, &usage), TN_ERROR_INVALID_ENCODING);
}

// OpenSSL's reading of a certificate's keyUsage in the 16-bit form, -1 when it finds the
// extension malformed.
int OpenSslKeyUsage(const Bytes& der)
{
    // d2i_X509 moves the pointer it is given, so it works on a local copy.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // A value of its own, so that an unreadable certificate is not mistaken for a refused
    // extension.
    if (!x) return -2;
    const uint32_t bits = X509_get_key_usage(x);
    const bool invalid = (X509_get_extension_flags(x) & EXFLAG_INVALID) != 0;
    X509_free(x);
    // OpenSSL keeps the first usage byte in the low eight bits, and the toolkit keeps it in the
    // high ones, so the two are swapped. For the value 03 03 07 00 80 OpenSSL has 0x8000 and this
    // returns 0x0080.
    return invalid ? -1 : static_cast<int>((bits & 0xFF) << 8 | (bits >> 8 & 0xFF));
}

// keyUsage BIT STRINGs read by both readers and by OpenSSL. The unused bits of the last byte are
// padding, zero under DER: OpenSSL masks them off, the toolkit refuses them, and neither reads
// them as usage (07 84 is digitalSignature with padding bits set, not keyCertSign as well).
TEST_F(CertTest, KeyUsagePaddingBitsAreNoUsage)
{
    // Equal to the -1 of OpenSslKeyUsage, so one constant serves all three columns.
    constexpr int kRefused = -1;
    struct Case {
        // A complete BIT STRING in hex: tag 03, length, count of unused bits, usage bytes. In
        // 03020784 seven bits are unused, so only the top bit of 84 is usage and the 04 bit is
        // padding that should be zero. In 0303078000 the padding is zero but there are two usage
        // bytes, so only the one-byte getter refuses it.
        const char* value;
        int read;     // TarnReadKeyUsage
        int basic;    // TnCertParamBasicUsage (one usage byte only)
        int openssl;  // X509_get_key_usage
    } cases[] = {
        {"03020780", 0x8000, 0x8000, 0x8000},
        {"03020784", kRefused, kRefused, 0x8000},
        {"03020186", 0x8600, 0x8600, 0x8600},
        {"03020187", kRefused, kRefused, 0x8600},
        {"03020006", 0x0600, 0x0600, 0x0600},
        {"03020880", kRefused, kRefused, kRefused},
        {"0302FF80", kRefused, kRefused, kRefused},
        {"0303078000", 0x8000, kRefused, 0x8000},
        {"0303070080", 0x0080, kRefused, 0x0080},
        {"0303078081", kRefused, kRefused, 0x8080},
        {"030100", kRefused, kRefused, kRefused},
        {"030107", kRefused, kRefused, kRefused},
        {"030400800000", kRefused, kRefused, 0x8000},
        // Eight unused bits: more than a byte holds, though every padding bit is zero.
        {"0303088000", kRefused, kRefused, kRefused},
    };
    // Each certificate is signed with the same key, since the rows differ in nothing but the
    // extension.
    auto key = NewDsaKey();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        certgen::CertProfile profile;
        // The raw field puts the bytes in as they stand, including forms that an encoder would not
        // produce.
        profile.keyUsageRaw = Hex(c.value);
        const Bytes der = certgen::MakeCert(profile, *key, *key);
        // Loading is expected to succeed even for the malformed rows: a bad keyUsage shows up when
        // it is read, not when the certificate is set.
        TnCertObject* cert = Cert(der);
        uint32_t bits = 0;
        int present = 0;
        const int status = TarnReadKeyUsage(cert->decoded, &bits, &present);
        // Turns a failed read into kRefused so that status and value can be checked against one
        // table entry.
        EXPECT_EQ(status == 0 ? int(bits) : kRefused, c.read);
        EXPECT_EQ(present, status == 0 ? 1 : 0);
        EXPECT_EQ(status, c.read == kRefused ? TN_ERROR_INVALID_ENCODING : 0);
        TnCertBasicUsage* usage = nullptr;
        const int basic = TnGetCertParam(cert, TnCertParamBasicUsage, &usage);
        EXPECT_EQ(basic == 0 ? int(usage->keyUsage) : kRefused, c.basic);
        if (basic != 0) {
            // The getter gives the same answer for a malformed value and for one that is well
            // formed but two bytes long.
            EXPECT_EQ(basic, TN_ERROR_GET_INFO_UNAVAILABLE);
        }
        EXPECT_EQ(OpenSslKeyUsage(der), c.openssl);
        // Whatever the toolkit reads, OpenSSL reads alike.
        if (c.read != kRefused) {
            EXPECT_EQ(c.read, c.openssl);
        }
    }
}

// Attaches certificates to private keys, tests whether they belong together, and makes a key from
// a certificate.
TEST_F(CertTest, KeyParamsAndPartnerCertificates)
{
    auto key = NewDsaKey();
    auto other = NewDsaKey();
    certgen::CertProfile profile;
    profile.keyUsage = "digitalSignature";
    Bytes der = certgen::MakeCert(profile, *key, *key);
    TnCertObject* c = Cert(der);
    TnKeyObject* pri = PrivateKey(*key);
    TnCertObject* partner = nullptr;
    EXPECT_EQ(TnGetKeyParam(pri, TnKeyParamPartnerCert, &partner), TN_ERROR_GET_INFO_UNAVAILABLE);
    ASSERT_EQ(TnSetKeyParam(pri, TnKeyParamPartnerCert, c), 0);
    ASSERT_EQ(TnGetKeyParam(pri, TnKeyParamPartnerCert, &partner), 0);
    // The key holds a clone: a different object with the same DER, as the next line checks.
    EXPECT_NE(partner, c);
    EXPECT_EQ(Bytes(partner->der.data, partner->der.data + partner->der.len), der);
    EXPECT_EQ(TnSetKeyParam(pri, TnKeyParamPartnerCert, c), 0);  // the same certificate again
    // A new serial changes the DER while the key stays the same. The refusal shows that
    // certificates are compared by their bytes and not by their key.
    profile.serial = 2;
    TnCertObject* second = Cert(certgen::MakeCert(profile, *key, *key));
    EXPECT_EQ(TnSetKeyParam(pri, TnKeyParamPartnerCert, second), TN_ERROR_INVALID_SET);

    // Another key's certificate does not belong to this private key.
    TnKeyObject* otherPri = PrivateKey(*other);
    // The key types agree, so this gets as far as the pair test, which finds the mismatch.
    EXPECT_EQ(TnSetKeyParam(otherPri, TnKeyParamPartnerCert, c), TN_ERROR_UNMATCHED_KEY_PAIR);
    // Passes a key object where a certificate belongs, which the kind check catches.
    EXPECT_EQ(TnSetKeyParam(otherPri, TnKeyParamPartnerCert, pri), TN_ERROR_INVALID_ASSOCIATED_INFO);
    // A certificate's own public key cannot take a partner certificate.
    EXPECT_EQ(TnSetKeyParam(c->publicKey, TnKeyParamPartnerCert, c), TN_ERROR_INVALID_SET);
    // Starts at a value the function does not return, so the check below proves that it was
    // written.
    int result = 5;
    ASSERT_EQ(TarnCheckDSAKeyAndCert(pri, c, nullptr, &result), 0);
    EXPECT_EQ(result, 0);
    // The call succeeds although the keys do not match; the mismatch appears only in result.
    ASSERT_EQ(TarnCheckDSAKeyAndCert(otherPri, c, random, &result), 0);
    EXPECT_EQ(result, -1);

    // A key made from the certificate.
    TnKeyObject* fromCert = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, mp, &fromCert), 0);
    keys.push_back(fromCert);
    TnDerCoder coders[] = {TnDerCoderDSAPublicKey};
    TnCertDerInfo info{coders, 1, der.data(), (uint32_t)der.size()};
    TnCertDerInfo noCoders{nullptr, 0, der.data(), (uint32_t)der.size()};
    // The refused set leaves the key empty, which is why the same object can be filled on the next
    // line.
    EXPECT_EQ(TnSetKeyParam(fromCert, TnKeyParamX509Cert, &noCoders), TN_ERROR_INVALID_ASSOCIATED_INFO);
    ASSERT_EQ(TnSetKeyParam(fromCert, TnKeyParamX509Cert, &info), 0);
    TnDsaPubKeyInfo* pub = nullptr;
    ASSERT_EQ(TnGetKeyParam(fromCert, TnKeyParamDSAPublic, &pub), 0);
    EXPECT_EQ(Bytes(pub->y, pub->y + pub->yLength), key->y);
    // The key now has a type, so a second certificate is refused even though it is the same one.
    EXPECT_EQ(TnSetKeyParam(fromCert, TnKeyParamX509Cert, &info), TN_ERROR_INVALID_SET);
    void* out = nullptr;
    EXPECT_EQ(TnGetKeyParam(fromCert, TnKeyParamX509Cert, &out), TN_ERROR_INVALID_GET);
}

// Checks that a certificate marked as fixed gives up none of its derived fields and accepts no new
// DER.
TEST_F(CertTest, FixedCertificatesAnswerNothing)
{
    auto key = NewDsaKey();
    certgen::CertProfile profile;
    profile.keyUsage = "digitalSignature";
    TnCertObject* c = Cert(certgen::MakeCert(profile, *key, *key));
    // Sets the flag directly in the header, after loading, so the DER and the decoded form are
    // present and the flag alone causes the refusals.
    c->header.typeWord |= TARN_OBJECT_FIXED;
    TnCertText* cn = nullptr;
    EXPECT_EQ(TnGetCertParam(c, TnCertParamSubjectCommonName, &cn), TN_ERROR_GET_INFO_UNAVAILABLE);
    TnCertBasicUsage* usage = nullptr;
    EXPECT_EQ(TnGetCertParam(c, TnCertParamBasicUsage, &usage), TN_ERROR_GET_INFO_UNAVAILABLE);
    TnCertDerInfo info{nullptr, 0, c->der.data, c->der.len};
    // TnCertParamX509Der would answer TN_ERROR_INVALID_CERT_OBJ for a loaded certificate, so this
    // error shows that the refusal comes before that function is reached.
    EXPECT_EQ(TnSetCertParam(c, TnCertParamX509Der, &info), TN_ERROR_INVALID_SET);
}

// Damages a good certificate in one place at a time and checks that the object stays empty, then
// goes through the other reasons for which loading can fail.
TEST_F(CertTest, MalformedCertificates)
{
    auto key = NewDsaKey();
    certgen::CertProfile profile;
    profile.keyUsage = "digitalSignature";
    Bytes good = certgen::MakeCert(profile, *key, *key);
    auto with = [&](size_t at, unsigned char value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    // Offsets in the certificate: 0 outer tag, 4 TBS tag, then [0] version at 8.
    ASSERT_EQ(good[0], 0x30);
    // The TBS part starts at 4 because the outer header is 30 82 and two length bytes. The fixed
    // offsets used below depend on this, so these assertions stop the test if the layout differs.
    ASSERT_EQ(good[4], 0x30);
    ASSERT_EQ(good[8], 0xA0);
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes oversized = good;
    // Byte 2 is the high half of the outer length, so the certificate now claims at least 65280
    // content bytes.
    oversized[2] = 0xFF;
    Bytes serialAt = good;
    // The serial follows the version: A0 03 02 01 02, then 02 01 <serial>.
    ASSERT_EQ(good[13], 0x02);
    // Byte 15 is the single serial byte. 0x81 has its top bit set, which makes the INTEGER
    // negative.
    Bytes negative = with(15, 0x81);
    const Bytes cases[] = {truncated,      trailing, oversized,         with(0, 0x31), with(4, 0x31),
                           with(13, 0x04), negative, Bytes{0x30, 0x00}, Bytes{}};
    for (const Bytes& der : cases) {
        TnCertObject* c = nullptr;
        ASSERT_EQ(TnCreateCertObject(lib, TnCertImplMpCtx, mp, &c), 0);
        certs.push_back(c);
        TnDerCoder coders[] = {TnDerCoderDSAPublicKey};
        // The empty case passes a null pointer, so it fails the argument check and not the
        // decoder, hence the separate status expected below.
        TnCertDerInfo info{coders, 1, der.empty() ? nullptr : der.data(), (uint32_t)der.size()};
        int status = TnSetCertParam(c, TnCertParamX509Der, &info);
        EXPECT_EQ(status, der.empty() ? TN_ERROR_INVALID_ASSOCIATED_INFO : TN_ERROR_UNKNOWN_BER)
            << ToHex(der).substr(0, 40);
        // A failed set must leave neither DER nor key behind.
        EXPECT_EQ(c->der.data, nullptr);
        EXPECT_EQ(c->publicKey, nullptr);
    }
    // A key the coders do not know: the object stays settable.
    TnCertObject* c = nullptr;
    ASSERT_EQ(TnCreateCertObject(lib, TnCertImplMpCtx, mp, &c), 0);
    certs.push_back(c);
    // The certificate itself decodes, but the SHA-1 coder cannot read its DSA key. The same object
    // then accepts the DER with the right coder, so the failure left nothing in the way.
    TnDerCoder wrong[] = {TnDerCoderSHA1};
    TnCertDerInfo info{wrong, 1, good.data(), (uint32_t)good.size()};
    EXPECT_NE(TnSetCertParam(c, TnCertParamX509Der, &info), 0);
    TnDerCoder right[] = {TnDerCoderDSAPublicKey};
    info.coders = right;
    EXPECT_EQ(TnSetCertParam(c, TnCertParamX509Der, &info), 0);
    TnCertObject* noMp = nullptr;
    // Created without an implementation, so the object has no mpCtx in which to build the public
    // key.
    ASSERT_EQ(TnCreateCertObject(lib, nullptr, nullptr, &noMp), 0);
    certs.push_back(noMp);
    EXPECT_EQ(TnSetCertParam(noMp, TnCertParamX509Der, &info), TN_ERROR_INVALID_CERT_OBJ);
    TnCertObject* noCoders = nullptr;
    ASSERT_EQ(TnCreateCertObject(lib, TnCertImplMpCtx, mp, &noCoders), 0);
    certs.push_back(noCoders);
    TnCertDerInfo none{nullptr, 0, good.data(), (uint32_t)good.size()};
    // Neither the caller nor the library context supplies a coder here.
    EXPECT_EQ(TnSetCertParam(noCoders, TnCertParamX509Der, &none), TN_ERROR_NO_DER_CODERS);
    TnCertObject* copy = nullptr;
    // The set above failed, so the object is still empty and there is nothing to clone.
    EXPECT_EQ(TnCloneObject(noCoders, &copy), TN_ERROR_NOT_CLONABLE);
}

// Covers three helpers in turn: the certificate-list search, the validity reader and the repair of
// DSA signatures whose length byte is wrong.
TEST_F(CertTest, SearchValidityAndSignatureRepair)
{
    auto key = NewDsaKey();
    certgen::CertProfile a, b;
    a.commonName = "a@example.com";
    a.issuerName = "root";
    a.serial = 0x1234;
    b.commonName = "b@example.com";
    b.issuerName = "root";
    // Chosen for its top bit: as a positive INTEGER 0x80 is stored as 00 80, and the search below
    // has to be given that two-byte form.
    b.serial = 0x80;
    TnCertObject* ca = Cert(certgen::MakeCert(a, *key, *key));
    TnCertObject* cb = Cert(certgen::MakeCert(b, *key, *key));
    TnCertObject* list[] = {ca, cb};
    TnCertList certList{2, list};
    const Asn1Encoded* issuer = cb->decoded->innerCert->issuer;
    const unsigned char serial[] = {0x00, 0x80};
    uint32_t start = 1;
    TnCertObject* found = nullptr;
    // Both certificates share the issuer, so the serial decides. The expected match is at index 1.
    ASSERT_EQ(TarnFindCertByReference(lib, 2, issuer->data, issuer->length, serial, 2, &start, &certList, &found), 0);
    EXPECT_EQ(found, cb);
    start = 5;  // mode 2 ignores the start index
    const unsigned char serialA[] = {0x12, 0x34};
    ASSERT_EQ(TarnFindCertByReference(lib, 2, issuer->data, issuer->length, serialA, 2, &start, &certList, &found), 0);
    EXPECT_EQ(found, ca);
    const Asn1Encoded* subject = ca->decoded->innerCert->subject;
    // Mode 1 searches by subject and respects the start index: ca is at index 0, so a search from
    // 1 misses it and a search from 0 finds it.
    start = 1;
    EXPECT_EQ(TarnFindCertByReference(lib, 1, subject->data, subject->length, nullptr, 0, &start, &certList, &found),
              TN_ERROR_ENTRY_NOT_FOUND);
    start = 0;
    ASSERT_EQ(TarnFindCertByReference(lib, 1, subject->data, subject->length, nullptr, 0, &start, &certList, &found),
              0);
    EXPECT_EQ(found, ca);
    // Without a list the search reports that nothing was found, the same status as a search that
    // misses.
    EXPECT_EQ(TarnFindCertByReference(lib, 1, subject->data, subject->length, nullptr, 0, &start, nullptr, &found),
              TN_ERROR_ENTRY_NOT_FOUND);

    const Asn1Encoded* validity = ca->decoded->innerCert->validity;
    TnTime notBefore{}, notAfter{};
    ASSERT_EQ(TarnReadX509Validity(lib, validity->data, validity->length, &notBefore, &notAfter), 0);
    EXPECT_GT(TarnCompareTnTime(lib, &notAfter, 0, &notBefore, 0), 0);
    // A UTCTime of 13 characters and a GeneralizedTime of 15, each with a two-byte header, make 15
    // + 17 = 32 = 0x20 content bytes. The two-digit year 08 must be read as 2008.
    Bytes gen = Hex("3020 170D3038303130313030303030305A 180F32303530303130313030303030305A");
    ASSERT_EQ(TarnReadX509Validity(lib, gen.data(), (uint32_t)gen.size(), &notBefore, &notAfter), 0);
    EXPECT_EQ(notBefore.year, 2008);
    EXPECT_EQ(notAfter.year, 2050);
    // A correct SEQUENCE holding just one time; both are required.
    Bytes one = Hex("300F 170D3038303130313030303030305A");
    EXPECT_EQ(TarnReadX509Validity(lib, one.data(), (uint32_t)one.size(), &notBefore, &notAfter),
              TN_ERROR_INVALID_INPUT);
    // The first time has tag 04 in place of 17, with the same length and characters.
    Bytes wrongTag = Hex("3020 040D3038303130313030303030305A 180F32303530303130313030303030305A");
    EXPECT_EQ(TarnReadX509Validity(lib, wrongTag.data(), (uint32_t)wrongTag.size(), &notBefore, &notAfter),
              TN_ERROR_INVALID_INPUT);
    // Leaves out the last byte, so the outer length no longer fits the input.
    EXPECT_EQ(TarnReadX509Validity(lib, gen.data(), (uint32_t)gen.size() + 0 - 1, &notBefore, &notAfter),
              TN_ERROR_INVALID_INPUT);

    // The length byte 0x2D is 45, the size of the whole signature, where 43 content bytes follow.
    // The repair keeps the bytes and appends two zeros, so that 2 + 45 = 47 agrees with the length
    // given.
    Bytes sig(45, 0x11);
    sig[0] = 0x30;
    sig[1] = 0x2D;
    unsigned char* fixed = nullptr;
    uint32_t fixedLength = 0;
    ASSERT_EQ(TarnFixDSASignatureBitStringAlloc(lib, sig.data(), 45, &fixed, &fixedLength), 0);
    EXPECT_EQ(fixedLength, 47u);
    EXPECT_EQ(std::memcmp(fixed, sig.data(), 45), 0);
    EXPECT_EQ(fixed[45], 0);
    EXPECT_EQ(fixed[46], 0);
    TnFree(lib, &fixed);
    // 0x17 announces 23 content bytes, 25 in all, but 20 are passed in. A gap of five is not
    // repaired.
    sig[1] = 0x17;
    EXPECT_EQ(TarnFixDSASignatureBitStringAlloc(lib, sig.data(), 20, &fixed, &fixedLength), TN_ERROR_INVALID_INPUT);
    sig[1] = 0x2B;  // declares 45 bytes but 47 are given
    Bytes longer(47, 0x11);
    longer[0] = 0x30;
    longer[1] = 0x2B;
    EXPECT_EQ(TarnFixDSASignatureBitStringAlloc(lib, longer.data(), 47, &fixed, &fixedLength), TN_ERROR_INVALID_INPUT);
    // The length byte now fits the 45 bytes passed, but 0x31 is the tag of a SET and not of a
    // SEQUENCE.
    longer[0] = 0x31;
    EXPECT_EQ(TarnFixDSASignatureBitStringAlloc(lib, longer.data(), 45, &fixed, &fixedLength), TN_ERROR_INVALID_INPUT);
}

// Follows a user certificate to its district as far as that works without parameters, then repeats
// the call with a certificate that has no identity extension.
TEST_F(CertTest, DistrictOfAUserCertificate)
{
    auto key = NewDsaKey();
    certgen::CertProfile profile;
    profile.identityEncoding = AliceEncoding();
    profile.issuerName = "example.com#12:S";
    TnCertObject* c = Cert(certgen::MakeCert(profile, *key, *key));
    // The decoder for e-mail identities, matching the kind of identity that AliceEncoding makes.
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    TnCertDistrictInfo record{};
    TnDistrictObject* district = nullptr;
    // Everything up to the parameters, which cannot be obtained without storage or transport.
    EXPECT_EQ(TarnDistrictObjectFromCert(lib, c, nullptr, nullptr, nullptr, decoders, 1, &record, &district),
              TN_ERROR_UNKNOWN_DISTRICT);
    EXPECT_EQ(district, nullptr);
    // The record is filled in although the call fails, so a caller can tell why it failed and for
    // which subject and issuer. The texts are compared by length and not as C strings.
    EXPECT_EQ(record.failureReason, (uint32_t)TN_VFY_FAIL_REASON_DIST_UNAVAILABLE);
    EXPECT_EQ(std::string(record.subjectCommonName, record.subjectCommonNameLength), "alice@example.com");
    EXPECT_EQ(std::string(record.subjectDomain, record.subjectDomainLength), "example.com");
    EXPECT_EQ(std::string(record.idCommonName, record.idCommonNameLength), "alice@example.com");
    EXPECT_EQ(std::string(record.issuerCommonName, record.issuerCommonNameLength), "example.com#12:S");

    certgen::CertProfile plain;
    TnCertObject* none = Cert(certgen::MakeCert(plain, *key, *key));
    // The status is the same as above, though here there is no encoded identity from which a
    // district could be taken.
    EXPECT_EQ(TarnDistrictObjectFromCert(lib, none, nullptr, nullptr, nullptr, decoders, 1, &record, &district),
              TN_ERROR_UNKNOWN_DISTRICT);
}

}  // namespace
