// Certificate verification over chains made by OpenSSL: validity, key usage, chains of three,
// trusted and untrusted issuers, issuers that may not issue, reason priority and the failure list.
#include <gtest/gtest.h>

#include <string>

#include "certgen.h"
#include "crypto/api/libctx.h"
#include "ibe/cert/certobj.h"
#include "ibe/cert/certvfy.h"
#include "ibe/identity/tests/idfixture.h"
#include "tn/cert.h"
#include "tn/certvfy.h"
#include "tn/dercoders.h"

namespace {

using certgen::CertProfile;

// Gives each test a verification context, a failure list, three fresh keys and two CA
// certificates, Root and the Intermediate it signed. A test issues end-entity certificates with
// Leaf or its own profile through Cert, runs Verify with a choice of trusted and untrusted
// issuers, then reads the recorded reasons with Reasons.
class VerifyTest : public IdentityFixture {
protected:
    void SetUp() override
    {
        // Has to come first, since the calls below already use lib.
        IdentityFixture::SetUp();
        ASSERT_EQ(TnCreateCertVerifyCtx(lib, TnCertVerifyImplBasic, nullptr, &ctx), 0);
        ASSERT_EQ(TnCreateVerifyFailureList(lib, TnVerifyFailureListImplBasic, nullptr, &failures), 0);
        rootKey = certgen::NewDsaKey();
        midKey = certgen::NewDsaKey();
        leafKey = certgen::NewDsaKey();
        // No issuer name is set and the same key is passed twice, so Root is self-signed.
        CertProfile root;
        root.commonName = "Root";
        root.keyUsage = "critical,keyCertSign";
        root.basicConstraints = "critical,CA:TRUE";
        rootCert = Cert(certgen::MakeCert(root, *rootKey, *rootKey));
        CertProfile mid;
        mid.commonName = "Intermediate";
        mid.issuerName = "Root";
        mid.keyUsage = "critical,keyCertSign";
        // pathlen:0 lets the Intermediate issue end-entity certificates but no further CA. The
        // three-level chain stays within that limit; the "Sub" certificate in a later test exceeds
        // it.
        mid.basicConstraints = "critical,CA:TRUE,pathlen:0";
        midCert = Cert(certgen::MakeCert(mid, *midKey, *rootKey));
    }
    void TearDown() override
    {
        // The loop variable is a reference because the destroy call takes the address of the
        // pointer. The base fixture is torn down last, after the objects created from lib.
        for (TnCertObject*& c : certs) TnDestroyCertObject(&c);
        TnDestroyVerifyFailureList(&failures);
        TnDestroyCertVerifyCtx(&ctx);
        IdentityFixture::TearDown();
    }
    // Decodes DER into a toolkit certificate object that the fixture owns. The checks are EXPECT
    // and not ASSERT because ASSERT can only be used in functions returning void.
    TnCertObject* Cert(const Bytes& der)
    {
        TnCertObject* c = nullptr;
        EXPECT_EQ(TnCreateCertObject(lib, TnCertImplMpCtx, mp, &c), 0);
        // Registered before decoding, so that TearDown also destroys an object whose DER was
        // refused.
        certs.push_back(c);
        // Decoding gets only the public key coder; Verify also passes the signature and digest
        // coders.
        TnDerCoder coders[] = {TnDerCoderDSAPublicKey};
        TnCertDerInfo info{coders, 1, der.data(), (uint32_t)der.size()};
        EXPECT_EQ(TnSetCertParam(c, TnCertParamX509Der, &info), 0);
        return c;
    }
    // Issues an end-entity certificate for leafKey without basicConstraints. Issuer name and
    // signing key are independent, so a test can name one issuer and sign with another's key. An
    // empty keyUsage leaves the extension out, and notBefore is in seconds from now.
    TnCertObject* Leaf(const std::string& issuer, const certgen::Key& issuerKey, const std::string& keyUsage,
                       long notBefore = -86400)
    {
        CertProfile s;
        s.commonName = "alice@example.com";
        s.issuerName = issuer;
        s.keyUsage = keyUsage;
        s.notBeforeOffset = notBefore;
        return Cert(certgen::MakeCert(s, *leafKey, issuerKey));
    }
    // Runs the verification; returns the status and fills verified and the reasons recorded.
    int Verify(TnCertObject* cert, uint32_t usage, std::vector<TnCertObject*> trusted, std::vector<TnCertObject*> other,
               int* verified)
    {
        // Keeps the reasons of an earlier run out of this one. A test that wants them must call
        // Reasons before the next Verify.
        TnClearVerifyFailureList(failures);
        TnTime now{};
        // The certificates are dated relative to the moment they are made, so the check has to use
        // the current time; a fixed date would fall outside their validity.
        EXPECT_EQ(TnGetTime(lib, &now), 0);
        TnCertVerifyInfo info{now, usage};
        TnDerCoder coders[] = {TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1, TnDerCoderSHA1};
        // The lists only point into the vector parameters, which live until this function returns.
        // An empty vector becomes a list with count 0, not a null list.
        TnCertList t{(uint32_t)trusted.size(), trusted.data()}, o{(uint32_t)other.size(), other.data()};
        return TnVerifyCert(cert, ctx, &info, coders, 3, &t, &o, nullptr, failures, verified);
    }
    // Reasons come in the order they were recorded; the most important one is tracked separately
    // as failures->primary.
    std::vector<uint32_t> Reasons()
    {
        std::vector<uint32_t> out;
        for (TnVerifyFailureEntry* e = failures->first; e; e = e->next) out.push_back(e->reason);
        return out;
    }
    // Shared by all Verify calls of a test, so a parameter set on it also applies to the calls
    // that follow.
    TnCertVerifyCtx* ctx = nullptr;
    TnVerifyFailureList* failures = nullptr;
    std::shared_ptr<certgen::Key> rootKey, midKey, leafKey;
    TnCertObject* rootCert = nullptr;
    TnCertObject* midCert = nullptr;
    // Owns each object made by Cert, rootCert and midCert included. Tests use the pointers freely
    // but must not destroy them.
    std::vector<TnCertObject*> certs;
};

using R = std::vector<uint32_t>;

// A rejected certificate is still a successful call: the status is 0, verified is 0 and the reason
// is in the list. A nonzero status means that the request itself could not be carried out.
TEST_F(VerifyTest, ValidityUsageAndDirectIssuer)
{
    int verified = -1;
    TnCertObject* good = Leaf("Root", *rootKey, "critical,digitalSignature");
    EXPECT_EQ(Verify(good, TN_CERT_USAGE_DIGITAL_SIGNATURE, {rootCert}, {}, &verified), 0);
    EXPECT_EQ(verified, 1);
    EXPECT_EQ(Reasons(), R{});
    EXPECT_EQ(failures->noFailure, 1u);

    // Valid only from 86400 seconds ahead, that is from tomorrow. Issuer, signature and usage are
    // fine, so validity is the single reason expected.
    TnCertObject* tomorrow = Leaf("Root", *rootKey, "critical,digitalSignature", 86400);
    EXPECT_EQ(Verify(tomorrow, TN_CERT_USAGE_DIGITAL_SIGNATURE, {rootCert}, {}, &verified), 0);
    EXPECT_EQ(verified, 0);
    EXPECT_EQ(Reasons(), R{TN_VFY_FAIL_REASON_CERT_VALIDITY});

    // The extension is present but lacks the requested digitalSignature bit. It is not marked
    // critical, and is enforced all the same.
    TnCertObject* wrongUsage = Leaf("Root", *rootKey, "keyEncipherment");
    EXPECT_EQ(Verify(wrongUsage, TN_CERT_USAGE_DIGITAL_SIGNATURE, {rootCert}, {}, &verified), 0);
    EXPECT_EQ(verified, 0);
    EXPECT_EQ(Reasons(), R{TN_VFY_FAIL_REASON_CERT_KEY_USAGE});

    // End-entity certificates without keyUsage stay acceptable for any usage.
    TnCertObject* noUsage = Leaf("Root", *rootKey, "");
    EXPECT_EQ(
        Verify(noUsage, TN_CERT_USAGE_DIGITAL_SIGNATURE | TN_CERT_USAGE_NON_REPUDIATION, {rootCert}, {}, &verified), 0);
    EXPECT_EQ(verified, 1);

    // This usage value is refused as input, not judged. The previous call left verified at 1, so
    // the next check shows that the error path resets it to 0.
    EXPECT_EQ(Verify(good, 0x0001, {rootCert}, {}, &verified), TN_ERROR_INVALID_INPUT);
    EXPECT_EQ(verified, 0);
    // A trusted root verifies itself; untrusted, it signs itself in vain.
    EXPECT_EQ(Verify(rootCert, TN_CERT_USAGE_KEY_CERT_SIGN, {rootCert}, {}, &verified), 0);
    EXPECT_EQ(verified, 1);
    EXPECT_EQ(Verify(rootCert, TN_CERT_USAGE_KEY_CERT_SIGN, {}, {rootCert}, &verified), 0);
    EXPECT_EQ(verified, 0);
    EXPECT_EQ(Reasons(), R{TN_VFY_FAIL_REASON_CERT_CHAIN});
    // Not in any list: no issuer.
    EXPECT_EQ(Verify(good, TN_CERT_USAGE_DIGITAL_SIGNATURE, {}, {}, &verified), 0);
    EXPECT_EQ(verified, 0);
    EXPECT_EQ(Reasons(), R{TN_VFY_FAIL_REASON_CERT_CHAIN});
    // Another key signed it.
    TnCertObject* forged = Leaf("Root", *midKey, "digitalSignature");
    // The issuer is found by name, but the signature made with midKey does not match Root's public
    // key. The reason is the same as for a missing issuer.
    EXPECT_EQ(Verify(forged, TN_CERT_USAGE_DIGITAL_SIGNATURE, {rootCert}, {}, &verified), 0);
    EXPECT_EQ(verified, 0);
    EXPECT_EQ(Reasons(), R{TN_VFY_FAIL_REASON_CERT_CHAIN});
}

// The second list only supplies certificates to climb through; a chain counts only when it reaches
// the first, trusted list. Here the path is leaf, Intermediate, Root.
TEST_F(VerifyTest, ThreeLevelChain)
{
    int verified = -1;
    TnCertObject* leaf = Leaf("Intermediate", *midKey, "critical,digitalSignature");
    EXPECT_EQ(Verify(leaf, TN_CERT_USAGE_DIGITAL_SIGNATURE, {rootCert}, {midCert}, &verified), 0);
    EXPECT_EQ(verified, 1);
    EXPECT_EQ(Reasons(), R{});
    // Both in the untrusted list: the chain climbs to the root, which signs itself but is trusted
    // by nobody.
    EXPECT_EQ(Verify(leaf, TN_CERT_USAGE_DIGITAL_SIGNATURE, {}, {midCert, rootCert}, &verified), 0);
    EXPECT_EQ(verified, 0);
    // ASSERT, because the lines below dereference failures->first, which exists only if a reason
    // was recorded.
    ASSERT_EQ(Reasons(), R{TN_VFY_FAIL_REASON_CERT_CHAIN});
    TnCertText* cn = nullptr;
    // The entry carries the certificate at which the climb ended, not the leaf being verified.
    ASSERT_EQ(TnGetCertParam(failures->first->cert, TnCertParamSubjectCommonName, &cn), 0);
    EXPECT_STREQ(cn->text, "Root");
    // The intermediate trusted directly is enough.
    EXPECT_EQ(Verify(leaf, TN_CERT_USAGE_DIGITAL_SIGNATURE, {midCert}, {}, &verified), 0);
    EXPECT_EQ(verified, 1);
    // An expired intermediate: its own reason is recorded.
    CertProfile oldMid;
    oldMid.commonName = "Intermediate";
    oldMid.issuerName = "Root";
    oldMid.keyUsage = "keyCertSign";
    oldMid.basicConstraints = "critical,CA:TRUE";
    // Valid from three days ago until two days ago. Name and key equal those of the good
    // Intermediate, so the leaf's signature still matches and only the dates can cause the
    // rejection.
    oldMid.notBeforeOffset = -3 * 86400;
    oldMid.notAfterOffset = -2 * 86400;
    TnCertObject* expired = Cert(certgen::MakeCert(oldMid, *midKey, *rootKey));
    EXPECT_EQ(Verify(leaf, TN_CERT_USAGE_DIGITAL_SIGNATURE, {rootCert}, {expired}, &verified), 0);
    EXPECT_EQ(verified, 0);
    EXPECT_EQ(Reasons(), R{TN_VFY_FAIL_REASON_CERT_VALIDITY});
}

// Being in the trusted list does not turn a certificate into an issuer: the cases trust the issuer
// directly, and it still has to be marked as a CA and, if it has a keyUsage, be allowed to sign
// certificates.
TEST_F(VerifyTest, IssuersMustBeCertificateAuthorities)
{
    int verified = -1;
    // raw replaces basicConstraints where the exact DER matters. expected is the value of
    // verified; the status is 0 in each case.
    struct Case {
        std::string keyUsage, basicConstraints;
        Bytes raw;
        int expected;
    } cases[] = {
        {"keyCertSign", "critical,CA:TRUE", {}, 1},
        {"", "critical,CA:TRUE", {}, 1},                  // no keyUsage: the CA flag decides
        {"keyCertSign", "", {}, 0},                       // no basicConstraints
        {"keyCertSign", "critical,CA:FALSE", {}, 0},      // not a CA
        {"keyCertSign", "", Hex("30030201 05"), 0},       // pathLen alone does not make a CA
        {"digitalSignature", "critical,CA:TRUE", {}, 0},  // keyUsage without keyCertSign
    };
    for (const Case& c : cases) {
        CertProfile issuer;
        issuer.commonName = "Issuer";
        issuer.keyUsage = c.keyUsage;
        issuer.basicConstraints = c.basicConstraints;
        // The one raw value, 30 03 02 01 05, is a sequence of three bytes holding just the integer
        // 5. The CA flag is absent, and its default is false.
        issuer.basicConstraintsRaw = c.raw;
        // Issuer and leaf are signed with the same key in each round, so the issuer's extensions
        // are the only thing that varies.
        TnCertObject* issuerCert = Cert(certgen::MakeCert(issuer, *midKey, *midKey));
        TnCertObject* leaf = Leaf("Issuer", *midKey, "digitalSignature");
        EXPECT_EQ(Verify(leaf, TN_CERT_USAGE_DIGITAL_SIGNATURE, {issuerCert}, {}, &verified), 0);
        // The cases share this line, so the message has to identify the one that failed.
        EXPECT_EQ(verified, c.expected) << c.keyUsage << "/" << c.basicConstraints << "/" << ToHex(c.raw);
    }
    // The intermediate allows no further CA below it (pathlen 0).
    CertProfile sub;
    // Makes the chain leaf, Sub, Intermediate, Root. A path length counts the CA certificates
    // below its holder, leaf excluded: Sub makes that 1, above the Intermediate's limit of 0.
    sub.commonName = "Sub";
    sub.issuerName = "Intermediate";
    sub.keyUsage = "keyCertSign";
    sub.basicConstraints = "critical,CA:TRUE";
    auto subKey = certgen::NewDsaKey();
    TnCertObject* subCert = Cert(certgen::MakeCert(sub, *subKey, *midKey));
    TnCertObject* leaf = Leaf("Sub", *subKey, "digitalSignature");
    EXPECT_EQ(Verify(leaf, TN_CERT_USAGE_DIGITAL_SIGNATURE, {rootCert}, {midCert, subCert}, &verified), 0);
    EXPECT_EQ(verified, 0);
    // Trusting the Intermediate directly does not lift its path length limit.
    EXPECT_EQ(Verify(leaf, TN_CERT_USAGE_DIGITAL_SIGNATURE, {midCert}, {subCert}, &verified), 0);
    EXPECT_EQ(verified, 0);
    // With Sub trusted the climb ends there, so the Intermediate and its limit do not come into
    // play.
    EXPECT_EQ(Verify(leaf, TN_CERT_USAGE_DIGITAL_SIGNATURE, {subCert}, {}, &verified), 0);
    EXPECT_EQ(verified, 1);
}

// A names B as issuer and B names A, so looking up the next issuer always succeeds: leaf, A, B, A
// and so on. The verification has to end by itself and report a chain failure.
TEST_F(VerifyTest, IssuersNamingEachOtherEndTheClimb)
{
    auto aKey = certgen::NewDsaKey(), bKey = certgen::NewDsaKey();
    CertProfile a, b;
    a.commonName = "A";
    a.issuerName = "B";
    // No path length is given, here or for B, so that such a limit cannot be what ends the climb.
    a.basicConstraints = "critical,CA:TRUE";
    b.commonName = "B";
    b.issuerName = "A";
    b.basicConstraints = "critical,CA:TRUE";
    // Each is signed with the other's key, so the signatures are genuine and cannot stop the climb
    // early either.
    TnCertObject* certA = Cert(certgen::MakeCert(a, *aKey, *bKey));
    TnCertObject* certB = Cert(certgen::MakeCert(b, *bKey, *aKey));
    TnCertObject* leaf = Leaf("A", *aKey, "digitalSignature");
    int verified = -1;
    EXPECT_EQ(Verify(leaf, TN_CERT_USAGE_DIGITAL_SIGNATURE, {}, {certA, certB}, &verified), 0);
    EXPECT_EQ(verified, 0);
    EXPECT_EQ(Reasons(), R{TN_VFY_FAIL_REASON_CERT_CHAIN});
}

TEST_F(VerifyTest, DistrictModes)
{
    int verified = -1;
    TnCertObject* user = Leaf("Root", *rootKey, "digitalSignature");
    // An ordinary user certificate passes under each accepted mode, even though no storage or
    // transport is supplied.
    for (uint32_t mode : {1u, 2u, 256u}) {
        ASSERT_EQ(TnSetCertVerifyParam(ctx, TnCertVerifyParamCurrentDistrictCheck, &mode), 0);
        EXPECT_EQ(Verify(user, TN_CERT_USAGE_DIGITAL_SIGNATURE, {rootCert}, {}, &verified), 0) << mode;
        EXPECT_EQ(verified, 1) << mode;
    }
    CertProfile district;
    // Differs from the user certificate above only in the common name and its string type, 0x14
    // for T61String. Key, issuer, usage and dates are the same, so a different result comes from
    // the name.
    district.commonName = "example.com#3:S";
    district.nameType = 0x14;
    district.issuerName = "Root";
    district.keyUsage = "digitalSignature";
    TnCertObject* districtCert = Cert(certgen::MakeCert(district, *leafKey, *rootKey));
    // Under this mode the district certificate yields an error status, not a verdict of 0, because
    // the question could not be answered.
    uint32_t strict = 256;
    ASSERT_EQ(TnSetCertVerifyParam(ctx, TnCertVerifyParamCurrentDistrictCheck, &strict), 0);
    // The district's current parameters cannot be looked for without storage or transport.
    EXPECT_EQ(Verify(districtCert, TN_CERT_USAGE_DIGITAL_SIGNATURE, {rootCert}, {}, &verified),
              TN_ERROR_NO_TRANSPORT_CTX);
    uint32_t none = 1;
    // The same certificate passes in mode 1 with nothing else changed, so this mode does not need
    // the lookup.
    ASSERT_EQ(TnSetCertVerifyParam(ctx, TnCertVerifyParamCurrentDistrictCheck, &none), 0);
    EXPECT_EQ(Verify(districtCert, TN_CERT_USAGE_DIGITAL_SIGNATURE, {rootCert}, {}, &verified), 0);
    EXPECT_EQ(verified, 1);
    // The modes are separate values and not bits to combine: 1 and 2 are accepted, 3 is not.
    uint32_t bad = 3;
    EXPECT_EQ(TnSetCertVerifyParam(ctx, TnCertVerifyParamCurrentDistrictCheck, &bad), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnSetCertVerifyParam(ctx, TnCertVerifyParamCurrentDistrictCheck, nullptr),
              TN_ERROR_INVALID_ASSOCIATED_INFO);
    // The parameter selector is itself a function, which is why the test can call it directly.
    EXPECT_EQ(TnCertVerifyParamCurrentDistrictCheck(ctx, &none, 401), TN_ERROR_INVALID_GET);
}

// Fills the failure list by hand first, without any verification, then passes TnVerifyCert
// unusable arguments one at a time.
TEST_F(VerifyTest, FailureListAndArguments)
{
    // Reason priority: the lowest low byte wins.
    ASSERT_EQ(TarnAddVerifyListEntry(failures, TN_VFY_FAIL_REASON_CERT_VALIDITY, rootCert), 0);
    ASSERT_EQ(TarnAddVerifyListEntry(failures, TN_VFY_FAIL_REASON_DIST_NOT_CURRENT, nullptr), 0);
    ASSERT_EQ(TarnAddVerifyListEntry(failures, TN_VFY_FAIL_REASON_CERT_CHAIN, nullptr), 0);
    // Reason 0 is accepted but adds no entry, and a null list in the next line is tolerated. That
    // is why the count below is 3 after four calls on this list.
    ASSERT_EQ(TarnAddVerifyListEntry(failures, 0, nullptr), 0);
    ASSERT_EQ(TarnAddVerifyListEntry(nullptr, 1, nullptr), 0);
    // This reason was added second of three, so neither the first nor the last entry wins by
    // position.
    EXPECT_EQ(failures->primary->reason, (uint32_t)TN_VFY_FAIL_REASON_DIST_NOT_CURRENT);
    uint32_t count = 0;
    ASSERT_EQ(TnGetVerifyFailureCount(failures, &count), 0);
    EXPECT_EQ(count, 3u);
    TnVerifyFailureEntry* entry = nullptr;
    ASSERT_EQ(TnGetVerifyFailureEntry(failures, 0, &entry), 0);
    EXPECT_STREQ(entry->reasonText, "TN_VFY_FAIL_REASON_CERT_VALIDITY");
    EXPECT_NE(entry->cert, nullptr);
    // The entry holds a certificate object of its own, not the pointer passed in.
    EXPECT_NE(entry->cert, rootCert);
    // Indexes start at 0 and follow the order of adding, so 2 is the chain entry and its
    // predecessor the district one. Index 3 is just past the end.
    ASSERT_EQ(TnGetVerifyFailureEntry(failures, 2, &entry), 0);
    EXPECT_EQ(entry->prev->reason, (uint32_t)TN_VFY_FAIL_REASON_DIST_NOT_CURRENT);
    EXPECT_EQ(TnGetVerifyFailureEntry(failures, 3, &entry), TN_ERROR_NO_ELEMENT_AT_INDEX);
    // A code without a known name is still recorded, with a placeholder text, and becomes index 3.
    ASSERT_EQ(TarnAddVerifyListEntry(failures, 4242, nullptr), 0);
    ASSERT_EQ(TnGetVerifyFailureEntry(failures, 3, &entry), 0);
    EXPECT_STREQ(entry->reasonText, "Unknown reason");
    EXPECT_EQ(TnClearVerifyFailureList(failures), 0);
    EXPECT_EQ(failures->noFailure, 1u);
    EXPECT_EQ(failures->primary, nullptr);
    // A list without the Impl records nothing.
    TnVerifyFailureList* bare = nullptr;
    // A failure list can be created without an Impl, unlike the verification context at the end of
    // this test, which returns TN_ERROR_NO_IMPL.
    ASSERT_EQ(TnCreateVerifyFailureList(lib, nullptr, nullptr, &bare), 0);
    EXPECT_EQ(TarnAddVerifyListEntry(bare, 1, nullptr), 0);
    EXPECT_EQ(bare->count, 0u);
    TnDestroyVerifyFailureList(&bare);
    EXPECT_EQ(TnCreateVerifyFailureList(lib, TnVerifyFailureListImplBasic, ctx, &bare),
              TN_ERROR_INVALID_ASSOCIATED_INFO);

    // Starts at a value that is no verdict, so the check for 0 at the end proves that the failing
    // calls wrote to it.
    int verified = 7;
    TnTime now{2024, 1, 1, 0, 0, 0};
    TnCertVerifyInfo info{now, 0};
    EXPECT_EQ(TnVerifyCert(nullptr, ctx, &info, nullptr, 0, nullptr, nullptr, nullptr, nullptr, &verified),
              TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnVerifyCert(rootCert, nullptr, &info, nullptr, 0, nullptr, nullptr, nullptr, nullptr, &verified),
              TN_ERROR_NO_CERT_VERIFY_CTX);
    // A context posing as a certificate: the library is expected to recognise the wrong kind of
    // object and return an error.
    TnCertObject* notCerts[] = {reinterpret_cast<TnCertObject*>(ctx)};
    TnCertList wrong{1, notCerts};
    EXPECT_EQ(TnVerifyCert(rootCert, ctx, &info, nullptr, 0, &wrong, nullptr, nullptr, nullptr, &verified),
              TN_ERROR_INVALID_INPUT);
    EXPECT_EQ(TnVerifyCert(rootCert, ctx, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, &verified),
              TN_ERROR_INVALID_INPUT);
    // Month and day are each within their usual ranges, but February 2024 has 29 days, so only a
    // real calendar check catches this.
    TnCertVerifyInfo badTime{{2024, 2, 30, 0, 0, 0}, 0};
    EXPECT_EQ(TnVerifyCert(rootCert, ctx, &badTime, nullptr, 0, nullptr, nullptr, nullptr, nullptr, &verified),
              TN_ERROR_INVALID_TIME);
    // The same mix-up for the context argument, with a failure list in its place.
    EXPECT_EQ(TnVerifyCert(rootCert, reinterpret_cast<TnCertVerifyCtx*>(failures), &info, nullptr, 0, nullptr, nullptr,
                           nullptr, nullptr, &verified),
              TN_ERROR_INVALID_CERT_VFY_CTX);
    TnCertVerifyCtx* none = nullptr;
    EXPECT_EQ(TnCreateCertVerifyCtx(lib, nullptr, nullptr, &none), TN_ERROR_NO_IMPL);
    EXPECT_EQ(verified, 0);
}

}  // namespace
