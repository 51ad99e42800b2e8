// Writes the fuzz targets' seeds (when KR_POSTVANE_SEED_DIR names a folder): version-1 files and
// armour, version-2 files and PDF forms for alice@example.com of the toy district, signed by the
// shared test signer, so that the targets, which hold alice's key, reach the signed content.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ibe/identity/tests/idfixture.h"
#include "ibe/pkcs7/sign/p7sign.h"
#include "ibe/pkcs7/tests/p7openssl.h"
#include "kribetesting.h"
#include "lv2fixture.h"
#include "tn/algorithm.h"
#include "tn/cert.h"
#include "tn/crypto.h"
#include "tn/dercoders.h"
#include "tn/dsa.h"
#include "tn/idlist.h"
#include "tn/key.h"
#include "tn/pkcs7.h"
#include "tn/random.h"
#include "tn/symmetric.h"

namespace {

// Builds version-1 and version-2 messages for alice and saves them as seed files. Protect signs
// and then envelopes, ProtectV2 goes through the version-2 writer, and both draw on the one random
// object that Protect makes on its first call and installs in the library context.
class SeedWriter : public IdentityFixture {
protected:
    // The random object was made from lib, so it goes before the base fixture is torn down. It is
    // still null here when the test was skipped.
    void TearDown() override
    {
        TnDestroyRandomObject(&random);
        IdentityFixture::TearDown();
    }
    TnRandomObject* random = nullptr;
    // One two-call PKCS#7 write of everything.
    Bytes WriteAll(TnPkcs7Object* writer, const Bytes& content)
    {
        // The first call has no buffer and only learns the size. It gets the full content and must
        // not use it up, since the second call passes the same content again.
        uint32_t needed = 0;
        EXPECT_EQ(TnPkcs7WriteFinal(writer, nullptr, content.data(), content.size(), nullptr, 0, &needed),
                  TN_ERROR_BUFFER_TOO_SMALL);
        Bytes out(needed);
        EXPECT_EQ(TnPkcs7WriteFinal(writer, nullptr, content.data(), content.size(), out.data(), needed, &needed), 0);
        // The second call may report fewer bytes than the first one asked for, so the surplus is
        // cut off.
        out.resize(needed);
        return out;
    }
    // Makes the DER body of a version-1 message: a content header and the data are signed, and the
    // complete signed message is then encrypted for alice. A reader therefore meets the signature
    // only after decrypting.
    Bytes Protect(const std::string& name, const Bytes& data, bool aes)
    {
        if (!random) {
            EXPECT_EQ(TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &random), 0);
            // The write-init and write-final calls below pass null for their optional objects, so
            // the randomness has to come from the library context.
            EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamRandomObj, random), 0);
        }
        const p7test::DsaSigner& s = p7test::SharedSigner();
        TnKeyObject* key = nullptr;
        EXPECT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &key), 0);
        // The shared signer is const; local copies give data() a non-const pointer, and they live
        // until the function returns.
        p7test::OBytes p = s.p, q = s.q, g = s.g, y = s.y, x = s.x;
        auto U = [](const p7test::OBytes& b) { return static_cast<uint32_t>(b.size()); };
        TnDsaPriKeyInfo info{p.data(), U(p), q.data(), U(q), g.data(), U(g), y.data(), U(y), x.data(), U(x)};
        EXPECT_EQ(TnSetKeyParam(key, TnKeyParamDSAPrivate, &info), 0);
        TnPkcs7Object* signer = nullptr;
        EXPECT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteSignedDSA, nullptr, &signer), 0);
        TarnP7SignerKeyCert input{key, s.certDer.data(), static_cast<uint32_t>(s.certDer.size())};
        EXPECT_EQ(TnSetPkcs7Param(signer, TarnPkcs7ParamSignerKeyCertDer, &input), 0);
        EXPECT_EQ(TnPkcs7WriteInit(signer, nullptr, nullptr, nullptr, nullptr), 0);
        // This header is part of the signed content. For "seed.txt" it is 55 + 8 = 63 bytes, so 60
        // bytes of data make 123 bytes to sign.
        std::string head = "content-type: application/octet-stream; file-name=" + name + ";\r\n\r\n";
        Bytes content(head.begin(), head.end());
        content.insert(content.end(), data.begin(), data.end());
        Bytes signedData = WriteAll(signer, content);
        // The signer was given the key, so it is destroyed before the key.
        TnDestroyPkcs7Object(&signer);
        TnDestroyKeyObject(&key);

        TnDistrictObject* district = NewDistrict("example.com#1");
        // Address, time and district are the same in ProtectV2, so both versions are written for
        // one identity. Change them in both places or not at all.
        TnIdentityObject* alice = Email("alice@example.com", TnTime{2026, 12, 14, 10, 0, 0}, district);
        // The identity is encoded before it joins the recipient list.
        Encode(alice, TN_IDENTITY_ENCODING_DEFAULT);
        TnIdentityList* list = nullptr;
        EXPECT_EQ(TnCreateIdentityList(lib, TnIdentityListImplMpCtx, nullptr, &list), 0);
        EXPECT_EQ(TnAddIdObjectToIdentityList(list, alice, nullptr), 0);
        TnPkcs7Object* envelope = nullptr;
        EXPECT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteEnvelopeIBEChoose, nullptr, &envelope), 0);
        // The cipher is chosen by which parameter function is passed; the value itself is null.
        EXPECT_EQ(TnSetPkcs7Param(envelope, aes ? TnPkcs7ParamEnvAES128CBC : TnPkcs7ParamEnv3DESCBC, nullptr), 0);
        EXPECT_EQ(TnSetPkcs7Param(envelope, TnPkcs7ParamRecipientList, list), 0);
        EXPECT_EQ(TnPkcs7WriteInit(envelope, nullptr, nullptr, nullptr, nullptr), 0);
        Bytes der = WriteAll(envelope, signedData);
        TnDestroyPkcs7Object(&envelope);
        TnDestroyIdentityList(&list);
        return der;
    }
    // A version-2 file for alice, signed by the shared test signer or not signed.
    Bytes ProtectV2(const Bytes& data, bool aes, bool sign)
    {
        Protect("warm-up", {}, aes);  // makes the random object
        const p7test::DsaSigner& s = p7test::SharedSigner();
        TnKeyObject* key = nullptr;
        EXPECT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &key), 0);
        p7test::OBytes p = s.p, q = s.q, g = s.g, y = s.y, x = s.x;
        auto U = [](const p7test::OBytes& b) { return static_cast<uint32_t>(b.size()); };
        TnDsaPriKeyInfo info{p.data(), U(p), q.data(), U(q), g.data(), U(g), y.data(), U(y), x.data(), U(x)};
        EXPECT_EQ(TnSetKeyParam(key, TnKeyParamDSAPrivate, &info), 0);
        // The version-2 writer takes a certificate object, where Protect hands over the DER bytes
        // directly.
        TnCertObject* cert = nullptr;
        EXPECT_EQ(TnCreateCertObject(lib, TnCertImplMpCtx, nullptr, &cert), 0);
        // The coders name the algorithms the certificate may use: SHA-1, DSA keys and DSA with
        // SHA-1. The count given in certInfo has to follow the length of this array.
        TnDerCoder coders[] = {TnDerCoderSHA1, TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
        p7test::OBytes der = s.certDer;
        TnCertDerInfo certInfo{coders, 3, der.data(), U(der)};
        EXPECT_EQ(TnSetCertParam(cert, TnCertParamX509Der, &certInfo), 0);
        TnDistrictObject* district = NewDistrict("example.com#1");
        TnIdentityObject* alice = Email("alice@example.com", TnTime{2026, 12, 14, 10, 0, 0}, district);
        Encode(alice, TN_IDENTITY_ENCODING_DEFAULT);
        TnIdentityList* list = nullptr;
        EXPECT_EQ(TnCreateIdentityList(lib, TnIdentityListImplMpCtx, nullptr, &list), 0);
        EXPECT_EQ(TnAddIdObjectToIdentityList(list, alice, nullptr), 0);
        krlv2::V2File f;
        f.outer = krlv2::Block(krlv2::OuterChildren());
        f.inner = krlv2::Block(krlv2::InnerChildren("seed.txt"));
        f.content = data;
        // Leaving both members unset is what makes the file unsigned; key and certificate are
        // built and destroyed either way.
        if (sign) {
            f.signingKey = key;
            f.signingCert = cert;
        }
        f.aes = aes;
        Bytes out;
        EXPECT_EQ(krlv2::Write(lib, list, f, &out), 0);
        // The file description holds plain pointers to key and certificate, so everything is
        // released only after the write.
        TnDestroyIdentityList(&list);
        TnDestroyCertObject(&cert);
        TnDestroyKeyObject(&key);
        return out;
    }
    // Static, with a library context of its own, so it needs nothing from the fixture.
    static std::string Base64Lines(const Bytes& der)
    {
        TnBase64Info info{64, TN_BASE64_LINE_END_CRLF, 1};
        kribetesting::Env env;
        TnAlgorithmObject* coder = nullptr;
        EXPECT_EQ(TnCreateAlgorithmObject(env.lib(), TnAlgorithmImplBase64, &info, &coder), 0);
        EXPECT_EQ(TnEncodeInit(coder), 0);
        // Each 48 input bytes become 64 characters and a CRLF, 66 bytes in all, so twice the input
        // is ample; the extra 8 covers tiny inputs, such as 1 byte giving 4 + 2.
        Bytes body(der.size() * 2 + 8);
        uint32_t produced = 0;
        EXPECT_EQ(TnEncodeFinal(coder, nullptr, der.data(), der.size(), body.data(), body.size(), &produced), 0);
        TnDestroyAlgorithmObject(&coder);
        return std::string(body.begin(), body.begin() + produced);
    }
    // Writes one step byte and then the message, so a seed file is one byte longer than its
    // message. The folder must already exist, because fopen creates none. A failed open ends only
    // this call, and the test goes on to the next file.
    static void Save(const std::string& path, unsigned char step, const std::string& bytes)
    {
        // Binary mode keeps Windows from changing the line ends inside the message.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        std::fputc(step, f);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
};

// Writes six files for each cipher, twelve in all: version 1 with and without its version line,
// version 2, a PDF form around each version, and an armoured mail.
TEST_F(SeedWriter, WritesFuzzSeeds)
{
    const char* dir = std::getenv("KR_POSTVANE_SEED_DIR");
    if (!dir) GTEST_SKIP() << "KR_POSTVANE_SEED_DIR not set";
    const std::string root(dir);
    Bytes data(60);
    // The cast wraps at 256: index 37 gives 259, stored as 3.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    for (bool aes : {true, false}) {
        Bytes der = Protect("seed.txt", data, aes);
        std::string body(der.begin(), der.end());
        const std::string kind = aes ? "aes" : "tdes";
        Save(root + "/leafvane_v1_file/" + kind + "_header", aes ? 63 : 0, "version: 1\r\n\r\n" + body);
        // The same body without the version line in front.
        Save(root + "/leafvane_v1_file/" + kind + "_bare", 17, body);
        // The cipher flag also decides the signing, so two files cover both cases: AES is signed,
        // triple DES is not. The lambda puts the 14-byte version line in front of the DER already
        // made, so file, PDF and mail share one version-1 body.
        const Bytes v2 = ProtectV2(data, aes, aes), v1 = [&] {
            Bytes file = {'v', 'e', 'r', 's', 'i', 'o', 'n', ':', ' ', '1', '\r', '\n', '\r', '\n'};
            file.insert(file.end(), der.begin(), der.end());
            return file;
        }();
        Save(root + "/leafvane_v2_file/" + kind + (aes ? "_signed" : "_unsigned"), aes ? 63 : 0,
             std::string(v2.begin(), v2.end()));
        // The loop runs over pointers so that the address can tell which version is at hand when
        // the file is named.
        for (const Bytes* file : {&v1, &v2}) {
            const Bytes pdf = krlv2::PdfForm(*file);
            Save(root + "/leafvane_pdf/" + kind + (file == &v1 ? "_v1" : "_v2"), aes ? 63 : 0,
                 std::string(pdf.begin(), pdf.end()));
        }
        // The clear text stands between the two BEGIN lines. The base64 text ends with its own
        // line break, so the END line needs none in front.
        Save(root + "/postvane_v1_mail/" + kind, aes ? 63 : 0,
             "\r\n-----BEGIN ORVANTA MESSAGE BLOCK V1-----\r\nclear text\r\n"
             "-----BEGIN ORVANTA SECURE BLOCK V1-----\r\n" +
                 Base64Lines(der) +
                 "-----END ORVANTA SECURE BLOCK V1-----\r\n-----END ORVANTA MESSAGE BLOCK V1-----\r\n");
    }
}

}  // namespace
