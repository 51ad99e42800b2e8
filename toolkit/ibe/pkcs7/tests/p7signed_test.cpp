// Signed data: written here and checked by OpenSSL, made by OpenSSL and verified here, tampering,
// missing certificates and signers, signing-time encodings and the structure of the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <platform/kernel_time.h>

#include "crypto/api/libctx.h"
#include "ibe/district/distobj.h"
#include "ibe/pkcs7/sign/p7sign.h"
#include "ibe/pkcs7/tests/allocation_counter.h"
#include "p7openssl.h"
#include "p7testutil.h"
#include "tn/cert.h"
#include "tn/certvfy.h"
#include "tn/dercoders.h"
#include "tn/district.h"
#include "tn/dsa.h"
#include "tn/idlist.h"
#include "tn/key.h"

namespace p7test {
namespace {

// One element of a DER sequence: its whole bytes.
std::vector<Bytes> SplitElements(const Bytes& content)
{
    // Expects well-formed input with one-byte tags and definite lengths. Elements are returned
    // with their headers, so joining them again gives back the input.
    std::vector<Bytes> out;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t length = content[pos + 1];
        size_t header = 2;
        // Long form: the low seven bits count the length bytes that follow. For 82 01 2C, n is 2,
        // length becomes 0x012C = 300 and header becomes 4.
        if (length & 0x80) {
            size_t n = length & 0x7F;
            length = 0;
            for (size_t i = 0; i < n; ++i) length = (length << 8) | content[pos + 2 + i];
            header += n;
        }
        out.emplace_back(content.begin() + pos, content.begin() + pos + header + length);
        pos += header + length;
    }
    return out;
}

// The content octets of one element.
Bytes Body(const Bytes& element)
{
    // The tag and first length byte make 2, plus the extra length bytes in long form: a second
    // byte of 82 gives a header of 4.
    size_t header = element[1] & 0x80 ? 2 + (element[1] & 0x7F) : 2;
    return Bytes(element.begin() + header, element.end());
}

// Builds one element with the shortest length form, as DER demands: 127 bytes of content take the
// single byte 7F, 128 take 81 80 and 300 take 82 01 2C. Only the low byte of tag is used.
Bytes Wrap(uint32_t tag, const Bytes& content)
{
    Bytes out{static_cast<unsigned char>(tag)};
    size_t n = content.size();
    if (n < 128) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        Bytes length;
        // Inserting at the front puts the low byte, which is produced first, at the end, so the
        // length comes out big-endian.
        for (size_t v = n; v; v >>= 8) length.insert(length.begin(), static_cast<unsigned char>(v));
        out.push_back(static_cast<unsigned char>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Join(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The SignedData fields of a signed ContentInfo, and the reverse.
std::vector<Bytes> SignedFields(const Bytes& contentInfo)
{
    // Peels the message layer by layer: the outer SEQUENCE, then the explicit [0] after the
    // content type, then the inner SEQUENCE. For output with certificates and no CRLs the result
    // is version, digest algorithms, content, certificates and signer infos at indexes 0 to 4, the
    // positions the tests use.
    Bytes outer = SplitElements(contentInfo)[0];
    std::vector<Bytes> parts =
        SplitElements(Bytes(outer.begin() + (outer[1] & 0x80 ? 2 + (outer[1] & 0x7F) : 2), outer.end()));
    Bytes explicit0 = parts[1];
    Bytes inner = SplitElements(
        Bytes(explicit0.begin() + (explicit0[1] & 0x80 ? 2 + (explicit0[1] & 0x7F) : 2), explicit0.end()))[0];
    return SplitElements(Bytes(inner.begin() + (inner[1] & 0x80 ? 2 + (inner[1] & 0x7F) : 2), inner.end()));
}

// Wrap recomputes each enclosing length, so a message with a replaced, added or dropped field
// still has consistent outer framing and the reader gets as far as the changed field.
Bytes SignedContentInfo(const std::vector<Bytes>& fields)
{
    Bytes oid = Hex("06092A864886F70D010702");
    return Wrap(0x30, Join({oid, Wrap(0xA0, Wrap(0x30, Join(fields)))}));
}

// Fixture for the signed-data tests. Sign produces a message, Read parses one and leaves the
// reader open, and Verify checks that reader and collects the reasons. Verify calls back into
// DistrictSource, which uses trustedCerts and the subject strings kept here, so trust has to be
// set up before Verify and not before Read.
class SignedTest : public P7Fixture {
protected:
    void SetUp() override
    {
        P7Fixture::SetUp();
        TnCertVerifyCtx* verifier = nullptr;
        ASSERT_EQ(TnCreateCertVerifyCtx(lib, TnCertVerifyImplBasic, nullptr, &verifier), 0);
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamCertVerifyCtx, verifier), 0);
        TnDestroyCertVerifyCtx(&verifier);
    }
    void TearDown() override
    {
        // A test that fails between fixing the clock and resetting it returns early, so the reset
        // is repeated here to keep later tests on real time.
        platform::ResetClock();
        // The keys were created on lib, so they go before the base fixture is torn down.
        for (TnKeyObject*& k : keys) TnDestroyKeyObject(&k);
        P7Fixture::TearDown();
    }

    // The fixture keeps the key in keys and destroys it in TearDown; callers must not destroy it
    // themselves.
    TnKeyObject* PrivateKey(const DsaSigner& s)
    {
        TnKeyObject* key = nullptr;
        EXPECT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &key), 0);
        // The signer is const, so local copies provide writable pointers for the key info. They
        // end with this call, while the key is used long afterwards.
        OBytes p = s.p, q = s.q, g = s.g, y = s.y, x = s.x;
        TnDsaPriKeyInfo info{p.data(), U(p), q.data(), U(q), g.data(), U(g), y.data(), U(y), x.data(), U(x)};
        EXPECT_EQ(TnSetKeyParam(key, TnKeyParamDSAPrivate, &info), 0);
        keys.push_back(key);
        return key;
    }

    // Writes one signed message with a signer entry per element of signers, in that order. Every
    // setting is made before TnPkcs7WriteInit, since signers are refused after it. Failures are
    // reported as expectations, so the caller still receives whatever was written.
    Bytes Sign(const Bytes& content, const std::vector<const DsaSigner*>& signers, size_t chunk = 0)
    {
        P7 writer;
        EXPECT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteSignedDSA, nullptr, writer.out()), 0);
        for (const DsaSigner* s : signers) {
            TarnP7SignerKeyCert input{PrivateKey(*s), s->certDer.data(), U(s->certDer)};
            EXPECT_EQ(TnSetPkcs7Param(writer, TarnPkcs7ParamSignerKeyCertDer, &input), 0);
        }
        if (surrender) {
            EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamSurrenderCallback, surrender), 0);
        }
        uint32_t length = static_cast<uint32_t>(content.size());
        // With a non-zero chunk the total data length is announced before writing starts; with
        // zero it is left unset, so both ways of starting a writer are exercised.
        if (chunk) {
            EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamDataLen, &length), 0);
        }
        EXPECT_EQ(TnPkcs7WriteInit(writer, nullptr, nullptr, nullptr, nullptr), 0);
        int status = -1;
        Bytes out = WriteInPieces(writer, content, chunk, &status);
        EXPECT_EQ(status, 0);
        return out;
    }

    // Reads a message; the reader stays in *reader for verification.
    Bytes Read(P7& reader, const Bytes& der, size_t chunk, int* status)
    {
        // The three coders cover the digest, the public key and the signature algorithm that these
        // messages and certificates use. The read status goes to the caller unchecked, because
        // many tests expect it to be an error.
        TnDerCoder coders[] = {TnDerCoderSHA1, TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
        TnPkcs7ReadInfo info{coders, 3, nullptr, 0, nullptr};
        EXPECT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplReadSignedData, &info, reader.out()), 0);
        EXPECT_EQ(TnPkcs7ReadInit(reader), 0);
        return ReadInPieces(reader, der, chunk, status);
    }

    // The district that issued the signers' certificates, as key acquisition would obtain it: named
    // example.com#1 and trusting the certificates in trustedCerts; the certificate names it.
    static int DistrictSource(void* ctx, TnPkcs7Object*, TnCertObject* cert, TnCertDistrictInfo* record,
                              TnDistrictObject** outDistrict)
    {
        // ctx is the fixture that Verify registered. The status is returned, and once a step has
        // failed the remaining steps are skipped by the status checks.
        auto* self = static_cast<SignedTest*>(ctx);
        TnCertText* subject = nullptr;
        int status = TnGetCertParam(cert, TnCertParamSubjectCommonName, &subject);
        if (status) return status;
        // The record filled in below holds pointers into these strings, so they are fixture
        // members and outlive this callback.
        self->subjectName.assign(subject->text, subject->length);
        self->subjectDomain = self->subjectName.substr(self->subjectName.find('@') + 1);
        status = TnCreateDistrictObject(self->lib, TnDistrictImplMpCtx, nullptr, outDistrict);
        if (status == 0)
            status = TnSetDistrictParam(*outDistrict, TnDistrictParamQualifiedName, const_cast<char*>("example.com#1"));
        // trustedCerts is read at every callback, so a test can change the trust between two
        // verifications of one reader.
        for (const OBytes& der : self->trustedCerts) {
            TnCertObject* trusted = nullptr;
            TnDerCoder coders[] = {TnDerCoderSHA1, TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
            TnCertDerInfo info{coders, 3, der.data(), U(der)};
            if (status == 0) status = TnCreateCertObject(self->lib, TnCertImplMpCtx, nullptr, &trusted);
            if (status == 0) status = TnSetCertParam(trusted, TnCertParamX509Der, &info);
            if (status == 0) status = TarnDistrictAddTrustedCert(*outDistrict, trusted);
            TnDestroyCertObject(&trusted);
        }
        // Static storage keeps these texts alive after the return, as the record points to them.
        // The lengths given below leave out the terminating zero.
        static const char kQualified[] = "example.com#1";
        static const char kIssuer[] = "example.com#1CA";
        *record = TnCertDistrictInfo{self->subjectName.c_str(),
                                     static_cast<uint32_t>(self->subjectName.size()),
                                     self->subjectDomain.c_str(),
                                     static_cast<uint32_t>(self->subjectDomain.size()),
                                     self->subjectName.c_str(),
                                     static_cast<uint32_t>(self->subjectName.size()),
                                     kIssuer,
                                     sizeof kIssuer - 1,
                                     kQualified,
                                     sizeof kQualified - 1,
                                     0,
                                     0};
        return status;
    }

    // Verifies with the district source (unless district is false); returns the flag. The reasons
    // recorded for signers go to *reasons, every reason of the verify-failure list to allReasons.
    int Verify(P7& reader, std::multimap<uint32_t, uint32_t>* reasons, bool district = true)
    {
        // Without this call the reader has no way to obtain a district, which is the case the
        // tests with district set to false examine.
        if (district) {
            EXPECT_EQ(TarnP7SetSignerDistrict(reader, DistrictSource, this), 0);
        }
        TnVerifyFailureList* failures = nullptr;
        EXPECT_EQ(TnCreateVerifyFailureList(lib, TnVerifyFailureListImplBasic, nullptr, &failures), 0);
        // Starts at -1 so that a flag that was never written differs from both 0 and 1. The call
        // itself must return 0 even when the signatures do not verify; the outcome is in the flag.
        int verified = -1;
        EXPECT_EQ(TnPkcs7VerifyAll(reader, nullptr, nullptr, nullptr, nullptr, nullptr, failures, &verified), 0);
        const TarnP7Reason* list = nullptr;
        uint32_t count = 0;
        TarnP7GetVerifyFailures(reader, &list, &count);
        // Both outputs are emptied first, so a second Verify in the same test reports only its own
        // reasons. The multimap allows several reasons for one signer index.
        reasons->clear();
        for (uint32_t i = 0; i < count; ++i) reasons->emplace(list[i].signer, list[i].reason);
        allReasons.clear();
        EXPECT_EQ(TnGetVerifyFailureCount(failures, &count), 0);
        for (uint32_t i = 0; i < count; ++i) {
            TnVerifyFailureEntry* entry = nullptr;
            EXPECT_EQ(TnGetVerifyFailureEntry(failures, i, &entry), 0);
            if (entry) allReasons.push_back(entry->reason);
        }
        TnDestroyVerifyFailureList(&failures);
        return verified;
    }

    static uint32_t U(const OBytes& b) { return static_cast<uint32_t>(b.size()); }

    std::vector<TnKeyObject*> keys;
    TnSurrenderInfo* surrender = nullptr;  // given to the writers when set
    // DER certificates DistrictSource adds to the district as trusted; empty means the district
    // trusts none.
    std::vector<OBytes> trustedCerts;
    // Replaced by every Verify; holds reasons for the whole message, while the reasons argument
    // holds those tied to a signer.
    std::vector<uint32_t> allReasons;
    std::string subjectName, subjectDomain;
};

TEST_F(SignedTest, WrittenHereOpensslChecksTheSignature)
{
    const DsaSigner& alice = SharedSigner();
    // An empty certificate means OpenSSL could not make the key, and nothing below would be
    // meaningful.
    ASSERT_FALSE(alice.certDer.empty());
    // A thousand bytes need the long length form in every enclosing element, and the counting
    // pattern would expose lost or swapped pieces.
    Bytes content(1000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i);
    Bytes der = Sign(content, {&alice});
    // Only sizes are compared: each DSA signature uses a fresh random value, so the bytes differ
    // between runs, while the fixed-length signature keeps the total equal.
    EXPECT_EQ(Sign(content, {&alice}, 1).size(), der.size());
    EXPECT_EQ(RunAsn1Parse(der), 0);
    // OpenSSL takes only minimal DER, so a padded signature is rewritten (outside what is signed).
    der = WithMinimalDsaSignatures(der);
    // The empty second file only reserves a name, which openssl then writes the extracted content
    // to.
    TempPath in(der), out(OBytes{});
    std::string log;
    // -noverify skips the chain (a self-signed test certificate), not the signature.
    int rc = RunOpenssl(
        {"cms", "-verify", "-noverify", "-inform", "DER", "-in", in.path(), "-binary", "-out", out.path()}, &log);
    EXPECT_EQ(rc, 0) << log << ToHex(der);
    EXPECT_EQ(ReadFileBytes(out.path()), content);
    rc = RunOpenssl(
        {"smime", "-verify", "-noverify", "-inform", "DER", "-in", in.path(), "-binary", "-out", out.path()}, &log);
    EXPECT_EQ(rc, 0) << log;

    // A changed content byte makes OpenSSL refuse it too.
    Bytes bad = der;
    bad[60] ^= 0x01;
    TempPath badIn(bad);
    EXPECT_NE(RunOpenssl({"cms", "-verify", "-noverify", "-inform", "DER", "-in", badIn.path(), "-binary"}, &log), 0);
}

// Each signer signs once, whatever length its signature's minimal DER has: a short one is padded
// into the fixed 48-byte form, which verifies here. (Drawing signatures until one came out 48
// bytes long made up to 64 signatures per signer.)
TEST_F(SignedTest, OneSignaturePerSignerAndThePaddedFormVerifies)
{
    const DsaSigner& a = SharedSigner(1, "alice@example.com");
    const DsaSigner& b = SharedSigner(2, "bob@example.com");
    trustedCerts = {a.caCertDer};
    int signatures = 0;
    // The callback counts events with code 0x102 and step 3, which the test expects exactly once
    // per signature. It captures nothing and gets its counter through the context pointer.
    TnSurrenderInfo counting{[](TnLibCtx*, void* count, TnSurrenderEvent* event) {
                                 if (event->event == 0x102 && event->step == 3) ++*static_cast<int*>(count);
                                 return 0;
                             },
                             &signatures, nullptr, nullptr};
    surrender = &counting;
    // Eight messages with two signers give 16 signatures. With about three in four short, the
    // chance that none is short is near (1/4)^16, so the final check does not depend on luck in
    // practice.
    const Bytes content(100, 0x5A);
    int padded = 0;
    for (int message = 1; message <= 8; ++message) {
        Bytes der = Sign(content, {&a, &b});
        EXPECT_EQ(signatures, 2 * message);
        // Field 4 is the SET of signer infos, and element 5 of each one is the OCTET STRING
        // holding the signature.
        for (const Bytes& si : SplitElements(Body(SignedFields(der)[4]))) {
            const Bytes value = Body(SplitElements(Body(si))[5]);
            ASSERT_EQ(value.size(), 48u);
            // The header is fixed by the padding: 0x2E = 46 is twice 2 + 21, and 0x15 = 21 is the
            // size of r. So r has its zero byte at offset 4 and its first real byte at 5, while s
            // begins at 25 with its first real byte at 28.
            EXPECT_EQ(ToHex(Bytes(value.begin(), value.begin() + 4)), "302E0215");
            // Minimal DER of this length needs both r and s at 2^159 or above.
            if (value[5] < 0x80 || value[28] < 0x80) ++padded;
        }
        P7 reader;
        int status = -1;
        EXPECT_EQ(Read(reader, der, 0, &status), content);
        ASSERT_EQ(status, 0);
        std::multimap<uint32_t, uint32_t> reasons;
        EXPECT_EQ(Verify(reader, &reasons), 1);
        EXPECT_TRUE(reasons.empty());
    }
    // About three signatures in four are short with these keys.
    EXPECT_GT(padded, 0);
}

TEST_F(SignedTest, MadeByOpensslVerifiedHere)
{
    const DsaSigner& alice = SharedSigner();
    trustedCerts = {alice.caCertDer};
    // The trailing newline would reveal line-end conversion, which -binary switches off; -nodetach
    // embeds the content so that the reader can return it.
    Bytes content = {'h', 'e', 'l', 'l', 'o', '\n'};
    TempPath in(content), cert(alice.certPem), key(alice.keyPem), out(OBytes{});
    std::string log;
    for (const char* tool : {"cms", "smime"}) {
        std::vector<std::string> args = {tool,       "-sign",   "-md",     "sha1",      "-nodetach", "-binary",
                                         "-outform", "DER",     "-signer", cert.path(), "-inkey",    key.path(),
                                         "-in",      in.path(), "-out",    out.path()};
        ASSERT_EQ(RunOpenssl(args, &log), 0) << log;
        Bytes der = ReadFileBytes(out.path());
        // The same message is read with three chunk settings, each with a new reader, so element
        // boundaries fall at different places in the input.
        for (size_t chunk : {0, 1, 7}) {
            P7 reader;
            int status = -1;
            EXPECT_EQ(Read(reader, der, chunk, &status), content) << tool << " " << chunk;
            ASSERT_EQ(status, 0) << tool;
            std::multimap<uint32_t, uint32_t> reasons;
            EXPECT_EQ(Verify(reader, &reasons), 1)
                << tool << testing::PrintToString(allReasons) << testing::PrintToString(reasons);
            EXPECT_TRUE(reasons.empty()) << tool;
        }
        // Without its certificate the signer cannot be checked.
        args.push_back("-nocerts");
        // The arguments are the same apart from -nocerts, and the new message overwrites the
        // previous output file.
        ASSERT_EQ(RunOpenssl(args, &log), 0) << log;
        P7 reader;
        int status = -1;
        Read(reader, ReadFileBytes(out.path()), 0, &status);
        ASSERT_EQ(status, 0);
        std::multimap<uint32_t, uint32_t> reasons;
        // A missing certificate is no read error: the message parses and the verification call
        // succeeds, but the flag is 0 and signer 0 carries the reason.
        EXPECT_EQ(Verify(reader, &reasons), 0);
        EXPECT_EQ(reasons, (std::multimap<uint32_t, uint32_t>{{0, TN_VFY_FAIL_REASON_NO_CERT}})) << tool;
    }
}

TEST_F(SignedTest, RoundTripWithTwoSignersInOrder)
{
    // Both signers use the same key, so the serial and the subject are all that tell their
    // certificates apart.
    const DsaSigner& a = SharedSigner(1, "alice@example.com");
    const DsaSigner& b = SharedSigner(2, "bob@example.com");
    trustedCerts = {a.caCertDer};
    Bytes content(300, 0x42);
    Bytes der = Sign(content, {&a, &b}, 1);
    std::vector<Bytes> fields = SignedFields(der);
    // Version 1, one SHA-1 entry shared by both signers, the content, the certificates and the
    // signer infos. There is no CRL field, which would shift the signer infos to index 5.
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(ToHex(fields[0]), "020101");
    EXPECT_EQ(ToHex(fields[1]), "310B300906052B0E03021A0500");
    // The certificates stand in the order in which the signers were added, without sorting or
    // merging.
    EXPECT_EQ(fields[3],
              Wrap(0xA0, Join({Bytes(a.certDer.begin(), a.certDer.end()), Bytes(b.certDer.begin(), b.certDer.end())})));
    std::vector<Bytes> signerInfos = SplitElements(Body(fields[4]));
    ASSERT_EQ(signerInfos.size(), 2u);
    for (const Bytes& si : signerInfos) {
        std::vector<Bytes> parts = SplitElements(Body(si));
        // The parts are version, issuer and serial, digest algorithm, signed attributes, signature
        // algorithm and signature.
        ASSERT_EQ(parts.size(), 6u);
        EXPECT_EQ(ToHex(parts[0]), "020100");
        EXPECT_EQ(ToHex(parts[2]), "300906052B0E03021A0500");
        EXPECT_EQ(parts[3].size(), 95u);  // UTCTime signing time, SHA-1 digest
        EXPECT_EQ(ToHex(parts[4]), "300906072A8648CE380403");
        EXPECT_EQ(parts[5].size(), 2u + 48);  // the fixed 48-byte signature
    }
    // Reading whole and byte by byte must agree on the content, the signer count and the result.
    for (size_t chunk : {0, 1}) {
        P7 reader;
        int status = -1;
        EXPECT_EQ(Read(reader, der, chunk, &status), content);
        ASSERT_EQ(status, 0);
        uint32_t count = 0;
        EXPECT_EQ(TarnGetSignerInfoCount(reader, &count), 0);
        EXPECT_EQ(count, 2u);
        std::multimap<uint32_t, uint32_t> reasons;
        EXPECT_EQ(Verify(reader, &reasons), 1);
        EXPECT_TRUE(reasons.empty());
    }
}

// Flips one bit at every offset of a small message. Either the reader refuses the result, or
// verification must return 0 with at least one recorded reason; no position may go unnoticed.
TEST_F(SignedTest, EveryTamperedByteFailsVerificationOrReading)
{
    const DsaSigner& alice = SharedSigner();
    trustedCerts = {alice.caCertDer};
    Bytes content = {'a', 'b', 'c', 'd'};
    Bytes der = Sign(content, {&alice});
    // Zero serves as the not-found mark, which is unambiguous because offset 0 holds the outer
    // SEQUENCE tag.
    size_t contentAt = 0;
    for (size_t i = 0; i + 4 <= der.size(); ++i)
        if (Bytes(der.begin() + i, der.begin() + i + 4) == content) contentAt = i;
    ASSERT_NE(contentAt, 0u);
    for (size_t i = 0; i < der.size(); ++i) {
        Bytes bad = der;
        bad[i] ^= 0x20;
        P7 reader;
        int status = -1;
        Read(reader, bad, 0, &status);
        // A refusal while reading counts as detection, and such a reader cannot be verified.
        if (status != 0) continue;
        std::multimap<uint32_t, uint32_t> reasons;
        ASSERT_EQ(Verify(reader, &reasons), 0) << "byte " << i << " of " << ToHex(der);
        EXPECT_FALSE(allReasons.empty()) << "byte " << i;
        if (i >= contentAt && i < contentAt + 4) {
            // The signature covers the attributes, which still verify: only the digest differs.
            EXPECT_EQ(reasons, (std::multimap<uint32_t, uint32_t>{{0, TN_VFY_FAIL_REASON_P7_ATTR_DIGEST}}));
        }
        // The signature is the last field of the only signer info, and the signer infos end the
        // message, so the final 48 bytes are the signature value. Damage there, its DER headers
        // included, has to be reported as a bad signature and nothing else.
        if (i >= der.size() - 48) {
            EXPECT_EQ(reasons, (std::multimap<uint32_t, uint32_t>{{0, TN_VFY_FAIL_REASON_MSG_SIGNATURE}})) << i;
        }
    }
}

TEST_F(SignedTest, TrustAndSignerCountAreRequired)
{
    const DsaSigner& alice = SharedSigner();
    Bytes der = Sign({'x'}, {&alice});
    {
        // The certificate names no district that could be obtained: the signer is not trusted,
        // whatever its signature.
        P7 reader;
        int status = -1;
        Read(reader, der, 0, &status);
        ASSERT_EQ(status, 0);
        std::multimap<uint32_t, uint32_t> reasons;
        // With no district source set, the good signature does not help: the signer gets the
        // untrusted reason and the message as a whole gets the chain reason.
        EXPECT_EQ(Verify(reader, &reasons, false), 0);
        EXPECT_EQ(reasons, (std::multimap<uint32_t, uint32_t>{{0, TN_VFY_FAIL_REASON_DIST_UNTRUSTED}}));
        EXPECT_NE(std::find(allReasons.begin(), allReasons.end(), TN_VFY_FAIL_REASON_CERT_CHAIN), allReasons.end());
        // A district that trusts another certificate: the chain does not end in a trusted one.
        trustedCerts = {SharedSigner(7, "mallory@example.com").certDer};
        // The same reader is verified a second time, now with a district. The trusted certificate
        // holds the same public key as alice's but another subject, so a matching key alone must
        // not complete the chain.
        EXPECT_EQ(Verify(reader, &reasons), 0);
        EXPECT_NE(std::find(allReasons.begin(), allReasons.end(), TN_VFY_FAIL_REASON_CERT_CHAIN), allReasons.end());
    }
    {
        // No signer info at all proves nothing.
        std::vector<Bytes> fields = SignedFields(der);
        // An empty SET replaces the signer infos while the certificates stay, so the message still
        // reads and delivers its content.
        fields[4] = Hex("3100");
        P7 reader;
        int status = -1;
        EXPECT_EQ(Read(reader, SignedContentInfo(fields), 1, &status), Bytes{'x'});
        ASSERT_EQ(status, 0);
        trustedCerts = {alice.caCertDer};
        std::multimap<uint32_t, uint32_t> reasons;
        // Verified must be 0 although no signer failed; a check that merely looked for failures
        // would accept this message.
        EXPECT_EQ(Verify(reader, &reasons), 0);
        // Starts at 9 so that the expected 0 proves the call wrote it.
        uint32_t count = 9;
        EXPECT_EQ(TarnGetSignerInfoCount(reader, &count), 0);
        EXPECT_EQ(count, 0u);
        TnTime when{};
        // The signing time comes from a signer info, so without one the query has to fail and not
        // return an empty time.
        EXPECT_EQ(TnGetPkcs7Param(reader, TnPkcs7ParamSigningTime, &when), TN_ERROR_GET_INFO_UNAVAILABLE);
    }
}

TEST_F(SignedTest, SigningTimesOf2049And2050)
{
    const DsaSigner& alice = SharedSigner();
    trustedCerts = {alice.caCertDer};
    // UTCTime has a two-digit year and serves up to 2049, GeneralizedTime from 2050 on. The first
    // text has 13 characters (0D) and the second 15 (0F), so the attributes grow by two bytes,
    // from 95 to 97.
    struct Case {
        TnTime time;
        std::string encoded;
        size_t attrs;
    } cases[] = {
        {{2049, 12, 31, 23, 59, 58}, "170D3439313233313233353935385A", 95},
        {{2050, 1, 1, 0, 0, 1}, "180F32303530303130313030303030315A", 97},
    };
    for (const Case& c : cases) {
        // SYSTEMTIME has the day of the week as its third member, between month and day, and
        // milliseconds as its last; both are zero here.
        SYSTEMTIME clock{static_cast<WORD>(c.time.year),
                         static_cast<WORD>(c.time.month),
                         0,
                         static_cast<WORD>(c.time.day),
                         static_cast<WORD>(c.time.hour),
                         static_cast<WORD>(c.time.minute),
                         static_cast<WORD>(c.time.second),
                         0};
        FILETIME fixed{};
        ASSERT_TRUE(SystemTimeToFileTime(&clock, &fixed));
        // The writer takes the signing time from this clock, so it is fixed before Sign.
        platform::SetFixedTime(fixed);
        Bytes der = Sign({'t'}, {&alice});
        platform::ResetClock();  // the certificates are checked at the real time
        EXPECT_NE(ToHex(der).find(c.encoded), std::string::npos) << c.time.year;
        std::vector<Bytes> fields = SignedFields(der);
        // Takes the only signer info and its attributes, whose whole size, header included, is
        // compared.
        std::vector<Bytes> parts = SplitElements(Body(SplitElements(Body(fields[4]))[0]));
        EXPECT_EQ(parts[3].size(), c.attrs);
        P7 reader;
        int status = -1;
        Read(reader, der, 0, &status);
        ASSERT_EQ(status, 0);
        TnTime when{};
        ASSERT_EQ(TnGetPkcs7Param(reader, TnPkcs7ParamSigningTime, &when), 0);
        // Reading must restore the four-digit year from both encodings, so 49 has to come back as
        // 2049.
        EXPECT_EQ(std::vector<int>({when.year, when.month, when.day, when.hour, when.minute, when.second}),
                  std::vector<int>({c.time.year, c.time.month, c.time.day, c.time.hour, c.time.minute, c.time.second}));
        std::multimap<uint32_t, uint32_t> reasons;
        EXPECT_EQ(Verify(reader, &reasons), 1);
    }
}

TEST_F(SignedTest, StructureErrorsAndCrls)
{
    const DsaSigner& alice = SharedSigner();
    trustedCerts = {alice.caCertDer};
    Bytes der = Sign({'c'}, {&alice});
    std::vector<Bytes> fields = SignedFields(der);
    // Each call copies the valid fields and replaces one, so every case below has a single defect.
    auto with = [&](size_t index, const Bytes& replacement) {
        std::vector<Bytes> f = fields;
        f[index] = replacement;
        return SignedContentInfo(f);
    };
    {
        // CRLs are skipped unread.
        std::vector<Bytes> f = fields;
        // Index 4 lies between the certificates and the signer infos, where CRLs belong. The bytes
        // are a well-framed element but no real CRL, so success shows that the content was not
        // parsed.
        f.insert(f.begin() + 4, Hex("A105 3003 020101"));
        P7 reader;
        int status = -1;
        EXPECT_EQ(Read(reader, SignedContentInfo(f), 1, &status), Bytes{'c'});
        ASSERT_EQ(status, 0);
        std::multimap<uint32_t, uint32_t> reasons;
        EXPECT_EQ(Verify(reader, &reasons), 1);
    }
    // Each case names the read status it must produce. In the replaced fields the lengths still
    // add up, so the error comes from the content; the last case drops the final byte, leaving the
    // outer length one too large.
    struct Case {
        const char* name;
        Bytes der;
        int status;
    } cases[] = {
        {"version 2", with(0, Hex("020102")), TN_ERROR_UNSUPPORTED},
        {"two digest algorithms", with(1, Hex("3116 300906052B0E03021A0500 300906052B0E03021A0500")),
         TN_ERROR_UNSUPPORTED},
        {"no content", with(2, Hex("300B 06092A864886F70D010701")), TN_ERROR_NO_SIGNED_CONTENT},
        {"unknown content type", with(2, Hex("3010 06092A864886F70D010709 A003 040163")), TN_ERROR_UNSUPPORTED},
        {"bad certificate", with(3, Hex("A003 300100")), TN_ERROR_INVALID_ENCODING},
        {"bad signer info", with(4, Hex("3103 300100")), TN_ERROR_INVALID_ENCODING},
        {"truncated", Bytes(der.begin(), der.end() - 1), TN_ERROR_INVALID_INPUT_LENGTH},
    };
    for (const Case& c : cases) {
        // The error must not depend on how the input is cut, so each case runs whole and byte by
        // byte.
        for (size_t chunk : {0, 1}) {
            P7 reader;
            int status = 0;
            Read(reader, c.der, chunk, &status);
            EXPECT_EQ(status, c.status) << c.name << " chunk " << chunk;
            // Verification after a failed read is refused as a wrong call order, and the flag must
            // still be set to 0, so a caller that ignores the status does not take the message as
            // verified.
            int verified = -1;
            EXPECT_EQ(TnPkcs7VerifyAll(reader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified),
                      TN_ERROR_INVALID_CALL_ORDER);
            EXPECT_EQ(verified, 0);
        }
    }
}

TEST_F(SignedTest, ManySignersCostMemoryInProportion)
{
    // A message may carry as many signer infos as its length allows; the reader and the
    // verification must not copy their records over and over as they grow.
    const DsaSigner& alice = SharedSigner();
    std::vector<Bytes> fields = SignedFields(Sign({'c'}, {&alice}));
    // Large enough to expose repeated copying: growing an array by one record at a time and
    // copying it each time would move about 3000 * 3000 / 2 = 4.5 million records.
    constexpr size_t kSigners = 3000;
    // One real signer info is repeated, so every copy parses and no further signatures need to be
    // made.
    Bytes signer = SplitElements(Body(fields[4]))[0];
    std::vector<Bytes> many(kSigners, signer);
    fields[4] = Wrap(0x31, Join(many));
    // This comes after the assignment to index 4, because erasing the certificates moves the
    // signer infos to index 3.
    fields.erase(fields.begin() + 3);  // no certificates: each signer fails fast with one reason
    Bytes der = SignedContentInfo(fields);
    P7 reader;
    int status = -1;
    // Created after the message is built and before Read, so that its total is about reading and
    // verifying and not about preparing the input.
    AllocationCounter counter(lib);
    EXPECT_EQ(Read(reader, der, 0, &status), Bytes{'c'});
    ASSERT_EQ(status, 0);
    std::multimap<uint32_t, uint32_t> reasons;
    EXPECT_EQ(Verify(reader, &reasons, false), 0);
    // Each signer must leave exactly one reason, so the memory limit is measured with all records
    // present.
    EXPECT_EQ(reasons.size(), kSigners);
    // Linear growth would ask for tens of megabytes here.
    EXPECT_LT(counter.total(), der.size() * 8) << counter.total();
}

TEST_F(SignedTest, WriterChecks)
{
    const DsaSigner& alice = SharedSigner();
    P7 writer;
    ASSERT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteSignedDSA, nullptr, writer.out()), 0);
    // No signer: nothing to sign with.
    EXPECT_EQ(TnPkcs7WriteInit(writer, nullptr, nullptr, nullptr, nullptr), TN_ERROR_INVALID_P7_OBJ);
    // This key object never receives key data, so it stands for any key without a private part.
    // The writer has to refuse it when the signer is set, not later when signing.
    TnKeyObject* publicOnly = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &publicOnly), 0);
    keys.push_back(publicOnly);
    TarnP7SignerKeyCert bad{publicOnly, alice.certDer.data(), U(alice.certDer)};
    EXPECT_EQ(TnSetPkcs7Param(writer, TarnPkcs7ParamSignerKeyCertDer, &bad), TN_ERROR_INVALID_ASSOCIATED_INFO);
    TarnP7SignerKeyCert good{PrivateKey(alice), alice.certDer.data(), U(alice.certDer)};
    // The same writer accepts a good signer after the failed init and the refused key, so neither
    // error leaves it unusable.
    ASSERT_EQ(TnSetPkcs7Param(writer, TarnPkcs7ParamSignerKeyCertDer, &good), 0);
    ASSERT_EQ(TnPkcs7WriteInit(writer, nullptr, nullptr, nullptr, nullptr), 0);
    // Signers are fixed once writing has started; adding one later must be refused.
    EXPECT_EQ(TnSetPkcs7Param(writer, TarnPkcs7ParamSignerKeyCertDer, &good), TN_ERROR_INVALID_CALL_ORDER);
    // This writer type takes no associated info, so any non-null pointer is refused at creation.
    int info = 0;
    P7 other;
    EXPECT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteSignedDSA, &info, other.out()),
              TN_ERROR_INVALID_ASSOCIATED_INFO);
    // A signer given as a certificate object signs as one given by its bytes.
    TnCertObject* cert = nullptr;
    TnDerCoder coders[] = {TnDerCoderSHA1, TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
    TnCertDerInfo certInfo{coders, 3, alice.certDer.data(), U(alice.certDer)};
    ASSERT_EQ(TnCreateCertObject(lib, TnCertImplMpCtx, nullptr, &cert), 0);
    ASSERT_EQ(TnSetCertParam(cert, TnCertParamX509Der, &certInfo), 0);
    P7 byObject;
    ASSERT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteSignedDSA, nullptr, byObject.out()), 0);
    TnPkcs7SignerInfoInput noCert{good.privateKey, nullptr, nullptr};
    // A signer given as objects needs its certificate too. The refusal leaves the object usable,
    // as the complete input is accepted next.
    EXPECT_EQ(TnSetPkcs7Param(byObject, TnPkcs7ParamSignerInfo, &noCert), TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnPkcs7SignerInfoInput input{good.privateKey, cert, nullptr};
    ASSERT_EQ(TnSetPkcs7Param(byObject, TnPkcs7ParamSignerInfo, &input), 0);
    // The caller's certificate handle is released before writing starts, so the writer must not
    // depend on it from here on.
    TnDestroyCertObject(&cert);
    ASSERT_EQ(TnPkcs7WriteInit(byObject, nullptr, nullptr, nullptr, nullptr), 0);
    int written = -1;
    Bytes der = WriteInPieces(byObject, Bytes{'o'}, 0, &written);
    ASSERT_EQ(written, 0);
    P7 reader;
    Read(reader, der, 0, &written);
    ASSERT_EQ(written, 0);
    trustedCerts = {alice.caCertDer};
    std::multimap<uint32_t, uint32_t> reasons;
    EXPECT_EQ(Verify(reader, &reasons), 1);
    // The test certificates carry no identity: the signer list leaves the signer out.
    TnIdentityList* signers = nullptr;
    ASSERT_EQ(TnGetPkcs7Param(reader, TnPkcs7ParamSignerList, &signers), 0);
    // Both counts start at 9, so an active count of 0 has to come from the call.
    uint32_t active = 9, highest = 9;
    ASSERT_EQ(TnGetIdentityListCount(signers, &active, &highest), 0);
    EXPECT_EQ(active, 0u);

    // The output length is known before the first byte and matches what is written.
    uint32_t length = 500;
    P7 sized;
    ASSERT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteSignedDSA, nullptr, sized.out()), 0);
    ASSERT_EQ(TnSetPkcs7Param(sized, TarnPkcs7ParamSignerKeyCertDer, &good), 0);
    // The data length is announced before init; together with the fixed 48-byte signature it lets
    // the total be computed before anything is signed.
    ASSERT_EQ(TnSetPkcs7Param(sized, TnPkcs7ParamDataLen, &length), 0);
    ASSERT_EQ(TnPkcs7WriteInit(sized, nullptr, nullptr, nullptr, nullptr), 0);
    uint64_t total = 0;
    // Asked after init and before the first output byte; the message written afterwards must have
    // exactly this size.
    ASSERT_EQ(TnGetTotalOutputLen64(lib, TnGetOutputLen64ImplPkcs7, sized, &total), 0);
    int status = -1;
    EXPECT_EQ(WriteInPieces(sized, Bytes(500, 1), 64, &status).size(), total);
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace p7test
