// The encryption mail headers as the transport would read them from the message.
#include <gtest/gtest.h>

#include "../../tests/mail_store_fixture.h"
#include "baselib/KrBase.h"
#include "mail_server_stubs.h"
#include "outlook/ClientOptions.h"
#include "outlook/MailHeaders.h"
#include "scripted_encryptor.h"

namespace {

using namespace outlook::testing;
using platform::com::ComPtr;

// Drives the header-writing functions against a real store message and reads the result back with
// InternetHeader, whose answer "(none)" stands for a header that is absent. Inputs come from two
// fakes: FixedVersion gives the message version, and a scripted encryptor gives the brand,
// district, locale and flag settings. The tables run one message and one encryptor per case, so a
// header left by one case cannot satisfy the next. The brand header's name also comes from the
// user registry, which outlives a case and has to be put back by hand. Failed reads are expected
// to raise OlComError, while null arguments and unusable names are turned down without raising.
class FixedVersion : public UnusedTemporaryMessage<FixedVersion> {
public:
    explicit FixedVersion(LONG v, HRESULT hr = S_OK) : v_(v), hr_(hr) {}
    static ComPtr<FixedVersion> Create(LONG v, HRESULT hr = S_OK)
    {
        return MakeObject<FixedVersion, ITemporaryMessage>(v, hr);
    }
    STDMETHODIMP get_Version(LONG* v) override
    {
        *v = v_;
        // The version is filled in even when hr_ is a failure, so a caller that skipped the result
        // check would go on with a believable number. FailedReadsRaise depends on this: the
        // version reads 2 and the HRESULT alone says that it must not be used.
        return hr_;
    }

private:
    LONG v_;
    HRESULT hr_;
};

class MailHeadersTest : public MailStoreTest {
protected:
    // Both HTML and Unicode are declared as supported by the store, and the message starts with no
    // headers of its own.
    ComPtr<IMessage> Fresh() { return Message(STORE_HTML_OK | STORE_UNICODE_OK); }
};

TEST_F(MailHeadersTest, EncryptedMessageHeaders)
{
    // Success with a brand name but no locale. Header 4 is still written from the name, while
    // header 5 stays absent instead of falling back to the default language.
    ScriptedEncryptor::Brand noLocale{S_OK, u"Postvane", {}, {}};
    struct Case {
        const char* name;
        LONG version;
        // An empty optional means the signer has no district, and header 3 is then expected to be
        // absent, not present with an empty value.
        std::optional<std::u16string> district;
        ScriptedEncryptor::Brand qln;
        // There is no h2 column because header 2 depends on none of the case's inputs; its text is
        // checked as a constant below.
        const char* h1;
        const char* h3;
        const char* h4;
        const char* h5;
    } cases[] = {
        {"version 2, de_DE",
         2,
         u"d.example",
         {S_OK, u"B", {}, u"de_DE"},
         "class=Postvane; version=2",
         "d.example",
         "B",
         "language=de; country=DE"},
        {"short locale gives the defaults",
         3,
         u"d",
         {S_OK, u"B", {}, u"de"},
         "class=Postvane; version=3",
         "d",
         "B",
         "language=en; country=US"},
        {"longer locale",
         3,
         u"d",
         {S_OK, u"", {}, u"de-DE-x"},
         "class=Postvane; version=3",
         "d",
         "",
         "language=de; country=DE"},
        {"no district, no locale", 2, std::nullopt, noLocale, "class=Postvane; version=2", "(none)", "Postvane",
         "(none)"},
        {"S_FALSE writes nothing",
         2,
         u"d",
         {S_FALSE, u"B", {}, {}},
         "class=Postvane; version=2",
         "d",
         "(none)",
         "(none)"},
        // The number is written whole, also past four digits and below -999.
        {"large version",
         123456,
         u"d",
         {S_OK, u"B", {}, u"fr_FR"},
         "class=Postvane; version=123456",
         "d",
         "B",
         "language=fr; country=FR"},
        {"negative version",
         -12345,
         u"d",
         {S_OK, u"B", {}, u"fr_FR"},
         "class=Postvane; version=-12345",
         "d",
         "B",
         "language=fr; country=FR"},
    };
    for (const auto& c : cases) {
        // The trace names the case in a failure message, since the expectations below are the same
        // lines for every row.
        SCOPED_TRACE(c.name);
        ComPtr<IMessage> message = Fresh();
        auto encryptor = ScriptedEncryptor::Create();
        encryptor->signerDistrict = c.district;
        encryptor->qln = c.qln;
        auto temporary = FixedVersion::Create(c.version);
        // The five calls write to one message, so the checks below also show that no header
        // replaces or disturbs another.
        Add_XIBE_MessageHeader1(temporary.Get(), message.Get());
        Add_XIBE_MessageHeader2(message.Get());
        Add_XIBE_MessageHeader3(encryptor.Get(), message.Get());
        Add_XIBE_MessageHeader4(encryptor.Get(), message.Get());
        Add_XIBE_MessageHeader5(encryptor.Get(), message.Get());
        EXPECT_EQ(InternetHeader(message.Get(), u"X-ZUV-Encrypted"), c.h1);
        EXPECT_EQ(InternetHeader(message.Get(), u"X-ZUV-Encrypted-Agent"),
                  "vendor=Orvanta; product=Encryption; version=4.6.3.1");
        EXPECT_EQ(InternetHeader(message.Get(), u"X-ZUV-Encrypted-Signer-District"), c.h3);
        // An empty brand name still gives a header with an empty value, as the "longer locale" row
        // shows. Absence is kept for a read that answers S_FALSE.
        EXPECT_EQ(InternetHeader(message.Get(), u"X-ZUV-Encrypted-Brand"), c.h4);
        // The locale counts as language plus country, with either "_" or "-" between them: "de_DE"
        // gives de and DE, and "de-DE-x" gives the same because the tail is ignored. A bare "de"
        // has no country, so the whole pair falls back to en and US and the language is not kept.
        EXPECT_EQ(InternetHeader(message.Get(), u"X-ZUV-Encrypted-Locale"), c.h5);
    }
}

TEST_F(MailHeadersTest, FailedReadsRaise)
{
    ComPtr<IMessage> message = Fresh();
    // The version is a usable 2 and the result a failure, so the throw below can come only from
    // the HRESULT.
    auto temporary = FixedVersion::Create(2, E_UNEXPECTED);
    EXPECT_THROW(Add_XIBE_MessageHeader1(temporary.Get(), message.Get()), OlComError);
    auto encryptor = ScriptedEncryptor::Create();
    // The failure codes are set before the calls, one for each source of brand data the encryptor
    // offers, so that no call can get its answer from a source that still works.
    encryptor->qln.hr = E_ACCESSDENIED;
    encryptor->policy.hr = E_ACCESSDENIED;
    encryptor->brandInfoHr = E_ACCESSDENIED;
    EXPECT_THROW(Add_XIBE_MessageHeader4(encryptor.Get(), message.Get()), OlComError);
    EXPECT_THROW(Add_XIBE_MessageHeader5(encryptor.Get(), message.Get()), OlComError);
    EXPECT_THROW(Add_XKrBrand_MessageHeader(message.Get(), encryptor.Get()), OlComError);
    EXPECT_THROW(GetBrandCodePage(encryptor.Get()), OlComError);
    // The failed version read must raise before anything is written; a header with a wrong version
    // would otherwise stay on the message.
    EXPECT_EQ(InternetHeader(message.Get(), u"X-ZUV-Encrypted"), "(none)");
}

TEST_F(MailHeadersTest, BrandAndFlagHeaders)
{
    const std::u16string key = u"Software\\Orvanta\\KrOutlook";
    struct Case {
        const char* name;
        // Three states matter: no value leaves the registry alone, an empty string is stored but
        // counts as no override, and other text becomes the header name if it is a valid field
        // name.
        std::optional<std::u16string> overrideName;
        ScriptedEncryptor::Brand policy;
        const char16_t* header;
        const char* value;
    } cases[] = {
        {"default name", std::nullopt, {S_OK, u"Acme", {}, u"de_DE"}, u"X-Kr-Brand", "Acme,language=de,country=DE"},
        {"empty override keeps the default",
         u"",
         {S_OK, u"Acme", {}, u""},
         u"X-Kr-Brand",
         "Acme,language=en,country=US"},
        {"override", u"X-Brand-Of", {S_OK, u"Acme", {}, u"fr-CA"}, u"X-Brand-Of", "Acme,language=fr,country=CA"},
        {"S_FALSE writes nothing", std::nullopt, {S_FALSE, u"Acme", {}, u"de_DE"}, u"X-Kr-Brand", "(none)"},
        {"other success writes nothing", std::nullopt, {2, u"Acme", {}, u"de_DE"}, u"X-Kr-Brand", "(none)"},
        // A name that could end the header line or start another is refused.
        {"override not a field name", u"X-A: b\r\nBcc", {S_OK, u"Acme", {}, u"de_DE"}, u"X-A: b\r\nBcc", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the header call below, which looks the name up in the registry.
        if (c.overrideName) KrBase::SetUserRegistryString(key, u"brandXHeaderName", *c.overrideName);
        ComPtr<IMessage> message = Fresh();
        auto encryptor = ScriptedEncryptor::Create();
        encryptor->policy = c.policy;
        Add_XKrBrand_MessageHeader(message.Get(), encryptor.Get());
        // For the refused name the lookup uses that same bad name, so "(none)" shows that it was
        // not written as given.
        EXPECT_EQ(InternetHeader(message.Get(), c.header), c.value);
        // The registry value outlives the loop pass, so it is blanked again. Blank works as well
        // as deleted, because the "empty override" row shows that it gives the default name.
        if (c.overrideName) KrBase::SetUserRegistryString(key, u"brandXHeaderName", u"");
    }

    struct FlagCase {
        const char* name;
        FlagHeaderKind kind;
        // Missing and empty differ here, unlike in the brand override above. A missing name or
        // value takes the default, an empty value is written as it is, and an empty name refuses
        // the header altogether.
        std::optional<std::u16string> headerName, headerValue;
        const char16_t* header;
        const char* value;
    } flags[] = {
        {"defaults", FlagHeaderKind::BlindCopy, std::nullopt, std::nullopt, u"X-Orvanta", "encrypt"},
        {"blind-copy names", FlagHeaderKind::BlindCopy, u"X-Bcc-Secure", u"yes", u"X-Bcc-Secure", "yes"},
        {"flag-secure names", FlagHeaderKind::FlagSecure, u"X-Flag", u"on", u"X-Flag", "on"},
        {"empty value used", FlagHeaderKind::FlagSecure, u"X-Flag", u"", u"X-Flag", ""},
        {"value with a line break refused", FlagHeaderKind::FlagSecure, u"X-Flag", u"on\r\nBcc: eve@example.org",
         u"X-Flag", "(none)"},
        {"empty name refused", FlagHeaderKind::BlindCopy, u"", u"on", u"X-Orvanta", "(none)"},
    };
    for (const auto& c : flags) {
        SCOPED_TRACE(c.name);
        ComPtr<IMessage> message = Fresh();
        auto encryptor = ScriptedEncryptor::Create();
        (c.kind == FlagHeaderKind::BlindCopy ? encryptor->bccName : encryptor->flagName) = c.headerName;
        (c.kind == FlagHeaderKind::BlindCopy ? encryptor->bccValue : encryptor->flagValue) = c.headerValue;
        // The kind decides which pair of settings is read. Just the pair for the kind under test
        // was filled in above, so a header under the scripted name proves that the right pair was
        // used.
        Add_XOrvanta_MessageHeader1(encryptor.Get(), message.Get(), c.kind);
        EXPECT_EQ(InternetHeader(message.Get(), c.header), c.value);
    }
    ComPtr<IMessage> message = Fresh();
    // A null name or a null message is answered with false and no exception. The last call uses
    // the same value with both present and succeeds, so the refusals come from the nulls.
    EXPECT_FALSE(AddMessageHeader(nullptr, u"v", message.Get()));
    const std::u16string name = u"X-Ok";
    EXPECT_FALSE(AddMessageHeader(&name, u"v", nullptr));
    EXPECT_TRUE(AddMessageHeader(&name, u"v", message.Get()));
}

TEST_F(MailHeadersTest, BrandCodePageFollowsTheCharset)
{
    // With no encryptor there is no charset to ask for, and the answer is UTF-8 instead of a
    // failure.
    EXPECT_EQ(GetBrandCodePage(nullptr), CP_UTF8);
    struct Case {
        const char16_t* charset;
        // 28591 is the Windows code page for iso-8859-1. The empty charset and the unknown one
        // both fall back to UTF-8, so callers get a usable code page either way.
        UINT codePage;
    } cases[] = {{u"", CP_UTF8}, {u"iso-8859-1", 28591}, {u"utf-8", CP_UTF8}, {u"no-such-charset", CP_UTF8}};
    for (const auto& c : cases) {
        auto encryptor = ScriptedEncryptor::Create();
        encryptor->charset = c.charset;
        // The charset is added to the failure message because this loop sets no trace.
        EXPECT_EQ(GetBrandCodePage(encryptor.Get()), c.codePage) << KrBase::UTF8StringFromW(c.charset);
    }
}

}  // namespace
