// The DER coders of the symmetric, digest and DSA algorithms: fixed identifiers byte for byte,
// round trips through the coder lists, and DSA keys exchanged with OpenSSL.
#include <cstring>

#include "crypto/algorithms/dsa/tests/dsa_fixture.h"
#include "crypto/api/keyobj.h"
#include "providers/der/source/dercoder.h"
#include "providers/der/tests/dertestutil.h"
#include "tn/dercoders.h"
#include "tn/symmetric.h"

namespace dsatest {
namespace {

using dsaref::FromHex;
using dsaref::ToHex;

// The left operand is taken by value, so it can be extended and returned while the caller's bytes
// stay unchanged.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The order matters: both AES-256 coders write the same OID, and the block cipher test relies on
// the padded one standing first.
TnDerCoder kAllCoders[] = {TnDerCoderAES128CBCPad, TnDerCoder3DESEDEwCBCPad, TnDerCoderSHA1,
                           TnDerCoderDSAwSHA1,     TnDerCoderDSAPublicKey,   TnDerCoderSHA256,
                           TnDerCoderAES256CBCPad, TnDerCoderAES256CBC,      TnDerCoderDSAPrivateKey};
constexpr uint32_t kAllCount = sizeof kAllCoders / sizeof kAllCoders[0];

// Helpers for running coders through the public calls. Those with a status pointer work in two
// ways: without it a failing call fails the test, with it the code is handed back for the test to
// check. Created algorithm objects are collected in ownedAlgs.
class CoderTest : public DsaTest {
protected:
    // Writes an object's (or a constant's) AlgorithmIdentifier through one coder.
    Bytes EncodeAlgId(TnDerCoder coder, void* object, int* status = nullptr)
    {
        uint32_t len = 0;
        // The null buffer makes this a sizing call, for which TN_ERROR_BUFFER_TOO_SMALL is the
        // good outcome. Any other code is treated as the final result and ends the helper with no
        // bytes.
        int rc = TnDerEncodeAlgId(lib, coder, object, nullptr, 0, &len);
        if (rc != TN_ERROR_BUFFER_TOO_SMALL) {
            if (status)
                *status = rc;
            else
                ADD_FAILURE() << "sizing call gave " << rc;
            return {};
        }
        Bytes out(len);
        rc = TnDerEncodeAlgId(lib, coder, object, out.data(), len, &len);
        if (status)
            *status = rc;
        else
            EXPECT_EQ(rc, 0);
        // The second call stores the length again, so the result is cut to what was really
        // written.
        out.resize(len);
        return out;
    }
    // The algorithm an AlgorithmIdentifier names, through the full coder list.
    TnAlgorithmObject* FromAlgId(const Bytes& der, int* status = nullptr)
    {
        TnBerInfo info{kAllCoders, kAllCount, der.data(), U(der)};
        TnAlgorithmObject* alg = nullptr;
        int rc = TnCreateAlgorithmObject(lib, TnAlgorithmImplAlgId, &info, &alg);
        if (status)
            *status = rc;
        else
            EXPECT_EQ(rc, 0) << ToHex(der);
        // Tests with bad identifiers expect no object, so null is not collected.
        if (alg) ownedAlgs.push_back(alg);
        return alg;
    }
    Bytes Digest(TnAlgorithmObject* alg, const Bytes& data)
    {
        // 64 bytes leave room for both digests used here, 20 for SHA-1 and 32 for SHA-256.
        unsigned char out[64];
        uint32_t len = 0;
        EXPECT_EQ(TnDigestInit(alg), 0);
        EXPECT_EQ(TnDigestFinal(alg, data.data(), U(data), out, sizeof out, &len), 0);
        return Bytes(out, out + len);
    }
    // A key's SubjectPublicKeyInfo or PrivateKeyInfo through its coder.
    Bytes EncodeKey(TnDerCoder coder, TnKeyObject* key, int* status = nullptr)
    {
        uint32_t len = 0;
        // The key travels in the info and the coder's object argument stays null, as encoding
        // requires. The info keeps a pointer to len, so both calls report their length there.
        TnDerCoderEncodeInfo info{lib, key, nullptr, 0, &len};
        int rc = coder(&info, nullptr, TN_DER_CODER_ENCODE);
        if (rc != TN_ERROR_BUFFER_TOO_SMALL) {
            if (status)
                *status = rc;
            else
                ADD_FAILURE() << "sizing call gave " << rc;
            return {};
        }
        Bytes out(len);
        // The same info is used again, now with a buffer of exactly the size reported.
        info.output = out.data();
        info.outputSize = len;
        rc = coder(&info, nullptr, TN_DER_CODER_ENCODE);
        if (status)
            *status = rc;
        else
            EXPECT_EQ(rc, 0);
        // Stricter than EncodeAlgId: the writing call must report the same length as the sizing
        // call.
        EXPECT_EQ(len, out.size());
        return out;
    }
    TnKeyObject* KeyFromDer(const Bytes& der, int* status = nullptr)
    {
        // The shared block-cipher coder body reads the object argument as a handle before it
        // looks at the input kind, so keys are offered to a list without block ciphers.
        static TnDerCoder keyCoders[] = {TnDerCoderSHA1, TnDerCoderDSAwSHA1, TnDerCoderDSAPublicKey, TnDerCoderSHA256,
                                         TnDerCoderDSAPrivateKey};
        TnKeyObject* key = NewKey();
        // The 5 is the number of entries in keyCoders and must follow any change to that list.
        TnBerInfo info{keyCoders, 5, der.data(), U(der)};
        int rc = TnSetKeyParam(key, TnKeyParamBer, &info);
        if (status)
            *status = rc;
        else
            EXPECT_EQ(rc, 0) << ToHex(der);
        // The key is returned even when reading failed, so a test can check that no values were
        // left in it.
        return key;
    }
    // Makes a CBC object with the given IV. With pad false the padding entry is null, and the data
    // encrypted later must then be whole blocks.
    TnAlgorithmObject* Cipher(TnImplFunction impl, bool pad, const Bytes& iv)
    {
        TnFeedbackInfo feedback{iv.data(), U(iv)};
        TnBlockCipherInfo info{nullptr, TnFeedbackCBC, &feedback, pad ? TnPaddingPkcs5 : nullptr, nullptr};
        TnAlgorithmObject* alg = nullptr;
        EXPECT_EQ(TnCreateAlgorithmObject(lib, impl, &info, &alg), 0);
        ownedAlgs.push_back(alg);
        return alg;
    }
    Bytes Encrypt(TnAlgorithmObject* alg, TnParamFunction keyParam, const Bytes& keyBytes, const Bytes& data)
    {
        TnKeyObject* key = NewKey();
        // A copy is made because TnItem is filled from a non-const pointer while keyBytes is
        // const.
        Bytes k = keyBytes;
        TnItem item{k.data(), U(k)};
        EXPECT_EQ(TnSetKeyParam(key, keyParam, &item), 0);
        EXPECT_EQ(TnEncryptInit(alg, key), 0);
        // The spare 32 bytes cover the padding: 37 bytes of input grow to 48 with AES and to 40
        // with triple DES, both below 69.
        Bytes out(data.size() + 32);
        uint32_t len = 0;
        EXPECT_EQ(TnEncryptFinal(alg, nullptr, data.data(), U(data), out.data(), U(out), &len), 0);
        out.resize(len);
        return out;
    }
};

// Checks the constants in both directions: the written bytes against literals, and decoding by
// whether the resulting object computes the right digest.
TEST_F(CoderTest, FixedIdentifiersAreWrittenByteForByteAndReadBack)
{
    struct Case {
        const char* what;
        TnDerCoder coder;
        const char* hex;
    } cases[] = {
        {"SHA-1", TnDerCoderSHA1, "3009 0605 2B0E03021A 0500"},
        {"SHA-256", TnDerCoderSHA256, "300D 0609 608648016503040201 0500"},
        {"DSA with SHA-1", TnDerCoderDSAwSHA1, "3009 0607 2A8648CE380403"},
    };
    for (const Case& c : cases) {
        uint32_t len = 0;
        // A sizing call must fail for want of a buffer and still deliver the length.
        EXPECT_EQ(TnDerEncodeAlgId(lib, c.coder, nullptr, nullptr, 0, &len), TN_ERROR_BUFFER_TOO_SMALL) << c.what;
        EXPECT_EQ(len, FromHex(c.hex).size()) << c.what;
        EXPECT_EQ(EncodeAlgId(c.coder, nullptr), FromHex(c.hex)) << c.what;
        int status = 0;
        // A constant identifier describes no object, so passing one, here an empty key, must be
        // refused already in the sizing call.
        EncodeAlgId(c.coder, NewKey(), &status);
        EXPECT_EQ(status, TN_ERROR_NON_NULL_ARG) << c.what;
    }
    // Decoded digests compute the FIPS 180-2 "abc" values; absent parameters are accepted too.
    Bytes abc{'a', 'b', 'c'};
    EXPECT_EQ(ToHex(Digest(FromAlgId(FromHex("3009 0605 2B0E03021A 0500")), abc)),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The same digest must come out without the trailing NULL; the outer length drops from 9 to 7
    // because those two bytes are gone.
    EXPECT_EQ(ToHex(Digest(FromAlgId(FromHex("3007 0605 2B0E03021A")), abc)),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(ToHex(Digest(FromAlgId(FromHex("300D 0609 608648016503040201 0500")), abc)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Both OIDs, the signature one ending in 03 and the key one ending in 01, must give an object that
// signs and verifies.
TEST_F(CoderTest, DsaIdentifiersMakeSignatureObjectsWithSha1Fixed)
{
    const dsaref::Key& key = SharedOpensslKey();
    TnKeyObject* pri = PrivateKeyFrom(key);
    TnKeyObject* pub = PublicKeyFrom(key);
    Bytes digest = dsaref::Sha1(Bytes{'m'});
    for (const char* hex : {"3009 0607 2A8648CE380403", "3009 0607 2A8648CE380401"}) {
        TnAlgorithmObject* alg = FromAlgId(FromHex(hex));
        ASSERT_NE(alg, nullptr);
        unsigned char sig[64];
        uint32_t len = 0;
        // The digest number given is ignored: the identifier fixed SHA-1.
        ASSERT_EQ(TnSign(alg, pri, nullptr, 256, digest.data(), 20, sig, sizeof sig, &len), 0) << hex;
        // The signature is checked by the reference code first and by the toolkit afterwards, so a
        // mistake shared by the toolkit's own sign and verify would still show.
        EXPECT_EQ(dsaref::Verify(key, digest, Bytes(sig, sig + len)), 1) << hex;
        // Starts at 0, so the 1 expected below has to come from the verify call.
        int result = 0;
        ASSERT_EQ(TnVerifySignature(alg, pub, nullptr, 5, digest.data(), 20, sig, len, &result), 0);
        EXPECT_EQ(result, 1);
    }
}

TEST_F(CoderTest, BlockCipherIdentifiersCarryTheIv)
{
    Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    Bytes iv8 = FromHex("0011223344556677");
    // 37 is a multiple of neither 8 nor 16, so each padded cipher really has to pad.
    Bytes data(37, 0x5A);
    // The expected identifiers are a SEQUENCE of the OID and the IV as an OCTET STRING. For AES
    // the outer length is 0x1D = 29: 2 + 9 for the OID and 2 + 16 for the IV. For triple DES it is
    // 0x14 = 20: 2 + 8 and 2 + 8.
    struct Case {
        const char* what;
        TnDerCoder coder;
        TnImplFunction impl;
        TnParamFunction keyParam;
        bool pad;
        Bytes iv;
        Bytes key;
        std::string expected;
    } cases[] = {
        {"AES-128-CBC", TnDerCoderAES128CBCPad, TnAlgorithmImplAES, TnKeyParamAES, true, iv, Bytes(16, 1),
         "301D0609608648016503040102 0410" + ToHex(iv)},
        {"AES-256-CBC padded", TnDerCoderAES256CBCPad, TnAlgorithmImplAES, TnKeyParamAES, true, iv, Bytes(32, 2),
         "301D060960864801650304012A 0410" + ToHex(iv)},
        {"AES-256-CBC", TnDerCoderAES256CBC, TnAlgorithmImplAES, TnKeyParamAES, false, iv, Bytes(32, 3),
         "301D060960864801650304012A 0410" + ToHex(iv)},
        {"triple-DES-EDE-CBC", TnDerCoder3DESEDEwCBCPad, TnAlgorithmImpl3DESEDE, TnKeyParamTripleDES, true, iv8,
         FromHex("0123456789abcdeffedcba987654321089abcdef01234567"), "3014 06082A864886F70D0307 0408" + ToHex(iv8)},
    };
    for (const Case& c : cases) {
        TnAlgorithmObject* alg = Cipher(c.impl, c.pad, c.iv);
        Bytes der = EncodeAlgId(c.coder, alg);
        // Both sides pass through ToHex, which removes differences in the spacing of the literals.
        EXPECT_EQ(ToHex(der), ToHex(FromHex(c.expected))) << c.what;
        // Without padding the input must be whole blocks, so that case uses 32 bytes, two AES
        // blocks.
        Bytes plain = c.pad ? data : Bytes(32, 0x5A);
        Bytes expected = Encrypt(alg, c.keyParam, c.key, plain);
        // The first coder of the list that knows the OID decodes it: the padded AES-256 one.
        TnAlgorithmObject* back = FromAlgId(der);
        ASSERT_NE(back, nullptr) << c.what;
        // The unpadded AES-256 case comes back as a padded object, whose output for 32 bytes would
        // be one block longer, so its ciphertext is not compared.
        if (c.coder != TnDerCoderAES256CBC) {
            EXPECT_EQ(Encrypt(back, c.keyParam, c.key, plain), expected) << c.what;
        }
    }
    // Each AES-256 coder takes only objects of its own padding.
    int status = 0;
    // The identifier says nothing about padding, so the encoder is the last place to notice a
    // mismatch. Written anyway, it could be read back as an object that pads differently.
    EncodeAlgId(TnDerCoderAES256CBCPad, Cipher(TnAlgorithmImplAES, false, iv), &status);
    EXPECT_EQ(status, TN_ERROR_INVALID_INPUT);
    EncodeAlgId(TnDerCoderAES256CBC, Cipher(TnAlgorithmImplAES, true, iv), &status);
    EXPECT_EQ(status, TN_ERROR_INVALID_INPUT);
}

// Looks up algorithm numbers through the full coder list, then checks that foreign, truncated and
// wrongly sized identifiers are refused.
TEST_F(CoderTest, MatchingOidsAndUnknownIdentifiers)
{
    const dsaref::Key& key = SharedOpensslKey();
    // The expected numbers are literals, so they also pin the constants: the SHA-1 coder reports
    // TN_DER_ALG_SHA1, which has to be 65. The appended Bytes(16) and Bytes(8) supply the IV that
    // the header announces; only the number is checked.
    struct Case {
        const char* what;
        Bytes ber;
        uint32_t algorithm;
    } cases[] = {
        {"AES-128-CBC", FromHex("301D0609608648016503040102 0410") + Bytes(16), 130},
        {"AES-256-CBC", FromHex("301D060960864801650304012A 0410") + Bytes(16), 138},
        {"triple DES", FromHex("3014 06082A864886F70D0307 0408") + Bytes(8), 118},
        {"SHA-1", FromHex("3009 0605 2B0E03021A 0500"), 65},
        {"SHA-256", FromHex("300D 0609 608648016503040201 0500"), 66},
        {"DSA with SHA-1", FromHex("3009 0607 2A8648CE380403"), 49},
        {"DSA public key", dsaref::EncodeDer(key, false), 0x8032},
        {"DSA private key", dsaref::EncodeDer(key, true), 0x8031},
    };
    for (const Case& c : cases) {
        uint32_t algorithm = 0, index = 0;
        EXPECT_EQ(TarnGetAlgorithmFromBer(lib, c.ber.data(), U(c.ber), kAllCoders, kAllCount, &algorithm, &index), 0)
            << c.what;
        EXPECT_EQ(algorithm, c.algorithm) << c.what;
    }
    // The key coders answer only for their own BER kind.
    const unsigned char dsaOid[7] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
    uint32_t algorithm = 0;
    // Public and private keys share this OID, so berKind has to separate them. The private coder
    // must refuse kind 3 and, after the change below, the public coder must refuse kind 5.
    TnDerCoderMatchInfo match{lib, dsaOid, 7, 3, &algorithm, nullptr, nullptr};
    EXPECT_EQ(TnDerCoderDSAPrivateKey(&match, nullptr, TN_DER_CODER_MATCH_OID), TN_ERROR_UNKNOWN_BER);
    match.berKind = 5;
    EXPECT_EQ(TnDerCoderDSAPublicKey(&match, nullptr, TN_DER_CODER_MATCH_OID), TN_ERROR_UNKNOWN_BER);

    // Unknown or malformed identifiers.
    int status = 0;
    // Well-formed, but no coder in the list has this OID, so the exact status can be demanded.
    EXPECT_EQ(FromAlgId(FromHex("300B 0609 608648016503040203 0500"), &status), nullptr);  // SHA-512
    EXPECT_EQ(status, TN_ERROR_UNKNOWN_BER);
    // The header announces 9 bytes and only 8 follow. Which error reports this is left open; it
    // just must not succeed.
    FromAlgId(FromHex("3009 0605 2B0E03021A 05"), &status);
    EXPECT_NE(status, 0);
    // The lengths are consistent here (2 + 9 + 2 + 6 = 19 = 0x13); the fault is the IV of 6 bytes
    // where AES needs 16.
    FromAlgId(FromHex("3013 0609 608648016503040102 0406 000102030405"), &status);  // a short IV
    EXPECT_NE(status, 0);
}

// Covers both directions: toolkit encodings are compared with OpenSSL's and read by its command
// line program, then OpenSSL encodings are read by the toolkit.
TEST_F(CoderTest, DsaKeysMatchOpensslByteForByte)
{
    const dsaref::Key& key = SharedOpensslKey();
    TnKeyObject* pub = PublicKeyFrom(key);
    TnKeyObject* pri = PrivateKeyFrom(key);
    Bytes spki = EncodeKey(TnDerCoderDSAPublicKey, pub);
    Bytes pkcs8 = EncodeKey(TnDerCoderDSAPrivateKey, pri);
    EXPECT_EQ(ToHex(spki), ToHex(dsaref::EncodeDer(key, false)));
    EXPECT_EQ(ToHex(pkcs8), ToHex(dsaref::EncodeDer(key, true)));
    // The public key of a private key object.
    EXPECT_EQ(ToHex(EncodeKey(TnDerCoderDSAPublicKey, pri)), ToHex(spki));
    // Encoding the private key again after its public half shows that the public encoding left the
    // key object unchanged.
    EXPECT_EQ(ToHex(EncodeKey(TnDerCoderDSAPrivateKey, pri)), ToHex(pkcs8));

    // The openssl program reads both.
    dsaref::TempFile pubFile(spki), priFile(pkcs8);
    std::string out;
    EXPECT_EQ(::RunOpenssl({"pkey", "-pubin", "-inform", "DER", "-in", pubFile.path(), "-noout", "-text"}, &out), 0)
        << out;
    // The exit code alone is not enough: the printed text must also show the field that belongs to
    // this kind of key.
    EXPECT_NE(out.find("pub:"), std::string::npos) << out;
    EXPECT_EQ(::RunOpenssl({"pkey", "-inform", "DER", "-in", priFile.path(), "-noout", "-text"}, &out), 0) << out;
    EXPECT_NE(out.find("priv:"), std::string::npos) << out;

    // And the toolkit reads OpenSSL's.
    dsaref::Key fresh = dsaref::GenerateKeyWithParams(key.p, key.q, key.g);
    dsaref::Key readPub = Values(KeyFromDer(dsaref::EncodeDer(fresh, false)), false);
    EXPECT_EQ(readPub.y, fresh.y);
    EXPECT_EQ(readPub.p, fresh.p);
    TnKeyObject* readPri = KeyFromDer(dsaref::EncodeDer(fresh, true));
    dsaref::Key readPriValues = Values(readPri, true);
    EXPECT_EQ(readPriValues.x, fresh.x);
    EXPECT_EQ(readPriValues.y, fresh.y);  // computed from x
    // The key object records which coder read it; the function pointer is cast because derCoder is
    // compared as a void pointer.
    EXPECT_EQ(readPri->derCoder, reinterpret_cast<void*>(TnDerCoderDSAPrivateKey));
}

// Encodes a private key object as a public key and has the reference parser read the result as a
// SubjectPublicKeyInfo with the right y. The last check repeats the private encoding to show that
// the object still holds its private value.
TEST_F(CoderTest, APrivateKeyNeverLeaksIntoItsPublicEncoding)
{
    const dsaref::Key& key = SharedOpensslKey();
    TnKeyObject* pri = PrivateKeyFrom(key);
    Bytes pkcs8 = EncodeKey(TnDerCoderDSAPrivateKey, pri);
    Bytes spki = EncodeKey(TnDerCoderDSAPublicKey, pri);
    bool ok = false;
    dsaref::Key parsed = dsaref::ParseDer(spki, false, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(parsed.y, key.y);
    EXPECT_EQ(ToHex(EncodeKey(TnDerCoderDSAPrivateKey, pri)), ToHex(pkcs8));
}

// Builds the form of Asn1DsaPubAndParams by hand, with p, q and g beside y in the BIT STRING, and
// then three damaged keys that must be refused.
TEST_F(CoderTest, PublicKeyWithValuesInsideTheBitString)
{
    const dsaref::Key& key = SharedOpensslKey();
    // Makes a DER INTEGER from a non-empty unsigned value. A set top bit would make it negative,
    // so a zero byte goes in front; a 128-byte value then has 129 content bytes and starts 02 81
    // 81 00. A single length byte is written, so contents may be at most 255 bytes.
    auto integer = [](Bytes v) {
        if (v[0] & 0x80) v.insert(v.begin(), 0);
        Bytes out;
        out.push_back(0x02);
        if (v.size() > 127) out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(v.size()));
        out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    // Puts a tag and the shortest DER length before a body: one byte up to 127, 81 and one byte up
    // to 255, 82 and two bytes above that. A body of 300 bytes gets 82 01 2C. Bodies must stay
    // below 65536 bytes.
    auto wrap = [](uint8_t tag, const Bytes& body) {
        Bytes out;
        out.push_back(tag);
        if (body.size() > 255) {
            out.insert(out.end(), {0x82, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
        } else if (body.size() > 127) {
            out.insert(out.end(), {0x81, static_cast<uint8_t>(body.size())});
        } else {
            out.push_back(static_cast<uint8_t>(body.size()));
        }
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    Bytes values = integer(key.y) + integer(key.p) + integer(key.q) + integer(key.g);
    // The leading zero byte is the BIT STRING's count of unused bits, not part of the SEQUENCE.
    Bytes bits = Bytes{0x00} + wrap(0x30, values);
    // The AlgorithmIdentifier holds the OID alone, so p, q and g can only come from the BIT
    // STRING.
    Bytes spki = wrap(0x30, wrap(0x30, FromHex("0607 2A8648CE380401")) + wrap(0x03, bits));
    dsaref::Key read = Values(KeyFromDer(spki), false);
    EXPECT_EQ(read.y, key.y);
    EXPECT_EQ(read.q, key.q);
    EXPECT_EQ(read.g, Trim(key.g));

    // Broken forms: a negative y, an unknown key algorithm, parameters of two values only.
    Bytes negY = key.y;
    // With the top bit set and no zero byte in front, the INTEGER reads as negative. It is
    // assembled by hand because the integer helper would add that byte.
    negY[0] |= 0x80;
    Bytes negValue{0x02, 0x81, static_cast<uint8_t>(negY.size())};
    // DER wants the short length form up to 127 bytes, so the 81 form is replaced; otherwise the
    // length could be the reason for the refusal.
    if (negY.size() <= 127) negValue = Bytes{0x02, static_cast<uint8_t>(negY.size())};
    negValue.insert(negValue.end(), negY.begin(), negY.end());
    Bytes params = wrap(0x30, integer(key.p) + integer(key.q) + integer(key.g));
    Bytes dsaAlg = wrap(0x30, FromHex("0607 2A8648CE380401") + params);
    // Each case breaks one thing and keeps the rest well-formed: the first has complete
    // parameters, the second an intact BIT STRING, the third a valid y.
    struct Case {
        const char* what;
        Bytes der;
    } cases[] = {
        {"negative y", wrap(0x30, dsaAlg + wrap(0x03, Bytes{0x00} + negValue))},
        {"RSA key algorithm",
         wrap(0x30, wrap(0x30, FromHex("0609 2A864886F70D010101 0500")) + wrap(0x03, Bytes{0x00} + integer(key.y)))},
        {"parameters of two values",
         wrap(0x30, wrap(0x30, FromHex("0607 2A8648CE380401") + wrap(0x30, integer(key.p) + integer(key.q))) +
                        wrap(0x03, Bytes{0x00} + integer(key.y)))},
    };
    for (const Case& c : cases) {
        int status = 0;
        TnKeyObject* k = KeyFromDer(c.der, &status);
        EXPECT_EQ(status, TN_ERROR_UNKNOWN_BER) << c.what;
        TnDsaPubKeyInfo* info = nullptr;
        // After a refused encoding the key must not offer public values, not even those parsed
        // before the fault was found.
        EXPECT_NE(TnGetKeyParam(k, TnKeyParamDSAPublic, &info), 0) << c.what;
    }
}

// Checks which keys each coder claims and which errors come from keys that lack the needed values.
TEST_F(CoderTest, IsMineAndEncodingErrors)
{
    const dsaref::Key& key = SharedOpensslKey();
    TnKeyObject* pub = PublicKeyFrom(key);
    TnKeyObject* pri = PrivateKeyFrom(key);
    EXPECT_EQ(TnDerCoderDSAPublicKey(nullptr, pub, TN_DER_CODER_IS_MINE), 0);
    // The public coder can encode a private key object, yet must not claim it as its own.
    EXPECT_EQ(TnDerCoderDSAPublicKey(nullptr, pri, TN_DER_CODER_IS_MINE), TN_ERROR_UNKNOWN_BER);
    EXPECT_EQ(TnDerCoderDSAPrivateKey(nullptr, pri, TN_DER_CODER_IS_MINE), 0);
    EXPECT_EQ(TnDerCoderDSAPrivateKey(nullptr, pub, TN_DER_CODER_IS_MINE), TN_ERROR_UNKNOWN_BER);
    int status = 0;
    // A public key has no x to write, and the empty key further down has no values at all; both
    // must end with the same status.
    EncodeKey(TnDerCoderDSAPrivateKey, pub, &status);
    EXPECT_EQ(status, TN_ERROR_GET_INFO_UNAVAILABLE);
    EncodeKey(TnDerCoderDSAPublicKey, NewKey(), &status);
    EXPECT_EQ(status, TN_ERROR_GET_INFO_UNAVAILABLE);
    uint32_t len = 0;
    TnDerCoderEncodeInfo info{lib, pub, nullptr, 0, &len};
    TnKeyObject* handle = pub;
    // The info alone would be a valid sizing call, so the handle passed beside it is the one
    // reason for the error.
    EXPECT_EQ(TnDerCoderDSAPublicKey(&info, &handle, TN_DER_CODER_ENCODE), TN_ERROR_NON_NULL_ARG);
}

}  // namespace
}  // namespace dsatest
