// District parameter download and the district provider, against the local district: both text
// forms fill a district completely, by qualified name and by domain; texts that are not the
// district's own or are broken are refused and leave the district as it was.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>

#include "der.h"
#include "ibe/district/distobj.h"
#include "localdistrict.h"
#include "pki.h"
#include "providers/qxlib/source/qxdistrict.h"
#include "providers/storage/storagectx.h"
#include "providers/transport/secure/districtprov.h"
#include "providers/transport/transctx.h"
#include "tn/file.h"
#include "tn/ibe.h"
#include "tn/status.h"
#include "tn/storage.h"

using namespace krdistrict;

namespace {

// Follows district texts from the local server or from storage into a TnDistrictObject.
// DistrictDownload switches the server's district to a variant, downloads it and compares the
// object with the same text built again, through ExpectFilled. CraftedText signs contents of its
// own, to reach fields and damages that have to be set by hand, and takes the steps singly:
// qxDistrictParametersNew parses, qxDistrictParametersVerify checks signer and name,
// TarnSetDistFromQxParams fills. That order matters, since a text can pass one step and be refused
// by the next.
const unsigned char kEmailSchema[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x02, 0x01, 0x01};

class DistrictDownload : public LocalDistrictTest {
protected:
    // Builds the text anew at the server's time. Tests compare it with the text a district kept
    // from a download, so the same form, variant and time must give the same bytes.
    std::string Text(District& d, ParamsForm form, ParamsVariant variant = ParamsVariant::kGood)
    {
        return d.ParamsText(form, variant, server().Now());
    }
    // Checks a filled district against the name and text expected. The ASSERT lines leave only
    // this helper on failure; the calling test goes on.
    void ExpectFilled(TnDistrictObject* d, const std::string& qualified, uint32_t paramSets, const std::string& text)
    {
        ASSERT_NE(nullptr, d->qualifiedName);
        EXPECT_EQ(qualified, d->qualifiedName);
        // The domain is the part before '#': "alpha.test#1" gives "alpha.test".
        EXPECT_EQ(qualified.substr(0, qualified.find('#')), d->domainName);
        EXPECT_GT(d->validFrom.year, 2000);
        // Compares years first and months only within one year, so December to the next January
        // passes by the year alone.
        EXPECT_TRUE(d->validUntil.year > d->validFrom.year ||
                    (d->validUntil.year == d->validFrom.year && d->validUntil.month > d->validFrom.month));
        EXPECT_EQ(paramSets, d->paramCount);
        // The first set is the current one, which matters for the IETF district with its two sets.
        EXPECT_EQ(d->params[0], d->currentParams);
        ASSERT_EQ(1u, d->schemas.count);
        EXPECT_EQ(0, std::memcmp(kEmailSchema, d->schemas.oids[0].data, sizeof kEmailSchema));
        ASSERT_NE(nullptr, d->dsaParams);
        // Lengths in bytes: 128 and 20 are a 1024-bit p and a 160-bit q.
        EXPECT_EQ(128u, d->dsaParams->pLength);
        EXPECT_EQ(20u, d->dsaParams->qLength);
        EXPECT_EQ(2u, d->trustedCerts.count);
        EXPECT_EQ(5u, d->extensions.count);
        const char* keyServer = nullptr;
        EXPECT_EQ(0, TnGetDistrictParam(d, TnDistrictParamKeyServer, &keyServer));
        std::string domain = qualified.substr(0, qualified.find('#'));
        // The key server's name is in lower case even when the district was asked for as
        // "Beta.IETF#1", which gives "keys.beta.ietf". The cast to unsigned char is needed because
        // tolower is undefined for negative values.
        for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ("keys." + domain, keyServer ? keyServer : "");
        ASSERT_NE(nullptr, d->providerText);
        // The district keeps the text byte for byte, line ends included.
        EXPECT_EQ(text, d->providerText);
    }
};

TEST_F(DistrictDownload, BothFormsFillTheDistrictByQualifiedNameOrDomain)
{
    struct Case {
        const char* asked;
        District& district;
        ParamsForm form;
        uint32_t sets;
    };
    for (const Case& c :
         {Case{"alpha.test#1", alpha(), ParamsForm::kOld, 1u}, Case{"alpha.test", alpha(), ParamsForm::kOld, 1u},
          Case{"Beta.IETF#1", beta(), ParamsForm::kIetf, 2u}, Case{"beta.ietf", beta(), ParamsForm::kIetf, 2u}}) {
        SCOPED_TRACE(c.asked);
        TnDistrictObject* d = NewDistrict(c.asked);
        uint32_t flags = 0;
        ASSERT_EQ(0, TarnDefaultDownloadParameters(transport, d, &flags));
        EXPECT_EQ(0x1001u, flags);
        const std::string asked = c.asked;
        // A name asked for without a number gets it from the text, so "alpha.test" becomes
        // "alpha.test#1". "Beta.IETF#1" is expected back in the spelling of the caller.
        const std::string qualified = asked.find('#') == std::string::npos ? asked + "#1" : asked;
        ExpectFilled(d, qualified, c.sets, Text(c.district, c.form));
    }
}

TEST_F(DistrictDownload, TheTransportSlotFetchesByTheEscapedNameAndTraces)
{
    // Tracing has to be switched on before the request; the null value starts it.
    ASSERT_EQ(0, TnSetTransportParam(transport, TnTransportParamDownloadTrace, nullptr));
    TnDistrictObject* d = NewDistrict("alpha.test#1");
    uint32_t flags = 0;
    TarnDownloadParametersRequest request{d, &flags};
    ASSERT_NE(nullptr, transport->downloadParameters);
    // Goes through the transport's function pointer with the arguments packed in a request, where
    // the other tests call the default download directly. Both must give the same flags.
    ASSERT_EQ(0, transport->downloadParameters(transport, &request));
    EXPECT_EQ(0x1001u, flags);
    const TnDownloadTrace* trace = nullptr;
    ASSERT_EQ(0, TnGetTransportParam(transport, TnTransportParamDownloadTrace, &trace));
    ASSERT_EQ(1u, trace->count);
    EXPECT_EQ(TN_DOWNLOAD_DISTRICT_PARAMETERS, trace->entries[0].requestFlags);
    // The '#' has to be sent as %23. Left as it stands, it would begin the URL's fragment, and the
    // number would not reach the server as part of the path.
    EXPECT_STREQ("https://params.alpha.test/params/alpha.test%231.pem", trace->entries[0].url);
    EXPECT_EQ(200, trace->entries[0].httpStatus);
    // The HTTP status and the library's own status are recorded apart: 200 from the server and 0
    // for success.
    EXPECT_EQ(0, trace->entries[0].status);
}

TEST_F(DistrictDownload, LineEndsAreTakenAsTheyStand)
{
    for (ParamsVariant v : {ParamsVariant::kCrlf, ParamsVariant::kMixedLines}) {
        SCOPED_TRACE(VariantText(v));
        // Changes what the server hands out, so it has to come before the download.
        Change(alpha(), [v](DistrictSettings& s) { s.paramsVariant = v; });
        TnDistrictObject* d = NewDistrict("alpha.test#1");
        uint32_t flags = 0;
        ASSERT_EQ(0, TarnDefaultDownloadParameters(transport, d, &flags));
        // The expected text is built with the same variant, so a district that had normalised the
        // line ends would fail here.
        ExpectFilled(d, "alpha.test#1", 1, Text(alpha(), ParamsForm::kOld, v));
    }
    // The same texts read from storage, and an IETF text with CR LF after its marker only.
    std::string ietf = Text(beta(), ParamsForm::kIetf);
    // Puts a CR before the first line feed only: the marker line then ends in CR LF, and the lines
    // after it keep the ends they had.
    ietf.insert(ietf.find('\n'), "\r");
    TnDistrictObject* d = NewDistrict("beta.ietf#1");
    ASSERT_EQ(0, TarnSetDistFromParamsText(ietf.c_str(), static_cast<uint32_t>(ietf.size()), d, mp, nullptr, lib));
    EXPECT_EQ(2u, d->paramCount);
}

TEST_F(DistrictDownload, TextsThatAreNotTheDistrictsOwnOrAreBrokenLeaveItAsItWas)
{
    struct Case {
        ParamsVariant variant;
        int status;
    };
    // Texts that can be read but fail the check of signature, certificates or validity are not
    // verified. A truncated text or garbage counts as an unknown district instead, although the
    // parser itself, tested further down, answers damaged texts with TN_ERROR_INVALID_DIST_PARAMS.
    const Case cases[] = {
        {ParamsVariant::kBadSignature, TN_ERROR_DISTRICT_NOT_VERIFIED},
        {ParamsVariant::kWrongSigner, TN_ERROR_DISTRICT_NOT_VERIFIED},
        {ParamsVariant::kExpired, TN_ERROR_DISTRICT_NOT_VERIFIED},
        {ParamsVariant::kUnknownCa, TN_ERROR_DISTRICT_NOT_VERIFIED},
        {ParamsVariant::kMissingCerts, TN_ERROR_DISTRICT_NOT_VERIFIED},
        {ParamsVariant::kExtraBlock, TN_ERROR_DISTRICT_NOT_VERIFIED},
        {ParamsVariant::kForeignSignature, TN_ERROR_DISTRICT_NOT_VERIFIED},
        {ParamsVariant::kFirstNotCa, TN_ERROR_DISTRICT_NOT_VERIFIED},
        {ParamsVariant::kForeignCa, TN_ERROR_DISTRICT_NOT_VERIFIED},
        {ParamsVariant::kSignerFirst, TN_ERROR_DISTRICT_NOT_VERIFIED},
        {ParamsVariant::kTruncated, TN_ERROR_UNKNOWN_DISTRICT},
        {ParamsVariant::kGarbage, TN_ERROR_UNKNOWN_DISTRICT},
    };
    for (const char* asked : {"alpha.test#1", "alpha.test"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(asked) + " " + VariantText(c.variant));
            // The case before left a bad variant on the server, and the district has to be filled
            // from a good text first.
            Change(alpha(), [](DistrictSettings& s) { s.paramsVariant = ParamsVariant::kGood; });
            TnDistrictObject* d = Downloaded(asked);
            // The pointers are kept to show that a refused download leaves the very same objects
            // in place, not equal copies built again.
            const TnParameterObject* params = d->currentParams;
            const char* text = d->providerText;
            ASSERT_NE(nullptr, text);
            // A copy of the characters, since the pointer alone would not reveal a text
            // overwritten in place.
            const std::string good = text;
            Change(alpha(), [&c](DistrictSettings& s) { s.paramsVariant = c.variant; });
            // Starts at a value other than 0, so that the 0 expected below proves the failing call
            // wrote it.
            uint32_t flags = 7;
            EXPECT_EQ(c.status, TarnDefaultDownloadParameters(transport, d, &flags));
            EXPECT_EQ(0u, flags);
            EXPECT_EQ(params, d->currentParams);
            EXPECT_EQ(text, d->providerText);
            ExpectFilled(d, "alpha.test#1", 1, good);
        }
    }
    // A district never fetched stays empty.
    Change(alpha(), [](DistrictSettings& s) { s.paramsVariant = ParamsVariant::kWrongSigner; });
    TnDistrictObject* fresh = NewDistrict("alpha.test");
    uint32_t flags = 0;
    EXPECT_EQ(TN_ERROR_DISTRICT_NOT_VERIFIED, TarnDefaultDownloadParameters(transport, fresh, &flags));
    // The district was asked for by domain only. A name left here would have been taken from the
    // refused text.
    EXPECT_EQ(nullptr, fresh->qualifiedName);
    EXPECT_EQ(0u, fresh->paramCount);
    EXPECT_EQ(0u, fresh->trustedCerts.count);
}

TEST_F(DistrictDownload, ANameTheServerDoesNotHaveIsAnUnknownDistrict)
{
    ASSERT_EQ(0, TnSetTransportParam(transport, TnTransportParamDownloadTrace, nullptr));
    // The local district exists under number 1, so only the number makes this name unknown.
    TnDistrictObject* d = NewDistrict("alpha.test#7");
    uint32_t flags = 0;
    EXPECT_EQ(TN_ERROR_UNKNOWN_DISTRICT, TarnDefaultDownloadParameters(transport, d, &flags));
    const TnDownloadTrace* trace = nullptr;
    ASSERT_EQ(0, TnGetTransportParam(transport, TnTransportParamDownloadTrace, &trace));
    // One entry means that the 404 was final and no second address was tried. Failed requests are
    // traced as well.
    ASSERT_EQ(1u, trace->count);
    EXPECT_EQ(404, trace->entries[0].httpStatus);
    EXPECT_EQ(0u, d->paramCount);
}

// A stored text filled with a storage context: the math context of its parameters is looked up
// in storage, and not finding it is no failure.
TEST_F(DistrictDownload, StoredTextsLookUpTheirCacheEntries)
{
    TnIBECacheCtx* cache = nullptr;
    ASSERT_EQ(0, TnCreateIBECacheCtx(lib, TnIBECacheCtxImplBasic, nullptr, &cache));
    // The cache context is put into the library context before the districts are filled and the
    // entry is stored.
    ASSERT_EQ(0, TnSetLibCtxParam(lib, TnLibCtxParamIBECacheCtx, cache));
    std::string folder = (std::filesystem::temp_directory_path() / "kr-keyproto-store-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so it needs the string's own buffer, and
    // folder holds the created path afterwards.
    ASSERT_NE(nullptr, mkdtemp(folder.data()));
    TnFileCtx* files = nullptr;
    ASSERT_EQ(0, TnCreateFileCtx(lib, TnFileImplWin32, nullptr, &files));
    TnStorageCtx* storage = nullptr;
    ASSERT_EQ(0, TnCreateStorageCtx(lib, TnStorageImplBasic, nullptr, &storage));
    TnStorageFileWin32Info info{files, folder.c_str()};
    ASSERT_EQ(0, TnAddStorageProvider(storage, TnStorageFileWin32, &info));

    const std::string text = Text(alpha(), ParamsForm::kOld);
    const auto size = static_cast<uint32_t>(text.size());
    TnDistrictObject* first = NewDistrict("alpha.test#1");
    // Nothing is stored yet, so this lookup finds no entry, and the fill must still succeed.
    ASSERT_EQ(0, TarnSetDistFromParamsText(text.c_str(), size, first, mp, storage, lib));
    // Stores the entry of the first district, so that the second fill of the same text has one to
    // find.
    ASSERT_EQ(0, TarnStoreIBECacheEntry(nullptr, storage, first, nullptr));
    uint32_t count = 0;
    ASSERT_EQ(0, TnGetEntryCount(lib, storage, TN_ENTRY_IBE_CACHE, nullptr, &count));
    EXPECT_EQ(1u, count);
    TnDistrictObject* second = NewDistrict("alpha.test#1");
    ASSERT_EQ(0, TarnSetDistFromParamsText(text.c_str(), size, second, mp, storage, lib));
    ExpectFilled(second, "alpha.test#1", 1, text);

    // The storage goes before the file context, which its provider was given.
    TnDestroyStorageCtx(&storage);
    TnDestroyFileCtx(&files);
    TnDestroyIBECacheCtx(&cache);
    std::error_code ec;
    // This overload reports through ec instead of throwing, so a failed clean-up does not end the
    // test with an exception.
    std::filesystem::remove_all(folder, ec);
}

// The verification asks for the district that was asked for, not for whatever the text names.
TEST_F(DistrictDownload, AGoodTextOfAnotherDistrictIsRefused)
{
    const std::string text = Text(alpha(), ParamsForm::kOld);
    QxDistrictParams* params = nullptr;
    ASSERT_EQ(0, qxDistrictParametersNew(&params, text.c_str(), static_cast<uint32_t>(text.size()), mp, lib));
    // A null name is not checked, so the domain and the qualified name can be tried separately.
    // The domain is compared without regard to case.
    EXPECT_EQ(0, qxDistrictParametersVerify(params, "ALPHA.test", nullptr, lib));
    EXPECT_EQ(0, qxDistrictParametersVerify(params, nullptr, "alpha.test#1", lib));
    // The number counts too: the same domain under #2 is another district.
    EXPECT_EQ(TN_ERROR_DISTRICT_NOT_VERIFIED, qxDistrictParametersVerify(params, nullptr, "alpha.test#2", lib));
    EXPECT_EQ(TN_ERROR_DISTRICT_NOT_VERIFIED, qxDistrictParametersVerify(params, "beta.ietf", nullptr, lib));
    // "test" is the tail of "alpha.test", and a match on the ending must not be enough.
    EXPECT_EQ(TN_ERROR_DISTRICT_NOT_VERIFIED, qxDistrictParametersVerify(params, "test", nullptr, lib));
    // Asked by both names, the text must be the district of both.
    EXPECT_EQ(0, qxDistrictParametersVerify(params, "Alpha.Test", "alpha.test#1", lib));
    // One fitting name is not enough: the qualified name is right here, but the domain belongs to
    // the other district.
    EXPECT_EQ(TN_ERROR_DISTRICT_NOT_VERIFIED, qxDistrictParametersVerify(params, "beta.ietf", "alpha.test#1", lib));
    qxDistrictParametersFree(&params, lib);

    // A district whose domain and qualified name disagree gets the parameters of neither.
    TnDistrictObject* mixed = NewDistrict("beta.ietf");
    // The object now has the domain beta.ietf and the qualified name alpha.test#1. Whichever text
    // is fetched, one of the two names does not fit it.
    ASSERT_EQ(0, TnSetDistrictParam(mixed, TnDistrictParamQualifiedName, const_cast<char*>("alpha.test#1")));
    uint32_t flags = 0;
    EXPECT_EQ(TN_ERROR_DISTRICT_NOT_VERIFIED, TarnDefaultDownloadParameters(transport, mixed, &flags));
    EXPECT_EQ(0u, mixed->paramCount);
    EXPECT_EQ(nullptr, mixed->providerText);
}

TEST_F(DistrictDownload, StoredTextsFillWithoutTheNetworkAndKeepTheDistrictsName)
{
    const std::string text = Text(beta(), ParamsForm::kIetf);
    TnDistrictObject* d = NewDistrict("beta.ietf");
    ASSERT_EQ(0, TarnSetDistFromParamsText(text.c_str(), static_cast<uint32_t>(text.size()), d, mp, nullptr, lib));
    ExpectFilled(d, "beta.ietf#1", 2, text);
    // A district that has its qualified name keeps it.
    TnDistrictObject* named = NewDistrict("beta.ietf#5");
    ASSERT_EQ(0, TarnSetDistFromParamsText(text.c_str(), static_cast<uint32_t>(text.size()), named, mp, nullptr, lib));
    // The text is that of beta.ietf#1, yet the district stays #5: filling supplies a missing
    // qualified name but does not replace one.
    EXPECT_STREQ("beta.ietf#5", named->qualifiedName);
}

}  // namespace

// ---- texts made here, signed by an authority of the test's own ----

namespace {

// Wraps DER bytes in a PEM block with the given label, in lines of 64 characters.
std::string Pem(const char* label, const Bytes& der)
{
    // EVP_EncodeBlock writes four characters for each started group of three bytes, and a closing
    // NUL. For 100 bytes the buffer is 4 * (33 + 1) + 1 = 137, exactly the 136 characters and the
    // NUL.
    std::string b64(4 * (der.size() / 3 + 1) + 1, '\0');
    // Cuts the buffer to the returned length, which does not count the NUL; otherwise it would end
    // up in the text.
    b64.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()))));
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    // The last line may be shorter: 136 characters give lines of 64, 64 and 8.
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

// One extension as X.509 writes it: the identifier and the value inside an octet string. The
// critical flag is left out, which stands for false.
Bytes Ext(const char* oid, const Bytes& value)
{
    return der::Seq({der::Oid(oid), der::Octets(value)});
}

// The content is put together field by field and then signed properly, so a refusal comes from the
// field a test has changed and not from a broken signature.
class CraftedText : public LocalDistrictTest {
protected:
    // A text of "craft.test#1" signed by its own authority and signer, with the given content.
    // signerDigest, when given, is what the authority signs the signer's certificate with.
    std::string Signed(const Bytes& content, bool ietf, const EVP_MD* signerDigest = nullptr)
    {
        const time_t now = time(nullptr);
        // The authority has no issuer and signs itself; the signer is issued by it. Both are valid
        // from a minute ago to a day ahead, so they are current while the test runs.
        KeyAndCert ca = MakeDistrictCert(alpha().dsaParams(), "craft.test#1:S", nullptr, now - 60, now + 86400, true);
        KeyAndCert signer = MakeDistrictCert(alpha().dsaParams(), "craft.test#1:P", &ca, now - 60, now + 86400, false);
        if (signerDigest) {
            // Signs the finished certificate again in place, so that only the digest and the
            // signature change. X509_sign returns the signature's length, or 0 on failure.
            EXPECT_GT(X509_sign(signer.cert.get(), ca.key.get(), signerDigest), 0);
        }
        // Only the IETF form starts with a marker line; in the old form the PKCS7 block comes
        // first.
        std::string text = ietf ? "-----BEGIN IETF DISTRICT PARAMETERS-----\n" : "";
        text += Pem("PKCS7", SignData(content, signer, {ca.cert.get()}, false));
        // The authority's certificate goes before the signer's. The order is part of the format,
        // as the refused kSignerFirst variant shows.
        return text + Pem("CERTIFICATE", CertDer(ca.cert.get())) + Pem("CERTIFICATE", CertDer(signer.cert.get()));
    }
    Bytes Validity()
    {
        const time_t now = time(nullptr);
        return der::Seq({der::Time(now - 60), der::Time(now + 86400)});
    }
    // The old form's content, with curve and name left to the caller. The numbers are filler of
    // the right length, not a working curve, so the tests use it for verification or for a fill
    // that is expected to fail.
    Bytes OldContent(const char* curve, const char* qualified)
    {
        // An uncompressed point is a 0x04 byte and two coordinates, here 1 + 2 * 64 = 129 bytes.
        // Filling all of it with 4 gives the right first byte.
        const Bytes point(129, 4), p(64, 0xF7);
        // The top bit of 0xF7 and 0x81 is set, so these numbers are written as unsigned; as plain
        // DER integers they would be negative.
        Bytes ec = der::Seq({der::Int(1), der::Seq({der::Oid("1.2.840.10045.1.1"), der::UnsignedInt(p)}),
                             der::Seq({der::Oid(curve), der::Octets(Bytes(64, 0)), der::Octets(Bytes(64, 1))}),
                             der::Octets(point), der::UnsignedInt(Bytes(20, 0x81))});
        return der::Seq({der::Int(1), der::Octets(point), ec, Validity(),
                         der::Set({Ext("2.16.840.1.114334.1.3.2.6", der::Text(der::kUtf8String, qualified))})});
    }
    // Parses, verifies and, if fill is given, fills a new district, each step only after the one
    // before succeeded. Returns the status of parsing or verification; the status of filling goes
    // to *fill, which stays as it was when an earlier step fails.
    int Verify(const std::string& text, const char* domain, int* fill = nullptr)
    {
        QxDistrictParams* params = nullptr;
        int status = qxDistrictParametersNew(&params, text.c_str(), static_cast<uint32_t>(text.size()), mp, lib);
        if (status == 0) status = qxDistrictParametersVerify(params, domain, nullptr, lib);
        if (status == 0 && fill) {
            TnDistrictObject* d = NewDistrict(domain);
            *fill = TarnSetDistFromQxParams(text.c_str(), static_cast<uint32_t>(text.size()), params, mp, nullptr, d);
            // Callers pass fill only for contents that cannot fill a district, so the object must
            // still be empty.
            EXPECT_EQ(0u, d->paramCount);
            EXPECT_EQ(nullptr, d->providerText);
        }
        // Runs on each path, also when parsing failed.
        qxDistrictParametersFree(&params, lib);
        return status;
    }
};

TEST_F(CraftedText, TheParserRefusesWhatIsNotAParameterText)
{
    const std::string good = Signed(OldContent("2.16.840.1.114334.1.1.1.1", "craft.test#1"), false);
    const auto damaged = [&good](size_t begin) {
        std::string text = good;
        // The BEGIN line has 5 + 6 + 11 + 5 = 27 characters, and its replacement has 26: one
        // closing dash is missing, and the rest of the text is unchanged.
        text.replace(begin, 27, "-----BEGIN CERTIFICATE----");
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    // Each text breaks one rule of the layout. For the garbage case, position 30 lies inside the
    // base64, since "-----BEGIN PKCS7-----" and its line break take 22 characters, and '!' is not
    // a base64 character.
    const Case cases[] = {
        {"short", "-----BEGIN PKCS7-----"},
        {"other start", "-----BEGIN CERTIFICATE-----\n" + good},
        {"marker alone", "-----BEGIN IETF DISTRICT PARAMETERS-----\n-----BEGIN CERT"},
        {"no end line", good.substr(0, good.find("-----END PKCS7-----"))},
        {"garbage in the block", good.substr(0, 30) + "!" + good.substr(30)},
        {"old form marked IETF", "-----BEGIN IETF DISTRICT PARAMETERS-----\n" + good},
        {"certificate of garbage", good + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
        // A certificate block without its END line: the text was cut or damaged.
        {"last certificate not ended", good.substr(0, good.rfind("-----END CERTIFICATE-----"))},
        {"first certificate not ended",
         good.substr(0, good.find("-----END CERTIFICATE-----")) +
             good.substr(good.rfind("-----BEGIN CERTIFICATE-----"),
                         good.rfind("-----END CERTIFICATE-----") - good.rfind("-----BEGIN CERTIFICATE-----"))},
        // A damaged BEGIN line: the block, and every block after it, would be dropped unseen.
        {"second certificate's BEGIN line damaged", damaged(good.rfind("-----BEGIN CERTIFICATE-----"))},
        {"first certificate's BEGIN line damaged", damaged(good.find("-----BEGIN CERTIFICATE-----"))},
        {"text after the last block", good + "signed by the district\n"},
        {"blank after the last block", good + " \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QxDistrictParams* params = nullptr;
        EXPECT_EQ(TN_ERROR_INVALID_DIST_PARAMS,
                  qxDistrictParametersNew(&params, c.text.c_str(), static_cast<uint32_t>(c.text.size()), mp, lib));
        // A refused text leaves no object behind, so there is nothing to free.
        EXPECT_EQ(nullptr, params);
    }
    // Line breaks after the last block, as a stored text may end.
    EXPECT_EQ(0, Verify(good + "\r\n\n", "craft.test"));
    // The size counts the closing NUL here, as when a caller passes a C string together with its
    // terminator.
    EXPECT_EQ(0, Verify(good + std::string(1, '\0'), "craft.test"));
    // Lines ended by CR alone.
    std::string cr = good;
    for (char& ch : cr)
        if (ch == '\n') ch = '\r';
    EXPECT_EQ(0, Verify(cr, "craft.test"));
}

TEST_F(CraftedText, TheContentMustNameTheDistrictAndHoldWhatTheFormNeeds)
{
    int fill = 0;
    EXPECT_EQ(0, Verify(Signed(OldContent("2.16.840.1.114334.1.1.1.1", "craft.test#1"), false), "craft.test"));
    // Signed by the district's own signer, but its parameters say they are another district's.
    EXPECT_EQ(TN_ERROR_DISTRICT_NOT_VERIFIED,
              Verify(Signed(OldContent("2.16.840.1.114334.1.1.1.1", "other.test#1"), false), "craft.test"));
    // An unknown curve does not hinder verification, as signer and name are right. It is found
    // only when the district is filled.
    EXPECT_EQ(0, Verify(Signed(OldContent("1.2.3.4", "craft.test#1"), false), "craft.test", &fill));
    EXPECT_EQ(TN_ERROR_CURVE_TYPE_NOT_SUPPORTED, fill);

    // The IETF form holds name and number as separate fields, "craft.test" and 1, where the old
    // form has the one text "craft.test#1". The empty sequence after the validity leaves nothing
    // to fill a district with.
    const Bytes ietf = der::Seq({der::Int(2), der::Text(der::kUtf8String, "craft.test"), der::Int(1), Validity(),
                                 der::Seq({}), der::Oid("2.16.840.1.114334.2.1.1"), der::Seq({})});
    EXPECT_EQ(0, Verify(Signed(ietf, true), "craft.test", &fill));
    EXPECT_EQ(TN_ERROR_INVALID_DIST_PARAMS, fill);
    const Bytes version3 = der::Seq({der::Int(3), der::Text(der::kUtf8String, "craft.test"), der::Int(1), Validity(),
                                     der::Seq({}), der::Oid("2.16.840.1.114334.2.1.1")});
    EXPECT_EQ(0, Verify(Signed(version3, true), "craft.test", &fill));
    // The version, like the curve, is judged on filling and not by the verification. The three
    // failing fills give three different codes, so a value left in fill from the call before would
    // be noticed.
    EXPECT_EQ(TN_ERROR_INVALID_INPUT, fill);
    const Bytes named = der::Seq({der::Int(2), der::Text(der::kUtf8String, "other.test"), der::Int(1), Validity(),
                                  der::Seq({}), der::Oid("2.16.840.1.114334.2.1.1")});
    EXPECT_EQ(TN_ERROR_DISTRICT_NOT_VERIFIED, Verify(Signed(named, true), "craft.test"));
}

// A signer certificate that the certificate check cannot even judge (its authority signed it with
// a digest the district coders do not know) is a text that is not the district's own, not a
// district that cannot be reached.
TEST_F(CraftedText, ASignerCertificateThatCannotBeJudgedIsNotTheDistricts)
{
    const Bytes content = OldContent("2.16.840.1.114334.1.1.1.1", "craft.test#1");
    EXPECT_EQ(TN_ERROR_DISTRICT_NOT_VERIFIED, Verify(Signed(content, false, EVP_sha256()), "craft.test"));
    // The counter-check: signed again by the same route but with SHA-1, the certificate passes. So
    // it is the digest that is refused above, not the second signing.
    EXPECT_EQ(0, Verify(Signed(content, false, EVP_sha1()), "craft.test"));
}

}  // namespace
