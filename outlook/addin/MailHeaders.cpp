/*
 * Stamps a message with the headers that mark it as encrypted and describe its brand, locale and
 * signer, stored as string named properties in the PS_INTERNET_HEADERS set. The Add_ functions
 * build a name and a value from constants, the encryptor or the registry and pass them to Write,
 * which logs and calls AddMessageHeader to set the property. Check turns failed HRESULTs into
 * OlComError, while missing optional data is logged or replaced by defaults. GetBrandCodePage
 * stands apart: it touches no message and reads the brand's charset.
 */
#include "outlook/MailHeaders.h"

#include <cstdio>

#include "baselib/KrBase.h"
#include "message/OlLog.h"
#include "outlook/ClientOptions.h"
#include "outlook/OutlookMessage.h"
#include "platform/com_bstr.h"

namespace {

using outlook::OlLog;
using platform::com::Bstr;

const OlLog& Log()
{
    // Built on the first call rather than at load time, so it does not depend on the order in
    // which static objects are constructed.
    static const OlLog log("KROL.KrHeaders");
    return log;
}

constexpr const char16_t* kKey = u"Software\\Orvanta\\KrOutlook";

// S_FALSE counts as success and passes through, which is why callers still look at hr afterwards.
void Check(HRESULT hr)
{
    if (FAILED(hr)) throw OlComError(hr);
}

// A mail header field name: one or more printable ASCII characters other than the colon.
bool IsFieldName(const std::u16string& name)
{
    if (name.empty()) return false;
    // The range leaves out the space (32) and DEL (127): "X-Kr-Brand" passes, "X Kr" is turned
    // down at its space.
    for (char16_t c : name)
        if (c < 33 || c > 126 || c == u':') return false;
    return true;
}

// Writes one header. A name or value the mail header cannot carry is left out (logged); a header
// the message refuses raises OlComError, as the message then lacks what it is sent with.
void Write(const char* operation, const std::u16string& name, const std::u16string& value, IMessage* message)
{
    Log()(OlLog::kInfo, std::string(operation) + ": Adding header " + KrBase::UTF8StringFromW(name));
    // Repeats the tests of AddMessageHeader, whose false does not tell why. With both results at
    // hand, a rejected name, a rejected value or a null message is merely logged, and a refusal by
    // the message itself throws. The two sets of tests must change together.
    const bool allowed = message && IsFieldName(name) && value.find_first_of(u"\r\n") == std::u16string::npos;
    const bool set = AddMessageHeader(&name, value, message);
    Log()(OlLog::kInfo, std::string(operation) + (set ? ": Header set." : ": Header not set."));
    if (allowed && !set) throw OlComError(MAPI_E_CALL_FAILED, std::string(operation) + ": the header was refused");
}

}  // namespace

// Cuts by position: "de-DE" gives "de" from 0 and "DE" from 3, and the separator at 2 is skipped
// unchecked. Anything shorter than five characters gives en and US, so a bare "de" does not keep
// its language.
void LocaleParts(const std::u16string& locale, std::u16string& language, std::u16string& country)
{
    if (locale.size() >= 5) {
        language = locale.substr(0, 2);
        country = locale.substr(3, 2);
    } else {
        language = u"en";
        country = u"US";
    }
}

bool AddMessageHeader(const std::u16string* name, const std::u16string& value, IMessage* message)
{
    if (!message) {
        Log()(OlLog::kError, "AddMessageHeader: Invalid parameters");
        return false;
    }
    if (!name) return false;
    // Names and values come from the policy and the registry: a name that is no field name, or a
    // value that would end the header line, could add headers of its own to the message.
    if (!IsFieldName(*name) || value.find_first_of(u"\r\n") != std::u16string::npos) {
        Log()(OlLog::kError, "AddMessageHeader: Header name or value not allowed in a mail header");
        return false;
    }
    // The name id holds plain pointers to this local and to the characters of *name, so both must
    // stay unchanged until the call below returns.
    GUID set = PS_INTERNET_HEADERS;
    MAPINAMEID id{&set, MNID_STRING, {}};
    // The MAPI field is not const, hence the cast.
    id.Kind.lpwstrName = const_cast<LPWSTR>(name->c_str());
    return OutlookMessage::SetNamedPropertyStringToMessage(KrBase::AStringFromW(value), message, &id);
}

void Add_XIBE_MessageHeader1(ITemporaryMessage* temporary, IMessage* message)
{
    LONG version = 0;
    // A null temporary becomes E_POINTER and throws here, before anything is written.
    Check(temporary ? temporary->get_Version(&version) : E_POINTER);
    // Written in full, whatever its number of digits.
    Write("Add_XIBE_MessageHeader1", u"X-ZUV-Encrypted",
          u"class=Postvane; version=" + KrBase::WStringFromUTF8(std::to_string(version)), message);
}

void Add_XIBE_MessageHeader2(IMessage* message)
{
    // The first literal is made a std::u16string because two bare literals cannot be joined with
    // +.
    Write("Add_XIBE_MessageHeader2", u"X-ZUV-Encrypted-Agent",
          std::u16string(u"vendor=") + u"Orvanta" + u"; product=" + u"Encryption" + u"; version=" + u"4.6.3.1",
          message);
}

// Unlike its neighbours, a failed read here is only logged and the header left out; a refusal by
// the message still throws from Write.
void Add_XIBE_MessageHeader3(IMessageEncryptor* encryptor, IMessage* message)
{
    Bstr district;
    const HRESULT hr = encryptor ? encryptor->get_SignerDistrict(&district) : E_POINTER;
    if (FAILED(hr)) {
        char line[96];
        std::snprintf(line, sizeof line, "Add_XIBE_MessageHeader3: Failed to get signer district, hr = 0x%x",
                      static_cast<unsigned>(hr));
        Log()(OlLog::kError, line);
        return;
    }
    Write("Add_XIBE_MessageHeader3", u"X-ZUV-Encrypted-Signer-District", district.Str(), message);
}

void Add_XIBE_MessageHeader4(IMessageEncryptor* encryptor, IMessage* message)
{
    Bstr brand, district, locale;
    const HRESULT hr = encryptor ? encryptor->GetBrandInfoFromQLN(&brand, &district, &locale) : E_POINTER;
    Check(hr);
    if (hr == S_OK) {
        Write("Add_XIBE_MessageHeader4", u"X-ZUV-Encrypted-Brand", brand.Str(), message);
    } else if (hr == S_FALSE) {
        Log()(OlLog::kWarn, "Add_XIBE_MessageHeader4: Brand info unavailable in client policy");
    } else {
        Log()(OlLog::kWarn, "Add_XIBE_MessageHeader4: Error obtaining brand info from QLN");
    }
}

// Goes by the locale rather than by hr: S_FALSE with a locale still writes the header, and an
// empty locale writes none. The en and US defaults therefore serve lengths 1 to 4: "fr-CA" gives
// "language=fr; country=CA", "fr" gives en and US.
void Add_XIBE_MessageHeader5(IMessageEncryptor* encryptor, IMessage* message)
{
    Bstr brand, district, locale;
    const HRESULT hr = encryptor ? encryptor->GetBrandInfoFromQLN(&brand, &district, &locale) : E_POINTER;
    Check(hr);
    if (locale.Length() == 0) {
        Log()(OlLog::kWarn, hr == S_FALSE ? "Add_XIBE_MessageHeader5: Brand info unavailable in client policy"
                                          : "Add_XIBE_MessageHeader5: Error obtaining brand info from QLN");
        return;
    }
    std::u16string language, country;
    if (locale.Length() < 5) Log()(OlLog::kInfo, "Add_XIBE_MessageHeader5: Using the defaults en and US");
    LocaleParts(locale.Str(), language, country);
    Write("Add_XIBE_MessageHeader5", u"X-ZUV-Encrypted-Locale", u"language=" + language + u"; country=" + country,
          message);
}

void Add_XKrBrand_MessageHeader(IMessage* message, IMessageEncryptor* encryptor)
{
    // The user's registry may rename this header; the name is not tested here but on the way
    // through Write.
    std::u16string name = KrBase::GetUserRegistryString(kKey, u"brandXHeaderName", 1000);
    if (name.empty()) name = u"X-Kr-Brand";
    Bstr brand, locale;
    const HRESULT hr = encryptor ? encryptor->GetBrandInfoFromPolicy(&brand, &locale) : E_POINTER;
    Check(hr);
    // Decided by hr alone, so S_OK with an empty locale still writes the header, with en and US.
    if (hr != S_OK) {
        Log()(OlLog::kWarn, hr == S_FALSE
                                ? "Add_XKrBrand_MessageHeader: Brand info unavailable in client policy"
                                : "Add_XKrBrand_MessageHeader: Error obtaining brand info from client policy");
        return;
    }
    std::u16string language, country;
    if (locale.Length() < 5) Log()(OlLog::kInfo, "Add_XKrBrand_MessageHeader: Using the defaults en and US");
    LocaleParts(locale.Str(), language, country);
    // Brand "acme" with locale "de-DE" gives "acme,language=de,country=DE".
    Write("Add_XKrBrand_MessageHeader", name, brand.Str() + u",language=" + language + u",country=" + country, message);
}

// Name and value start from defaults and are replaced independently, so one failed read does not
// discard the other. A null encryptor gives "X-Orvanta: encrypt".
void Add_XOrvanta_MessageHeader1(IMessageEncryptor* encryptor, IMessage* message, FlagHeaderKind kind)
{
    std::u16string name = u"X-Orvanta";
    std::u16string value = u"encrypt";
    if (encryptor) {
        Bstr text;
        const HRESULT nameRead = kind == FlagHeaderKind::BlindCopy ? encryptor->get_BCCSupportXHeaderName(&text)
                                                                   : encryptor->get_FlagSecureXHeaderName(&text);
        if (SUCCEEDED(nameRead)) name = text.Str();
        const HRESULT valueRead = kind == FlagHeaderKind::BlindCopy ? encryptor->get_BCCSupportXHeaderValue(&text)
                                                                    : encryptor->get_FlagSecureXHeaderValue(&text);
        if (SUCCEEDED(valueRead)) value = text.Str();
    }
    Write("Add_XOrvanta_MessageHeader1", name, value, message);
}

// A null encryptor or an empty charset falls back to UTF-8, but a failed GetBrandInfo throws.
UINT GetBrandCodePage(IMessageEncryptor* encryptor)
{
    if (!encryptor) {
        Log()(OlLog::kWarn, "GetBrandCodePage: Encryptor Pointer NULL. Returning");
        return CP_UTF8;
    }
    Bstr brand, locale, charset;
    Check(encryptor->GetBrandInfo(&brand, &locale, &charset));
    if (charset.Length() == 0) return CP_UTF8;
    return KrBase::CodepageFromCharset(charset.Str(), CP_UTF8);
}
